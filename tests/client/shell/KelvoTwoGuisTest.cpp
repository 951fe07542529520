// Two Kelvo GUIs on their own X displays with a real relay on loopback: both register (the ID
// in their program logs and event logs), Copy puts the nine digits on the clipboard, and Connect
// from one to the other gives both ends CONNECTED with the same check number.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/base/TempDir.h"
#include "tests/relay/RelayProcess.h"
#include "tests/support/X11Session.h"

namespace kelvo::testing {
namespace {

std::string ReadText(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TGui {
  std::unique_ptr<TX11Session> Display;
  std::filesystem::path Home;
  TTestProcess Process;
  std::string Events() const { return ReadText(Home / "events.txt"); }
  std::string Log() const { return ReadText(Home / "config/kelvo/Kelvo.log"); }
  std::string ID() const {
    std::smatch m;
    const std::string events = Events();
    return std::regex_search(events, m, std::regex("ID ([0-9]{9})\n")) ? m[1].str() : std::string();
  }
  std::string Check() const {
    std::smatch m;
    const std::string events = Events();
    return std::regex_search(events, m, std::regex("CONNECTED (direct|relay) CHECK ([0-9]{3} [0-9]{3})\n"))
               ? m[2].str()
               : std::string();
  }
  // A point of the window's client area, in screen coordinates (the menu bar is about 22 px).
  bool Point(int AX, int AY, int& ASx, int& ASy) const {
    const auto ids = Display->FindWindows("^Kelvo Out - Remote assistance");
    for (unsigned long id : ids) {
      int x = 0, y = 0, w = 0, h = 0;
      if (!Display->WindowVisible(id) || !Display->WindowGeometry(id, x, y, w, h)) continue;
      ASx = x + AX;
      ASy = y + 22 + AY;
      return true;
    }
    return false;
  }
};

class KelvoTwoGuisTest : public ::testing::Test {
 protected:
  void Start(TGui& AGui, const std::string& AName) {
    std::string error;
    AGui.Display = TX11Session::Start({}, error);
    ASSERT_NE(AGui.Display, nullptr) << error;
    AGui.Home = Dir / AName;
    std::filesystem::create_directories(AGui.Home / "config/kelvo");
    std::ofstream(AGui.Home / "config/kelvo/Kelvo.ini")
        << "[Relay]\r\nHost=127.0.0.1\r\nPort=" << Relay.UdpPort() << "\r\n[UI]\r\nTheme=1\r\n";
    auto env = AGui.Display->Environment();
    env.emplace_back("XDG_CONFIG_HOME", (AGui.Home / "config").string());
    env.emplace_back("XDG_RUNTIME_DIR", AGui.Home.string());
    env.emplace_back("HOME", AGui.Home.string());
    env.emplace_back("KELVO_EVENT_LOG", (AGui.Home / "events.txt").string());
    env.emplace_back("-QT_QPA_PLATFORM", "");
    const char* bin = std::getenv("KELVO_BIN_DIR");
    ASSERT_TRUE(AGui.Process.Start({std::string(bin ? bin : "bin") + "/Kelvo"}, env, AGui.Home / "out.txt", error))
        << error;
  }

  test::TTempDir Dir;
  test::TRelayProcess Relay{false};
  TGui A, B;
};

TEST_F(KelvoTwoGuisTest, RegisterCopyAndConnect) {
  Start(A, "a");
  Start(B, "b");
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !A.ID().empty() && !B.ID().empty(); }, 30000))
      << A.Process.Output() << B.Process.Output() << A.Log();
  EXPECT_NE(A.ID(), B.ID());
  EXPECT_NE(A.Log().find("Server 127.0.0.1:" + std::to_string(Relay.UdpPort())), std::string::npos) << A.Log();
  // The window shows the ID once registered.
  int x = 0, y = 0;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return A.Point(0, 0, x, y); }, 10000));
  A.Display->SaveScreenshot("kelvo-gui-registered");

  // Copy (the button under the ID): the nine digits on the CLIPBOARD selection.
  ASSERT_TRUE(A.Point(72 + 24 + 45, 132 + 134 + 16, x, y));
  ASSERT_TRUE(A.Display->Click(x, y));
  std::string clip;
  EXPECT_TRUE(TX11Session::WaitFor([&] { return (clip = A.Display->Clipboard()) == A.ID(); }, 10000)) << clip;

  // B types A's ID into the partner box and presses Enter.
  ASSERT_TRUE(TX11Session::WaitFor([&] { return B.Point(0, 0, x, y); }, 10000));
  ASSERT_TRUE(B.Point(72 + 316 + 24 + 126, 132 + 120 + 22, x, y));
  ASSERT_TRUE(B.Display->Click(x, y));
  ASSERT_TRUE(B.Display->Type(A.ID().substr(0, 3) + " " + A.ID().substr(3, 3) + " " + A.ID().substr(6)));
  ASSERT_TRUE(B.Display->Key("Return"));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !A.Check().empty() && !B.Check().empty(); }, 30000))
      << "A: " << A.Events() << "\nB: " << B.Events() << "\n" << B.Log();
  EXPECT_EQ(A.Check(), B.Check());
  EXPECT_NE(B.Events().find("CONNECTING " + A.ID()), std::string::npos);
  B.Display->SaveScreenshot("kelvo-gui-connected");
  EXPECT_EQ(A.Process.Stop(), 0);
  EXPECT_EQ(B.Process.Stop(), 0);
  // Both ends ran a real session and took it down cleanly.
  for (auto* gui : {&A, &B}) EXPECT_NE(gui->Log().find("[sess] destroy end"), std::string::npos) << gui->Log();
}

}  // namespace
}  // namespace kelvo::testing
