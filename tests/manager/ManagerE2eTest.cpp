// The manager on a virtual display with a real console relay in a terminal (tmux) and a real
// client: the header finds the console relay, the client shows up in the list, and each tab
// is photographed. The Log tab is opened with a mouse click through XTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <chrono>
#include <thread>

#include "base/TextForms.h"
#include "manager/ManagerMain.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/relay/RelayProcess.h"

// Passed to posix_spawn, so the client inherits this process's environment, including the DISPLAY
// set below.
extern char** environ;

namespace kelvo {
namespace {

std::string Shell(const std::string& ACmd) {
  FILE* P = ::popen(ACmd.c_str(), "r");
  // An empty string stands for both a failed popen and a command with no output; the tool checks
  // in the test rely on that.
  if (!P) return {};
  std::string Out;
  char Buf[4096];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  ::pclose(P);
  return Out;
}

// Runs the event loop until ACondition holds, for at most ASeconds.
bool PumpUntil(const std::function<bool()>& ACondition, int ASeconds) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  // Each pass handles events for up to 50 ms, tests the condition, then sleeps 20 ms, so the
  // condition is first checked after one pump. A condition that is always false makes a fixed
  // pause with events still running.
  while (std::chrono::steady_clock::now() < End) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class TTmuxRelay {
 public:
  // The session name carries the pid, so parallel test processes get separate tmux sessions.
  TTmuxRelay(const std::string& ADir, std::uint16_t APort) : FName("kelvo-manager-e2e-" + std::to_string(::getpid())) {
    // A detached 120x40 session runs the relay in console mode, with KELVO_RELAY_DATA pointing at
    // the given data folder.
    const std::string Cmd = "tmux new-session -d -s " + FName + " -x 120 -y 40 'KELVO_RELAY_DATA=" + ADir + " " +
                            test::BinDir() + "/KelvoRelay console " + std::to_string(APort) + "'";
    // Started only reports that tmux accepted the command, not that the relay came up.
    FStarted = std::system(Cmd.c_str()) == 0;
  }
  // Stderr is discarded, so killing a session that has already ended prints nothing.
  ~TTmuxRelay() { Shell("tmux kill-session -t " + FName + " 2>/dev/null"); }
  bool Started() const { return FStarted; }

 private:
  std::string FName;
  bool FStarted = false;
};

class TCliClient {
 public:
  TCliClient(std::uint16_t APort, const std::string& AOutFile) {
    const std::string Exe = test::BinDir() + "/kelvo-cli";
    const std::string Relay = "127.0.0.1:" + std::to_string(APort);
    std::vector<std::string> Args = {Exe, "--relay", Relay, "--tcp-ports", "0", "--exit-after", "60"};
    std::vector<char*> Argv;
    // The pointers refer into Args, which must outlive the spawn call.
    for (auto& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Fa;
    posix_spawn_file_actions_init(&Fa);
    // Only stdout is redirected, truncating AOutFile, which is where ReadId looks for the ID line.
    posix_spawn_file_actions_addopen(&Fa, STDOUT_FILENO, AOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn(&FPid, Exe.c_str(), &Fa, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Fa);
  }
  ~TCliClient() {
    // Sends SIGTERM and then waits, so the child is reaped before the object goes away.
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }

 private:
  pid_t FPid = -1;
};

std::string ReadId(const std::string& AFile) {
  std::ifstream In(AFile);
  for (std::string L; std::getline(In, L);)
    if (L.rfind("ID ", 0) == 0 && L.size() == 12) return L.substr(3);
  return {};
}

TEST(ManagerE2e, ConsoleRelayClientsAndEveryTab) {
  if (Shell("command -v tmux").empty() || Shell("command -v xdotool").empty())
    GTEST_SKIP() << "tmux and xdotool are needed";
  std::string Error;
  auto Xvfb = testing::TXvfbServer::Start(1280, 900, {}, Error);
  if (!Xvfb) GTEST_SKIP() << "no virtual display: " << Error;
  ::setenv("DISPLAY", Xvfb->Display().c_str(), 1);
  test::App("xcb");

  test::TManagerWorld World;
  // The service is reported as not installed, so the header must come from the console relay.
  World.SetService("not-found", "inactive");
  const std::uint16_t Port = test::FreePort(SOCK_DGRAM);
  // The file is written with CRLF line ends into the relay's data folder. The empty TcpPort is
  // what later makes the ports sheet say the fallback is switched off.
  std::ofstream(World.Dir() + "/KelvoRelay.ini") << "[Relay]\r\nPort=" << Port << "\r\nTcpPort=\r\n";
  TTmuxRelay Relay(World.Dir(), Port);
  ASSERT_TRUE(Relay.Started());

  TManagerForm Form(false);
  Form.resize(1100, 800);
  Form.show();
  EXPECT_TRUE(PumpUntil([&] { return Form.HeaderText() == "Running in a console window"; }, 15))
      << Form.HeaderText().toStdString();

  const std::string CliOut = World.Dir() + "/cli.txt";
  TCliClient Cli(Port, CliOut);
  std::string Id;
  // The assignment inside the condition keeps the last ID read, for the list check that follows.
  ASSERT_TRUE(PumpUntil([&] { return !(Id = ReadId(CliOut)).empty(); }, 15)) << "kelvo-cli did not register";
  auto* Clients = Form.findChild<QTreeWidget*>("clients");
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < Clients->topLevelItemCount(); ++i)
          if (Clients->topLevelItem(i)->text(0).toStdString() == FormatID(Id)) return true;
        return false;
      },
      10))
      << "the client " << Id << " is not listed";
  const std::string Shots = test::Screenshots();
  Form.grab().save(QString::fromStdString(Shots + "/manager-overview.png"));

