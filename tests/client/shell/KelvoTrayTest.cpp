// The real Kelvo program in tray mode on Xvfb with a window manager and the stand-in tray: the
// icon docks and no window shows, a click on the icon shows the window, closing it keeps the
// process, the tray menu's Exit ends it; without a tray the window shows instead.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/base/TempDir.h"
#include "tests/support/X11Session.h"

namespace kelvo::testing {
namespace {

std::string Bin(const std::string& AName) {
  const char* dir = std::getenv("KELVO_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + AName;
}

class KelvoTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    TX11Session::TOptions options;
    options.WindowManager = true;
    Session = TX11Session::Start(options, error);
    ASSERT_NE(Session, nullptr) << error;
    std::filesystem::create_directories(Dir / "config/kelvo");
    std::ofstream(Dir / "config/kelvo/Kelvo.ini") << "[Relay]\r\nHost=127.0.0.1\r\nPort=9\r\n";
  }
  std::vector<std::pair<std::string, std::string>> Env() const {
    auto env = Session->Environment();
    env.emplace_back("XDG_CONFIG_HOME", (Dir / "config").string());
    env.emplace_back("XDG_RUNTIME_DIR", Dir.Path().string());
    env.emplace_back("HOME", Dir.Path().string());
    env.emplace_back("-QT_QPA_PLATFORM", "");
    return env;
  }
  bool StartKelvo(TTestProcess& AKelvo, const std::string& AName) {
    std::string error;
    const bool ok = AKelvo.Start({Bin("Kelvo"), "/tray"}, Env(), Dir / AName, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::vector<unsigned long> MainWindows() const { return Session->FindWindows("^Kelvo Out - Remote assistance"); }
  bool MainWindowViewable() const {
    for (unsigned long id : MainWindows())
      if (Session->WindowVisible(id)) return true;
    return false;
  }
  std::string ProgramLog() const {
    std::ifstream in(Dir / "config/kelvo/Kelvo.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TTempDir Dir;
  std::unique_ptr<TX11Session> Session;
};

TEST_F(KelvoTrayTest, TrayIconDocksShowsTheWindowAndExitEndsTheProgram) {
  TTestProcess tray;
  std::string error;
  ASSERT_TRUE(tray.Start({Bin("xembed-tray")}, Session->Environment(), Dir / "tray.txt", error)) << error;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return tray.Output().find("READY") != std::string::npos; }, 10000));
  TTestProcess kelvo;
  ASSERT_TRUE(StartKelvo(kelvo, "kelvo.txt"));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return tray.Output().find("DOCKED") != std::string::npos; }, 20000))
      << tray.Output() << kelvo.Output();
  std::istringstream line(tray.Output().substr(tray.Output().find("DOCKED")));
  std::string word;
  unsigned long icon = 0;
  int x = 0, y = 0, w = 0, h = 0;
  line >> word >> icon >> x >> y >> w >> h;
  EXPECT_FALSE(MainWindowViewable()) << "tray mode shows no window at start";

  ASSERT_TRUE(Session->Click(x + w / 2, y + h / 2));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return MainWindowViewable(); }, 10000)) << kelvo.Output();
  Session->SaveScreenshot("kelvo-tray-shown");

  // Closing the window (Alt+F4 through the window manager) hides it; the process stays.
  unsigned long window = 0;
  for (unsigned long id : MainWindows())
    if (Session->WindowVisible(id)) window = id;
  ASSERT_TRUE(Session->Xdotool({"windowactivate", "--sync", std::to_string(window)}));
  ASSERT_TRUE(Session->Key("alt+F4"));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !MainWindowViewable(); }, 10000));
  EXPECT_TRUE(kelvo.Running());

  // Exit in the tray menu: the last entry.
  const int before = Session->ViewableTopLevels();
  ASSERT_TRUE(Session->Click(x + w / 2, y + h / 2, 3));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Session->ViewableTopLevels() > before; }, 10000)) << "the menu maps";
  ASSERT_TRUE(Session->Key("Up"));
  ASSERT_TRUE(Session->Key("Return"));
  EXPECT_EQ(kelvo.WaitExit(10000), 0) << kelvo.Output();
}

TEST_F(KelvoTrayTest, WithoutATrayTheWindowShowsAndClosingEndsTheProgram) {
  TTestProcess kelvo;
  ASSERT_TRUE(StartKelvo(kelvo, "kelvo.txt"));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !MainWindows().empty(); }, 20000)) << kelvo.Output();
  ASSERT_TRUE(TX11Session::WaitFor([&] { return ProgramLog().find("No system tray") != std::string::npos; }, 10000))
      << ProgramLog();
  EXPECT_TRUE(kelvo.Running());
  // The window is there (minimised); closing it ends the program, as without tray mode.
  ASSERT_TRUE(Session->Xdotool({"windowactivate", "--sync", std::to_string(MainWindows().front())}));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return MainWindowViewable(); }, 10000));
  ASSERT_TRUE(Session->Key("alt+F4"));
  EXPECT_EQ(kelvo.WaitExit(10000), 0) << kelvo.Output();
}

}  // namespace
}  // namespace kelvo::testing
