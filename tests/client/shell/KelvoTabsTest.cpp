// The real Kelvo GUI helps two PCs at once in tabbed mode: two kelvo-cli helped sessions on
// displays of their own, a real relay on loopback. Both pictures open as tabs of the one main
// window (no viewer window of its own), the window grows, and a setup's quit request ends it.
#include <QPoint>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/SingleInstance.h"
#include "tests/base/TempDir.h"
#include "tests/client/net/LineProcess.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/X11Session.h"

namespace kelvo::testing {
namespace {

using test::BinDir;
using test::TLineProcess;

std::string ReadText(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A helped PC: its own display filled with one colour, and kelvo-cli allowing control.
struct THelped {
  std::unique_ptr<TXvfbServer> Display;
  std::unique_ptr<TLineProcess> Process;
  std::string ID;
};

constexpr int KMenuBar = 22;  // the window's menu bar
constexpr int KTabBar = 24;   // the page control's tab bar, about

class KelvoTabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TRelayRun::Available()) GTEST_SKIP() << "KelvoRelay is not built";
    Port = test::FreePort(SOCK_DGRAM);
    Relay = std::make_unique<test::TRelayRun>(Port, "0");
  }

  void StartHelped(THelped& AHelped, std::uint32_t AColour) {
    std::string error;
    AHelped.Display = TXvfbServer::Start(480, 320, {}, error);
    ASSERT_NE(AHelped.Display, nullptr) << error;
    TX11Painter painter(AHelped.Display->Display());
    ASSERT_TRUE(painter.Ok());
    painter.Fill(0, 0, 480, 320, AColour);
    painter.Sync();
    AHelped.Process = std::make_unique<TLineProcess>(
        std::vector<std::string>{BinDir() + "/kelvo-cli", "--session", "helped", "--relay",
                                 "127.0.0.1:" + std::to_string(Port), "--tcp-ports", "0", "--consent", "control"},
        std::vector<std::string>{"DISPLAY=" + AHelped.Display->Display()});
    auto id = AHelped.Process->WaitLine("ID ", 20);
    ASSERT_TRUE(id) << AHelped.Process->Output();
    AHelped.ID = id->substr(3);
  }

  void StartHelper() {
    std::string error;
    Display = TX11Session::Start({1600, 1000, false}, error);
    ASSERT_NE(Display, nullptr) << error;
    Home = Dir / "helper";
    std::filesystem::create_directories(Home / "config/kelvo");
    std::ofstream(Home / "config/kelvo/Kelvo.ini") << "[Relay]\r\nHost=127.0.0.1\r\nPort=" << Port
                                                    << "\r\nTcpPort=0\r\n[UI]\r\nTheme=1\r\nTabbedSessions=1\r\n";
    auto env = Display->Environment();
    env.emplace_back("XDG_CONFIG_HOME", (Home / "config").string());
    env.emplace_back("XDG_RUNTIME_DIR", Home.string());
    env.emplace_back("HOME", Home.string());
    env.emplace_back("KELVO_EVENT_LOG", (Home / "events.txt").string());
    env.emplace_back("-QT_QPA_PLATFORM", "");
    ASSERT_TRUE(Gui.Start({BinDir() + "/Kelvo"}, env, Home / "out.txt", error)) << error;
  }

  // The main window's client area below the menu bar, in screen coordinates.
  bool Window(int& AX, int& AY, int& AW, int& AH) const {
    for (unsigned long id : Display->FindWindows("^Kelvo Out - Remote assistance"))
      if (Display->WindowVisible(id) && Display->WindowGeometry(id, AX, AY, AW, AH)) {
        AY += KMenuBar;
        AH -= KMenuBar;
        return true;
      }
    return false;
  }
  // Clicks the partner box (with tabs shown, the home page sits below the tab bar) and types AID.
  void TypePartner(const std::string& AID, bool ATabsShown) {
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(Window(x, y, w, h));
    const int pageTop = ATabsShown ? KTabBar : 0;
    const int pageH = h - pageTop;
    const int left = std::max(8, (w - 616) / 2);
    const int top = 76 + std::clamp((pageH - 28 - 76 - 336) / 2, 0, 56);  // cards are 336 high
    ASSERT_TRUE(Display->Click(x + left + 316 + 24 + 126, y + pageTop + top + 120 + 22));
    ASSERT_TRUE(Display->Key("ctrl+a"));
    ASSERT_TRUE(Display->Type(AID.substr(0, 3) + " " + AID.substr(3, 3) + " " + AID.substr(6)));
    ASSERT_TRUE(Display->Key("Return"));
  }
  // A colour of the window's picture area, left of the middle (the helped PC's pointer sits in
  // the middle of its screen).
  QRgb Middle() const {
    int x = 0, y = 0, w = 0, h = 0;
    if (!Window(x, y, w, h)) return 0;
    return Display->Pixel(x + w / 2 - w / 8, y + KTabBar + 56 + (h - KTabBar - 56) / 2);
  }
  std::string Log() const { return ReadText(Home / "config/kelvo/Kelvo.log"); }