  // The Log tab, clicked as a person would.
  auto* Tabs = Form.findChild<QTabWidget*>("tabs");
  // Global screen coordinates of the centre of tab 1, which xdotool clicks on the virtual display.
  const QPoint At = Tabs->tabBar()->mapToGlobal(Tabs->tabBar()->tabRect(1).center());
  Shell("DISPLAY=" + Xvfb->Display() + " xdotool mousemove " + std::to_string(At.x()) + " " +
        std::to_string(At.y()) + " click 1");
  EXPECT_TRUE(PumpUntil([&] { return Tabs->currentIndex() == 1; }, 5)) << "the click did not open the Log tab";
  // A one-second pause with events running, so the tab is painted before the grab.
  PumpUntil([] { return false; }, 1);
  Form.grab().save(QString::fromStdString(Shots + "/manager-log.png"));

  Tabs->setCurrentIndex(2);
  auto* Settings = Form.findChild<QTabWidget*>("settings");
  Settings->setCurrentIndex(0);
  PumpUntil([] { return false; }, 1);
  Form.grab().save(QString::fromStdString(Shots + "/manager-settings-server.png"));
  Settings->setCurrentIndex(1);
  Form.findChild<QAbstractButton*>("checkPorts")->click();
  PumpUntil([] { return false; }, 1);
  EXPECT_EQ(Form.findChild<QLabel*>("portsInfo")->text(), "The TCP fallback is switched off.");
  Form.grab().save(QString::fromStdString(Shots + "/manager-settings-ports.png"));

  // The brand, where the relay keeps one: set in the window, seen in the relay's status.
  if (Settings->isTabVisible(2)) {
    Settings->setCurrentIndex(2);
    PumpUntil([] { return false; }, 1);
    Form.findChild<QLineEdit*>("brandName")->setText("Acme Remote Help");
    Form.findChild<QAbstractButton*>("brandSave")->click();
    const std::string Status = Form.Request("STATUS");
    EXPECT_NE(Status.find("\r\nbrand.name=Acme Remote Help\r\n"), std::string::npos);
    Form.grab().save(QString::fromStdString(Shots + "/manager-settings-brand.png"));
  }

  // The console relay closes when asked.
  EXPECT_EQ(Form.Request("QUIT"), "OK");
  // Polls ConsoleRelayProcesses until no console relay is left.
  EXPECT_TRUE(PumpUntil([&] { return ConsoleRelayProcesses().empty(); }, 10));
}

}  // namespace
}  // namespace kelvo
