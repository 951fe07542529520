// The service program for real, as root, on a private machine: hand-written login sessions of
// seat0 (a private mount namespace), a test user with an X display on Xvfb guarded by an
// authority file, the machine-wide folders under a test root, and a stand-in for the desktop
// broker. Checks what the service starts, as whom and with which environment, across a
// killed window, a greeter in front of the user's session and a switch of sessions.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "base/ChildProcess.h"
#include "base/LogFile.h"
#include "platform/UserLaunch.h"
#include "platform/UserWindowProbe.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/platform/TestSupport.h"
#include "tests/support/LogindFixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::TFakeSession;
using testing::TFakeUser;
using testing::TLogindFixture;

std::string ReadProc(pid_t APid, const char* AName) { return test::ReadText("/proc/" + std::to_string(APid) + "/" + AName); }

std::vector<std::string> SplitNul(const std::string& AText) {
  std::vector<std::string> out;
  std::istringstream in(AText);
  for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
  return out;
}

std::map<std::string, std::string> Environment(pid_t APid) {
  std::map<std::string, std::string> env;
  for (const std::string& item : SplitNul(ReadProc(APid, "environ"))) {
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return env;
}

// The real, effective, saved and file-system user ids of a process, as one text ("0 0 0 0").
std::string Uids(pid_t APid) {
  std::istringstream in(ReadProc(APid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream words(line.substr(4));
      std::string out, w;
      while (words >> w) out += (out.empty() ? "" : " ") + w;
      return out;
    }
  return {};
}

std::string Four(uid_t AUid) {
  const std::string u = std::to_string(AUid);
  return u + " " + u + " " + u + " " + u;
}

// Running and not a zombie.
bool Alive(pid_t APid) {
  const std::string stat = ReadProc(APid, "stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool WaitFor(const std::function<bool()>& APredicate, int AMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(50000);
  }
  return true;
}

// One entry of an X authority file: any address, display number ANumber, the given cookie.
std::string XauthEntry(const std::string& ANumber, const std::string& ACookie) {
  std::string out;
  auto u16 = [&out](std::size_t AValue) {
    out.push_back(static_cast<char>(AValue >> 8));
    out.push_back(static_cast<char>(AValue & 0xFF));
  };
  auto field = [&](const std::string& AText) {
    u16(AText.size());
    out += AText;
  };
  u16(0xFFFF);  // any address
  field("");
  field(ANumber);
  field("MIT-MAGIC-COOKIE-1");
  field(ACookie);
  return out;
}

class ServiceE2e : public ::testing::Test {
 protected:
  std::unique_ptr<TLogindFixture> Logind;  // declared first: left last
  std::unique_ptr<testing::TXvfbServer> Xvfb;
  TFakeUser Ann, Greeter;
  std::string Root, Program, Agent, ServiceLog, AuthFile, Display = ":97";
  std::vector<pid_t> Children;  // our own children, ended and reaped at the end
  std::vector<pid_t> Others;    // processes the service left running, ended at the end

  void SetUp() override {
    std::string reason;
    Logind = TLogindFixture::Enter(reason);
    if (!Logind) GTEST_SKIP() << reason;
    Ann = Logind->AddUser("kelvo-e2e-ann");
    Greeter = Logind->AddUser("kelvo-e2e-greeter");
    // The program file in folders only root can change, as the service demands, which the
    // user can still run.
    const std::string folder = Logind->Folder() + "/prog";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    Program = folder + "/Kelvo";
    fs::copy_file(test::BinFolder() + "/Kelvo", Program);
    chmod(Program.c_str(), 0755);
    test::WriteText(folder + "/Kelvo.ini", "[Relay]\r\nHost=127.0.0.1\r\nPort=9\r\n");
    Root = Logind->Folder() + "/root";
    fs::create_directories(Root + "/bin");
    Agent = Root + "/bin/kelvo-agent";
    ServiceLog = Root + "/var/log/kelvo/KelvoService.log";
    SetAgent("while :; do sleep 1; done\n");
    const test::TRun on = test::RunProgram(Program, {"/servicemodeon"}, Env(), Logind->Folder() + "/switch.txt");
    ASSERT_EQ(on.ExitCode, 0) << on.Output << Log();
  }

  void TearDown() override {
    for (pid_t pid : Others) kill(pid, SIGKILL);
    for (pid_t pid : Children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : Others) WaitFor([pid] { return !Alive(pid); }, 5000);
    Xvfb.reset();
  }

  std::vector<std::string> Env() const {
    return {"KELVO_SERVICE_ROOT=" + Root, "KELVO_E2E_SERVICE_ONLY=1"};
  }
  void SetAgent(const std::string& ABody) {
    test::WriteText(Agent, "#!/bin/sh\n" + ABody);
    chmod(Agent.c_str(), 0755);
  }
  // The service log with its previous generation in front.
  std::string Log() const { return test::ReadText(ServiceLog + ".1") + test::ReadText(ServiceLog); }
  bool WaitLog(const std::string& AText, int AMs, std::size_t AFrom = 0) const {
    return WaitFor([&] { return Log().find(AText, AFrom) != std::string::npos; }, AMs);
  }
  // The process ids of the log lines that start with APrefix (followed by "(pid N)").
  std::vector<pid_t> PidsOf(const std::string& APrefix, std::size_t AFrom = 0) const {
    std::vector<pid_t> out;
    const std::string text = Log().substr(std::min(AFrom, Log().size()));
    const std::regex line(std::regex_replace(APrefix, std::regex(R"([()])"), R"(\$&)") + R"( \(pid (\d+)\))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back(static_cast<pid_t>(std::stol((*it)[1])));
    return out;
  }

  // An authority file of the user for the display, and the session's leading process that
  // names it in its environment (where the service has to look for it).
  pid_t StartLeader(const TFakeUser& AUser, const std::string& ACookie) {
    AuthFile = AUser.Home + "/session.xauth";
    test::WriteText(AuthFile, XauthEntry(Display.substr(1), ACookie));
    chmod(AuthFile.c_str(), 0600);
    EXPECT_EQ(chown(AuthFile.c_str(), AUser.Uid, AUser.Gid), 0);
    pid_t pid = 0;
    std::string error;
    EXPECT_TRUE(LaunchAs(AUser.Uid, {"/bin/sleep", "600"}, {"HOME=" + AUser.Home, "XAUTHORITY=" + AuthFile},
                         AUser.Home, false, &pid, &error))
        << error;
    Children.push_back(pid);
    return pid;
  }
  TFakeSession Session(const std::string& AId, const TFakeUser& AUser, const std::string& AClass, pid_t ALeader) {
    TFakeSession s;
    s.Id = AId;
    s.User = AUser;
    s.Class = AClass;
    s.Display = Display;
    s.Leader = ALeader;
    return s;
  }
  std::string MarkerFolder() const { return Ann.Runtime + "/kelvo"; }
};

TEST_F(ServiceE2e, KeepsBrokerAndUserWindowAcrossSessions) {
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie.push_back(static_cast<char>(random() & 0xFF));
  const std::string serverAuth = Logind->Folder() + "/server.xauth";
  test::WriteText(serverAuth, XauthEntry("0", cookie));
  chmod(serverAuth.c_str(), 0600);
  std::string error;
  Xvfb = testing::TXvfbServer::Start(640, 480, {"-auth", serverAuth}, error);
  if (!Xvfb) GTEST_SKIP() << error;
  Display = Xvfb->Display();
  const pid_t leader = StartLeader(Ann, cookie);
  Logind->WriteSession(Session("c1", Ann, "user", leader));
  Logind->SetActive("c1");

  test::TChild service(Program, {"/service"}, Env(), Logind->Folder() + "/service.txt");
  ASSERT_GT(service.Pid(), 0);

  // The broker: root, in the active session, on its display, with none of the service's own
  // variables.
  ASSERT_TRUE(WaitLog("Launched agent (pid ", 10000)) << Log() << service.Result().Output;
  ASSERT_EQ(PidsOf("Launched agent").size(), 1u);
  const pid_t broker1 = PidsOf("Launched agent")[0];
  Others.push_back(broker1);
  EXPECT_NE(Log().find(") in session c1"), std::string::npos) << Log();
  EXPECT_EQ(Uids(broker1), Four(0));
  EXPECT_EQ(SplitNul(ReadProc(broker1, "cmdline")), (std::vector<std::string>{"/bin/sh", Agent, "/agent"}));
  std::map<std::string, std::string> env = Environment(broker1);
  EXPECT_EQ(env["DISPLAY"], Display);
  EXPECT_EQ(env["XAUTHORITY"], AuthFile);
  EXPECT_EQ(env["HOME"], "/root");
  EXPECT_EQ(env.count("KELVO_E2E_SERVICE_ONLY") + env.count("KELVO_SERVICE_ROOT"), 0u);

  // Service mode: the user's window, as the user, with an environment built for the session.
  ASSERT_TRUE(WaitLog("Service mode: started Kelvo Out (pid ", 20000)) << Log();
  const pid_t window1 = PidsOf("Service mode: started Kelvo Out")[0];
  Others.push_back(window1);
  EXPECT_NE(Log().find(") for the user in session c1"), std::string::npos) << Log();
  EXPECT_EQ(Uids(window1), Four(Ann.Uid));
  EXPECT_EQ(SplitNul(ReadProc(window1, "cmdline")), (std::vector<std::string>{Program, "/tray", "/servicemode"}));
  env = Environment(window1);
  const std::set<std::string> built{"HOME", "USER", "LOGNAME", "SHELL", "PATH", "DISPLAY", "XAUTHORITY",
                                    "XDG_SESSION_ID", "XDG_SEAT", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR",
                                    "DBUS_SESSION_BUS_ADDRESS"};
  for (const auto& [name, value] : env) EXPECT_EQ(built.count(name), 1u) << name << "=" << value;
  EXPECT_EQ(env["HOME"], Ann.Home);
  EXPECT_EQ(env["USER"], Ann.Name);
  EXPECT_EQ(env["DISPLAY"], Display);
  EXPECT_EQ(env["XAUTHORITY"], AuthFile);
  EXPECT_EQ(env["XDG_RUNTIME_DIR"], Ann.Runtime);
  EXPECT_EQ(env["XDG_SESSION_ID"], "c1");
  // The window really runs: it holds its single-instance marker and opened the display.
  EXPECT_TRUE(WaitFor([&] { return ProbeUserMarker(MarkerFolder(), "KelvoOutGui", Ann.Uid) == TMarkerState::msHeld; },
                      20000));
  TProcessOptions x;
  x.Environment = {{"DISPLAY", Display}, {"XAUTHORITY", AuthFile}};
  x.TimeoutMs = 10000;
  if (RunProcess({"xdotool", "version"}, x).Started) {
    EXPECT_TRUE(WaitFor([&] { return !RunProcess({"xdotool", "search", "--pid", std::to_string(window1)}, x).Stdout.empty(); },
                        20000))
        << "no window of the user's program on " << Display;
  }

  // Killed, the window is started again within 20 s.
  kill(window1, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return PidsOf("Service mode: started Kelvo Out").size() >= 2; }, 20000)) << Log();
  const pid_t window2 = PidsOf("Service mode: started Kelvo Out")[1];
  Others.push_back(window2);
  EXPECT_NE(window2, window1);
  EXPECT_TRUE(WaitFor([&] { return ProbeUserMarker(MarkerFolder(), "KelvoOutGui", Ann.Uid) == TMarkerState::msHeld; },
                      20000));

  // A greeter in front of the user's session keeps the user's broker (two turns seen).
  Logind->WriteSession(Session("c3", Greeter, "greeter", 0));
  Logind->SetActive("c3");
  ASSERT_TRUE(Logind->WaitSeatReads(2, 10000));
  EXPECT_TRUE(Alive(broker1));
  EXPECT_EQ(Log().find("Console session changed"), std::string::npos) << Log();
  EXPECT_EQ(PidsOf("Launched agent").size(), 1u);

  // Switching to another session of the user replaces the broker there.
  Logind->WriteSession(Session("c2", Ann, "user", leader));
  Logind->SetActive("c2");
  ASSERT_TRUE(WaitLog("Console session changed to c2; relaunching agent", 10000)) << Log();
  ASSERT_TRUE(WaitFor([&] { return PidsOf("Launched agent").size() >= 2; }, 10000)) << Log();
  const pid_t broker2 = PidsOf("Launched agent")[1];
  Others.push_back(broker2);
  EXPECT_NE(Log().find("Launched agent (pid " + std::to_string(broker2) + ") in session c2"), std::string::npos);
  EXPECT_FALSE(Alive(broker1));
  EXPECT_TRUE(Alive(broker2));
  EXPECT_EQ(PidsOf("Service mode: started Kelvo Out").size(), 2u) << "the user's window runs already";

  // Stopping the service ends its broker and leaves the user's window alone.
  kill(service.Pid(), SIGTERM);
  ASSERT_TRUE(service.WaitFor(10000));
  EXPECT_EQ(service.Result().ExitCode, 0);
  EXPECT_NE(Log().find("Service stopping"), std::string::npos);
  EXPECT_FALSE(Alive(broker2));
  EXPECT_TRUE(Alive(window2));
}

TEST_F(ServiceE2e, KeepsTurningPastAFifoMarkerAndABrokerThatEndsAtOnce) {
  // A session with a display and authority, but a FIFO where the window's marker should be:
  // whether a window runs cannot be told, so none is started, and nothing may hang on it.
  const pid_t leader = StartLeader(Ann, std::string(16, 'k'));
  Logind->WriteSession(Session("c1", Ann, "user", leader));
  Logind->SetActive("c1");
  fs::create_directories(MarkerFolder());
  ASSERT_EQ(chown(MarkerFolder().c_str(), Ann.Uid, Ann.Gid), 0);
  const std::string marker = MarkerFolder() + "/KelvoOutGui.lock";
  ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
  ASSERT_EQ(chown(marker.c_str(), Ann.Uid, Ann.Gid), 0);
  SetAgent("exit 0\n");
  // A log just short of its limit: the broker's line on every turn rolls it over.
  fs::remove(ServiceLog + ".1");
  {
    std::string text;
    while (text.size() < KProgramLogLimit - 64) text += std::string(1022, 'x') + "\r\n";
    text.resize(KProgramLogLimit - 64 - 2);
    test::WriteText(ServiceLog, text + "\r\n");
  }

  test::TChild service(Program, {"/service"}, Env(), Logind->Folder() + "/service.txt");
  ASSERT_TRUE(WaitLog("Service started", 10000)) << service.Result().Output;
  // Past the first chance for a window (5 s after the start), turn by turn.
  const int before = Logind->SeatReads();
  ASSERT_TRUE(Logind->WaitSeatReads(5, 30000)) << "the service stopped turning\n" << Log();
  const int turns = Logind->SeatReads() - before;
  EXPECT_EQ(Log().find("Service mode: started"), std::string::npos) << Log();
  // A broker that ends at once is started again on the next turn, never faster.
  const std::size_t launches = PidsOf("Launched agent").size();
  EXPECT_GE(launches, 3u) << Log();
  EXPECT_LE(launches, static_cast<std::size_t>(turns) + 2) << Log();
  ASSERT_TRUE(fs::exists(ServiceLog + ".1"));
  EXPECT_LT(fs::file_size(ServiceLog), 64u * 1024);
  EXPECT_LE(fs::file_size(ServiceLog + ".1"), KProgramLogLimit + 1024);

  kill(service.Pid(), SIGTERM);
  ASSERT_TRUE(service.WaitFor(10000)) << "the service hangs";
  EXPECT_EQ(service.Result().ExitCode, 0);
  EXPECT_NE(Log().find("Service stopping"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
