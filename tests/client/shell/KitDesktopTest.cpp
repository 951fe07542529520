// A kit window on a real X display follows a change of the desktop's colour-scheme preference
// (GSettings with its keyfile back end in a temporary folder), and takes pointer input.
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/ChildProcess.h"
#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoThemeFollower.h"
#include "tests/client/shell/KitGallery.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/X11Session.h"

namespace kelvo::ui {
namespace {

using kelvo::testing::Hex;
using kelvo::testing::TX11Session;

// One X session and one temporary config folder serve the whole suite. Both are static, because
// the Qt application built on that display lasts for the whole process.
class KitDesktopTest : public ::testing::Test {
 protected:
  // Every variable is set before EnsureQtApp, because Qt picks its platform and display when the
  // application is created. The keyfile back end with XDG_CONFIG_HOME in the temporary folder
  // keeps gsettings writes out of the user's real settings.
  static void SetUpTestSuite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-scheme-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) Home = tmpl;
    setenv("XDG_CONFIG_HOME", Home.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // No session bus: the portal does not answer and nothing starts a bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus", 1);
    std::string error;
    // Start returns a unique_ptr, but the pointer is kept raw in a static. TearDownTestSuite wraps
    // it again to destroy it.
    Session = TX11Session::Start({}, error).release();
    // A failure is only recorded here; the test reports it through its ASSERT with the session's
    // error text.
    if (!Session) {
      Error = error;
      return;
    }
    setenv("DISPLAY", Session->Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    kelvo::testing::EnsureQtApp();
  }
  static void TearDownTestSuite() {
    std::unique_ptr<TX11Session> end(Session);
    Session = nullptr;
    std::error_code ec;
    if (!Home.empty()) std::filesystem::remove_all(Home, ec);
  }
  // gsettings runs with the same config folder and back end as this process, so it writes the
  // keyfile the follower watches.
  static bool SetScheme(const std::string& AValue) {
    TProcessOptions options;
    options.TimeoutMs = 10000;
    options.Environment = {{"XDG_CONFIG_HOME", Home}, {"GSETTINGS_BACKEND", "keyfile"}};
    return RunProcess({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", AValue}, options)
        .Succeeded();
  }
  // A successful run is not enough: the color-scheme key must also be listed, because older
  // schemas lack it.
  static bool SchemaInstalled() {
    TProcessOptions options;
    options.TimeoutMs = 10000;
    const auto r = RunProcess({"gsettings", "list-keys", "org.gnome.desktop.interface"}, options);
    return r.Succeeded() && r.Stdout.find("color-scheme") != std::string::npos;
  }
  // The pixel is read from the X screen, not from a render. Qt events are processed while waiting,
  // so the follower can react and the window can repaint.
  bool ScreenShows(int AX, int AY, unsigned ARgb, int AMs) {
    return kelvo::testing::ProcessEventsUntil(
        [&] { return kelvo::testing::Near(Session->Pixel(AX, AY), ARgb); }, AMs);
  }

  static inline TX11Session* Session = nullptr;
  static inline std::string Home, Error;
};

TEST_F(KitDesktopTest, FollowsTheDesktopColourSchemeAndTakesClicks) {
  ASSERT_NE(Session, nullptr) << Error;
  ASSERT_TRUE(SchemaInstalled()) << "the gsettings-desktop-schemas package is missing";
  // The test starts from "default" and the day look, so the first check expects the day page
  // colour.
  ASSERT_TRUE(SetScheme("default"));
  SetNightLook(false);
  kelvo::testing::TKitGallery gallery;
  gallery.move(0, 0);
  gallery.show();
  TThemeFollower follower(nullptr);
  int changes = 0;
  follower.OnChange = [&](bool) { ++changes; };
  follower.SetEnabled(true);
  const int px = kelvo::testing::TKitGallery::KPageX, py = kelvo::testing::TKitGallery::KPageY;
  ASSERT_TRUE(ScreenShows(px, py, 0xEEF1F6, 10000)) << Hex(Session->Pixel(px, py));
  Session->SaveScreenshot("kit-desktop-day");

  ASSERT_TRUE(SetScheme("prefer-dark"));
  QElapsedTimer clock;
  clock.start();
  // Bounded generously for a loaded machine; the time it took is printed.
  ASSERT_TRUE(ScreenShows(px, py, 0x202020, 10000)) << Hex(Session->Pixel(px, py));
  std::printf("night look on screen %lld ms after the desktop changed\n", static_cast<long long>(clock.elapsed()));
  EXPECT_TRUE(IsNight());
  Session->SaveScreenshot("kit-desktop-night");

  // Pointer input through XTest: the unchecked toggle flips and shows the accent.
  const QPoint toggle = gallery.ToggleOff->mapTo(&gallery, QPoint(12, 14));
  // The click goes through the X server to the mapped gallery window, so the toggle point is
  // mapped to window coordinates first.
  ASSERT_TRUE(Session->Click(toggle.x(), toggle.y()));
  EXPECT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return gallery.ToggleOff->Checked(); }, 5000));
  EXPECT_TRUE(ScreenShows(toggle.x() - 3, toggle.y(), 0x2563EB, 5000));

  ASSERT_TRUE(SetScheme("prefer-light"));
  ASSERT_TRUE(ScreenShows(px, py, 0xEEF1F6, 10000)) << Hex(Session->Pixel(px, py));
  // There are two changes, to dark and back to light. Enabling the follower while the desktop
  // already matches the day look does not call OnChange.
  EXPECT_EQ(changes, 2);
  // The follower is disabled and the day look restored, so a later test in this process does not
  // start at night.
  follower.SetEnabled(false);
  SetNightLook(false);
}

}  // namespace
}  // namespace kelvo::ui
