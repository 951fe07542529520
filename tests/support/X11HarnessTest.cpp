// The window-test harness itself on a real X server: window manager, screenshots, XTest input,
// the clipboard, and the stand-in system tray docking a Qt tray icon.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "tests/support/QtTestApp.h"
#include "tests/support/X11Session.h"

namespace kelvo::testing {
namespace {

// One X session with a window manager is shared by all tests of the suite; it is released into a
// raw pointer here and taken back into a unique_ptr in TearDownTestSuite, which deletes it.
class X11HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    TX11Session::TOptions options;
    options.WindowManager = true;
    Session = TX11Session::Start(options, error).release();
    if (!Session) {
      Error = error;
      return;
    }
    // Exported into this process so the Qt application connects to the test display.
    for (const auto& [name, value] : Session->Environment()) setenv(name.c_str(), value.c_str(), 1);
    // Set before EnsureQtApp so it does not fall back to the offscreen platform.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    EnsureQtApp();
  }
  static void TearDownTestSuite() {
    std::unique_ptr<TX11Session> end(Session);
    Session = nullptr;
  }
  // Every test fails with the start error when there is no session.
  void SetUp() override { ASSERT_NE(Session, nullptr) << Error; }
  static inline TX11Session* Session = nullptr;
  static inline std::string Error;
};

// A window in one colour that counts the clicks it gets.
class TTarget : public QWidget {
 public:
  int Clicks = 0;
  std::string Typed;

 protected:
  // The colour that the pixel check in the test waits for.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x12, 0x9A, 0x34)); }
  void mousePressEvent(QMouseEvent*) override { ++Clicks; }
  void keyPressEvent(QKeyEvent* AEvent) override { Typed += AEvent->text().toStdString(); }
};

TEST_F(X11HarnessTest, ScreenshotsPointerKeyboardAndClipboard) {
  TTarget target;
  target.setWindowTitle(QStringLiteral("kelvo-harness-target"));
  target.resize(200, 120);
  target.show();
  unsigned long id = 0;
  ASSERT_TRUE(ProcessEventsUntil(
      [&] {
        // The last visible window among those with the title wins.
        for (unsigned long candidate : Session->FindWindows("^kelvo-harness-target$"))
          if (Session->WindowVisible(candidate)) id = candidate;
        return id != 0;
      },
      10000))
      << Session->FindWindows("^kelvo-harness-target$").size() << " named windows";
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(Session->WindowGeometry(id, x, y, w, h));
  EXPECT_EQ(w, 200);
  // Being shown is not being painted, so the test waits until the window's centre pixel has the
  // target colour.
  ASSERT_TRUE(ProcessEventsUntil([&] { return Near(Session->Pixel(x + 100, y + 60), qRgb(0x12, 0x9A, 0x34)); },
                                 10000));
  EXPECT_FALSE(Session->SaveScreenshot("harness").empty());

  // The centre of the 200x120 window: x + 100, y + 60.
  ASSERT_TRUE(Session->Click(x + 100, y + 60));
  EXPECT_TRUE(ProcessEventsUntil([&] { return target.Clicks == 1; }, 5000));
  ASSERT_TRUE(Session->Type("ok"));
  EXPECT_TRUE(ProcessEventsUntil([&] { return target.Typed == "ok"; }, 5000)) << target.Typed;

  QApplication::clipboard()->setText(QStringLiteral("123456789"));
  std::string clip;
  EXPECT_TRUE(ProcessEventsUntil(
      [&] {
        // xclip asks this process for the selection, so the event loop must run while it waits.
        clip = Session->Clipboard([] { ProcessEventsFor(20); });
        return clip == "123456789";
      },
      5000))
      << clip;
}

TEST_F(X11HarnessTest, StandInTrayDocksAQtTrayIcon) {
  // KELVO_BIN_DIR, else "bin" in the current folder.
  const std::string tray = std::string(std::getenv("KELVO_BIN_DIR") ? std::getenv("KELVO_BIN_DIR") : "bin") +
                           "/xembed-tray";
  TTestProcess host;
  const std::string log = std::filesystem::temp_directory_path() / ("kelvo-tray-" + std::to_string(getpid()));
  std::error_code ec;
  // Removed first because the output is appended, and a word from an earlier run would pass the
  // checks at once.
  std::filesystem::remove(log, ec);
  std::string error;
  ASSERT_TRUE(host.Start({tray}, Session->Environment(), log, error)) << error;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return host.Output().find("READY") != std::string::npos; }, 10000))
      << host.Output();
  EXPECT_TRUE(ProcessEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));

  QSystemTrayIcon icon;
  QPixmap pixmap(22, 22);
  pixmap.fill(QColor(0x25, 0x63, 0xEB));
  icon.setIcon(QIcon(pixmap));
  int activations = 0;
  QObject::connect(&icon, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason AReason) {
    if (AReason == QSystemTrayIcon::Trigger) ++activations;
  });
  icon.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return host.Output().find("DOCKED") != std::string::npos; }, 10000))
      << host.Output();
  // Parsed from the DOCKED line on: word, window id, then x, y, width and height of the docked
  // icon.
  std::istringstream line(host.Output().substr(host.Output().find("DOCKED")));
  std::string word;
  unsigned long window = 0;
  int x = 0, y = 0, w = 0, h = 0;
  line >> word >> window >> x >> y >> w >> h;
  ASSERT_GT(w, 0);
  // A tolerance of 8, wider than Near's default of 2.
  EXPECT_TRUE(ProcessEventsUntil([&] { return Near(Session->Pixel(x + w / 2, y + h / 2), qRgb(0x25, 0x63, 0xEB), 8); },
                                 5000))
      << Hex(Session->Pixel(x + w / 2, y + h / 2));
  ASSERT_TRUE(Session->Click(x + w / 2, y + h / 2));
  EXPECT_TRUE(ProcessEventsUntil([&] { return activations == 1; }, 5000));
  icon.hide();
  // Hiding the icon should make the host report UNDOCKED.
  EXPECT_TRUE(ProcessEventsUntil([&] { return host.Output().find("UNDOCKED") != std::string::npos; }, 5000));
  host.Stop();
  std::filesystem::remove(log, ec);
}

}  // namespace
}  // namespace kelvo::testing