  test::TTempDir Dir;
  std::uint16_t Port = 0;
  std::unique_ptr<test::TRelayRun> Relay;
  std::unique_ptr<TX11Session> Display;
  std::filesystem::path Home;
  TTestProcess Gui;
};

TEST_F(KelvoTabsTest, TwoHelpedPCsInTwoTabsOfOneWindow) {
  THelped red, green;
  StartHelped(red, 0xC03030);
  StartHelped(green, 0x30C030);
  StartHelper();
  ASSERT_TRUE(TX11Session::WaitFor([&] { return ReadText(Home / "events.txt").find("ID ") != std::string::npos; }, 30000))
      << Gui.Output() << Log();
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Window(x, y, w, h); }, 10000));
  const int startW = w;

  // The first PC: the viewer docks into a tab and the window grows.
  TypePartner(red.ID, false);
  ASSERT_TRUE(red.Process->WaitLine("CONSENT control", 30)) << red.Process->Output() << Log();
  EXPECT_TRUE(TX11Session::WaitFor([&] { return Near(Middle(), 0xC03030, 48); }, 20000)) << Hex(Middle());
  ASSERT_TRUE(Window(x, y, w, h));
  EXPECT_GT(w, startW);
  EXPECT_EQ(w, std::min(1600 - 40, 1400));

  // The second PC from the home tab: a tab of its own in the same window.
  ASSERT_TRUE(Display->Click(x + 40, y + KTabBar / 2));
  TypePartner(green.ID, true);
  ASSERT_TRUE(green.Process->WaitLine("CONSENT control", 30)) << green.Process->Output() << Log();
  EXPECT_TRUE(TX11Session::WaitFor([&] { return Near(Middle(), 0x30C030, 48); }, 20000)) << Hex(Middle());
  Display->SaveScreenshot("kelvo-tabs-second-pc-day");
  // No viewer window of its own, one main window.
  for (unsigned long id : Display->FindWindows("^Kelvo Out - [0-9]{3} "))
    EXPECT_FALSE(Display->WindowVisible(id)) << "a viewer outside the main window";
  EXPECT_EQ(Display->FindWindows("^Kelvo Out - Remote assistance").size(), 1u);

  // The first tab still shows the first PC.
  ASSERT_TRUE(Display->Click(x + 130, y + KTabBar / 2));
  EXPECT_TRUE(TX11Session::WaitFor([&] { return Near(Middle(), 0xC03030, 48); }, 10000)) << Hex(Middle());
  Display->SaveScreenshot("kelvo-tabs-first-pc-day");
  // By night: the switch on the home page, then back to the first tab.
  const QPoint bar(x + w - 400, y + KTabBar + 20);  // the viewer's tool bar, clear of buttons
  EXPECT_GT(qGray(Display->Pixel(bar.x(), bar.y())), 160);
  ASSERT_TRUE(Display->Click(x + 40, y + KTabBar / 2));
  ASSERT_TRUE(Display->Click(x + w - 24 - 23, y + KTabBar + 22 + 16));
  ASSERT_TRUE(Display->Click(x + 130, y + KTabBar / 2));
  EXPECT_TRUE(TX11Session::WaitFor([&] { return qGray(Display->Pixel(bar.x(), bar.y())) < 96; }, 10000))
      << Hex(Display->Pixel(bar.x(), bar.y()));
  EXPECT_TRUE(Near(Middle(), 0xC03030, 48)) << Hex(Middle());
  Display->SaveScreenshot("kelvo-tabs-first-pc-night");
  const std::string log = Log();
  EXPECT_NE(log.find("Opening a second session to"), std::string::npos) << log;
  EXPECT_NE(log.find("Help " + green.ID + ": "), std::string::npos) << log;

  // A setup's quit request ends the program cleanly.
  EXPECT_GE(SendQuitRequests((Home / "kelvo").string(), "KelvoOutQuit"), 1);
  EXPECT_EQ(Gui.WaitExit(15000), 0) << Gui.Output();
  EXPECT_NE(Log().find("Closed by the setup (update)"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::testing
