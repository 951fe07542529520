// The console dashboard in a real terminal: a tmux pane of 120x40 read with capture-pane.
#include <gtest/gtest.h>

#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

// Runs the command through the shell and returns everything it wrote to standard output, or an
// empty string if popen fails. An empty result is how the tests detect that "command -v tmux"
// found nothing.
std::string Shell(const std::string& ACmd) {
  FILE* P = ::popen(ACmd.c_str(), "r");
  if (!P) return {};
  std::string Out;
  char Buf[4096];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  ::pclose(P);
  return Out;
}

// Names the tmux session after the test process id, so test processes running side by side do not
// share a session. The destructor kills the session even when an ASSERT leaves the test early.
class TTmux {
 public:
  TTmux() : FName("kelvo-relay-" + std::to_string(::getpid())) {}
  ~TTmux() { Shell("tmux kill-session -t " + FName + " 2>/dev/null"); }
  const std::string& Name() const { return FName; }
  // capture-pane -p prints the pane's visible text, so each call is a snapshot of the screen as
  // drawn.
  std::string Capture() { return Shell("tmux capture-pane -p -t " + FName); }

 private:
  std::string FName;
};

TEST(RelayDashboard, ShowsTitleCountersAndOneRowPerClient) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  char Tmpl[] = "/tmp/kelvo-relay-dash-XXXXXX";
  const std::string Dir = ::mkdtemp(Tmpl);
  const std::uint16_t Port = test::FreePort(SOCK_DGRAM);
  std::ofstream(Dir + "/KelvoRelay.ini") << "[Relay]\r\nTcpPort=\r\n";
  TTmux Tmux;
  // The trailing "sleep 30" keeps the pane open after the relay exits, so its last message can
  // still be captured.
  const std::string Cmd = "tmux new-session -d -s " + Tmux.Name() + " -x 120 -y 40 'KELVO_RELAY_DATA=" + Dir + " " +
                          test::BinDir() + "/KelvoRelay console " + std::to_string(Port) + "; sleep 30'";
  ASSERT_EQ(std::system(Cmd.c_str()), 0);
  // Resizes again to 120x40 and discards any error.
  Shell("tmux resize-window -t " + Tmux.Name() + " -x 120 -y 40 2>/dev/null");

  // 25 registered clients and one that shook hands and sent a command without registering (a
  // handshake alone makes no record): more than the table can hold.
  std::vector<std::unique_ptr<TRelayTestClient>> Clients;
  // Makes at most 60 attempts. The first 25 clients must register with a 9-character ID; the 26th
  // only shakes hands and sends a PING. A failed attempt waits 100 ms and is retried.
  for (int i = 0; i < 60 && Clients.size() < 26; ++i) {
    auto C = TRelayTestClient::Udp(Port, test::UniqueLoopback());
    bool Ok = Clients.size() < 25 ? C->Register().size() == 9 : C->Handshake(500) && C->SendText("PING 1");
    if (Ok) Clients.push_back(std::move(C));
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the relay is still starting
  }
  ASSERT_EQ(Clients.size(), 26u);

  std::string Screen;
  // Polls every 250 ms for up to 10 s until the counters and the overflow line both appear.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Screen = Tmux.Capture();
    if (Screen.find("secure sessions 26") != std::string::npos && Screen.find("... and") != std::string::npos) break;
  }
  EXPECT_NE(Screen.find(" KELVO RELAY 1.4 (console)    UDP " + std::to_string(Port)), std::string::npos) << Screen;
  EXPECT_NE(Screen.find(" CLIENTS    online 25    in session 0    peak 25    secure sessions 26"), std::string::npos)
      << Screen;
  EXPECT_NE(Screen.find("EXTERNAL ADDRESS"), std::string::npos);
  // Counts the client rows on screen by their status text. The clients that did not fit must be
  // summed in the overflow line: with 20 rows shown, it must read "... and 6 more".
  int Rows = 0;
  std::istringstream Lines(Screen);
  for (std::string L; std::getline(Lines, L);)
    if (L.find("s  waiting") != std::string::npos || L.find("s  handshake only") != std::string::npos) ++Rows;
  EXPECT_GE(Rows, 3);
  EXPECT_NE(Screen.find("  ... and " + std::to_string(26 - Rows) + " more"), std::string::npos) << Screen;
  for (const auto& L : {"RECENT EVENTS", "online from"}) EXPECT_NE(Screen.find(L), std::string::npos) << L;

  // Q ends the dashboard and the relay.
  Shell("tmux send-keys -t " + Tmux.Name() + " q");
  // Waits up to 10 s for the stop message after the q key.
  for (int i = 0; i < 40 && Tmux.Capture().find("Kelvo relay stopped.") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_NE(Tmux.Capture().find("Kelvo relay stopped."), std::string::npos);
  std::filesystem::remove_all(Dir);
}

TEST(RelayDashboard, StartMenuOnATerminalWithoutASwitch) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  char Tmpl[] = "/tmp/kelvo-relay-menu-XXXXXX";
  const std::string Dir = ::mkdtemp(Tmpl);
  TTmux Tmux;
  ASSERT_EQ(std::system(("tmux new-session -d -s " + Tmux.Name() + " -x 120 -y 40 'KELVO_RELAY_DATA=" + Dir + " " +
                         test::BinDir() + "/KelvoRelay; echo menu-closed; sleep 30'").c_str()),
            0);
  std::string Screen;
  // Waits until the menu's last entry has been drawn.
  for (int i = 0; i < 40 && Screen.find("X  Close") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Screen = Tmux.Capture();
  }
  EXPECT_NE(Screen.find("  Kelvo Out Relay server 1.4"), std::string::npos) << Screen;
  EXPECT_NE(Screen.find("  Data folder:   " + Dir), std::string::npos) << Screen;
  EXPECT_NE(Screen.find("C  Run here with a live dashboard"), std::string::npos);
  // Chooses Close. The echo of menu-closed proves that the relay returned to the shell.
  Shell("tmux send-keys -t " + Tmux.Name() + " x");
  for (int i = 0; i < 40 && Tmux.Capture().find("menu-closed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_NE(Tmux.Capture().find("menu-closed"), std::string::npos);
  std::filesystem::remove_all(Dir);
}

}  // namespace
}  // namespace kelvo
