// The broker as root on a private machine: hand-written login sessions, a "user" and a
// "greeter" X server with root-only authority files, and the GUI stand-in installed at the
// program path and run as an unprivileged user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/broker/BrokerDisplay.h"
#include "client/broker/PrivilegedDesktopThread.h"
#include "client/broker/SeatDesktop.h"
#include "tests/client/broker/BrokerTestSupport.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/support/LogindFixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::TFakeSession;
using testing::TFakeUser;
using testing::TLogindFixture;
using testing::TX11Painter;
using testing::TXvfbServer;

// The socket path handed to every client; its session suffix c4 matches setup.SessionId, and the
// same path with ".auth" added holds the authority file that the broker and the painters read.
const std::string KSocket = "/run/kelvo/KelvoDesktop-c4";

// The GUI stand-in run as a user, its answers on standard output, one line per command.
class TClientRun {
 public:
  // Who the child runs as and with what environment; As() fills in the identity, and the refusal
  // cases vary the rest.
  struct TOptions {
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::string Home = "/";
    std::string Extra;  // one more "NAME=value"
    // When set, the child calls PTRACE_TRACEME, so this test process becomes its tracer and Finish
    // must resume it at every stop.
    bool Traced = false;
  };
  TClientRun(const std::string& AProgram, const TOptions& AOptions, std::vector<std::string> ACommands,
             const std::string& AOutput)
      : FOutput(AOutput), FTraced(AOptions.Traced) {
    // The child reads commands from in[0] and the parent keeps in[1] for Go; if pipe fails, FPid
    // stays -1 and no child is started.
    int in[2];
    if (pipe(in) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(in[0], 0);
      close(in[1]);
      // Standard output and standard error both go to the one file, so Lines sees the answers
      // together with any loader message.
      const int out = open(AOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      // Tracing is asked for before the identity drop and the exec, so the program starts under
      // this process as its tracer.
      if (AOptions.Traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      // setgroups and setgid must come while the child is still root, before setuid gives up the
      // right to change groups; any failure ends the child with 126.
      if (setgroups(0, nullptr) != 0 || setgid(AOptions.Gid) != 0 || setuid(AOptions.Uid) != 0) _exit(126);
      // The environment is built from scratch: only PATH, HOME and the one optional Extra entry
      // reach the client.
      std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + AOptions.Home};
      if (!AOptions.Extra.empty()) env.push_back(AOptions.Extra);
      std::vector<std::string> args{AProgram, KSocket, AOptions.Home + "/KelvoBroker.log"};
      args.insert(args.end(), ACommands.begin(), ACommands.end());
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      execve(AProgram.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    // The parent closes its copy of the read end so that closing FInput later gives the child end
    // of input.
    close(in[0]);
    FInput = in[1];
  }
  ~TClientRun() {
    if (FInput >= 0) close(FInput);
    // A child still running when the run object goes away is killed and then reaped through
    // Finish.
    if (FPid > 0 && !FDone) {
      kill(FPid, SIGKILL);
      Finish();
    }
  }
  // Waits (bounded) until ACount answer lines are out.
  bool WaitLines(std::size_t ACount) {
    // Polls the output file up to 1000 times, 10 ms apart, about ten seconds in all.
    for (int i = 0; i < 1000; ++i) {
      if (Lines().size() >= ACount) return true;
      // A traced child also reports its stops through waitpid, which this check would take for its
      // end; only Finish deals with those stops.
      if (!FTraced) {
        int status = 0;
        // Once the child has exited its output is complete, so one last read of the lines decides.
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
          FDone = true;
          return Lines().size() >= ACount;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Go() {
    // One line on the child's input releases a single pending "wait" command.
    const char line[] = "go\n";
    [[maybe_unused]] ssize_t n = write(FInput, line, sizeof(line) - 1);
  }
  // Waits for the end (a traced client is let go on at each stop) and returns the answers.
  std::vector<std::string> Finish() {
    while (!FDone && FPid > 0) {
      int status = 0;
      // A waitpid error ends the loop without marking the run as done.
      if (waitpid(FPid, &status, 0) < 0) break;
      if (WIFSTOPPED(status)) {
        // The SIGTRAP from the exec under PTRACE_TRACEME is swallowed; any other stop signal is
        // passed on to the child when it resumes.
        const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, FPid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        continue;
      }
      FDone = true;
    }
    return Lines();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadText(FOutput));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("ERROR: ld.so", 0) != 0) lines.push_back(line);
    return lines;
  }

 private:
  std::string FOutput;
  bool FTraced = false;
  pid_t FPid = -1;
  int FInput = -1;
  bool FDone = false;
};

// Builds options for a plain run as the given user, with no extra variable and no tracing.
TClientRun::TOptions As(uid_t AUid, gid_t AGid, const std::string& AHome) {
  TClientRun::TOptions o;
  o.Uid = AUid;
  o.Gid = AGid;
  o.Home = AHome;
  return o;
}

// Collects the broker's log lines, which arrive on the broker thread; Log returns a copy taken
// under the lock so the test can scan it safely.
class TBrokerMachine {
 public:
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLog;
  }
  void Add(const std::string& AText) {
    std::lock_guard<std::mutex> lock(FLock);
    FLog.push_back(AText);
  }
  // Polls the log up to 500 times, 10 ms apart, about five seconds.
  bool WaitLog(const std::string& APart) {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& line : Log())
        if (line.find(APart) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLog;
};

std::string ClientProgram() { return (fs::read_symlink("/proc/self/exe").parent_path() / "BrokerTestClient").string(); }

// Copies the program and makes it 0755 so that the unprivileged users can run it.
void Install(const std::string& AFrom, const std::string& ATo) {
  fs::create_directories(fs::path(ATo).parent_path());
  fs::copy_file(AFrom, ATo, fs::copy_options::overwrite_existing);
  chmod(ATo.c_str(), 0755);
}

TEST(BrokerEndToEnd, GreeterPicturesForTheCheckedClientOnly) {
  std::string reason;
  std::unique_ptr<TLogindFixture> logind = TLogindFixture::Enter(reason);
  if (!logind) GTEST_SKIP() << reason;
  // Both X servers and the broker's own authority file use this one cookie.
  const TBytes cookie{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  test::WriteServerAuthority(logind->Folder() + "/user.auth", cookie);
  test::WriteServerAuthority(logind->Folder() + "/greeter.auth", cookie);
  std::string error;
  auto userX = TXvfbServer::Start(320, 240, {"-auth", logind->Folder() + "/user.auth"}, error);
  ASSERT_TRUE(userX) << error;
  auto greeterX = TXvfbServer::Start(320, 240, {"-auth", logind->Folder() + "/greeter.auth"}, error);
  ASSERT_TRUE(greeterX) << error;

  const TFakeUser ann = logind->AddUser("kelvo-ann");
  const TFakeUser bob = logind->AddUser("kelvo-bob");
  TFakeSession user;
  user.Id = "c4";
  user.User = ann;
  user.Display = userX->Display();
  TFakeSession greeter;
  greeter.Id = "c9";
  greeter.User = logind->AddUser("kelvo-gdm");
  greeter.Class = "greeter";
  greeter.Display = greeterX->Display();
  logind->WriteSession(user);
  logind->WriteSession(greeter);
  logind->SetActive("c4");

  // The painters, then the broker, read the broker's own authority file.
  ASSERT_TRUE(fs::create_directory("/run/kelvo"));
  // Mode 0755 lets the unprivileged clients reach the socket inside the root-owned folder.
  chmod("/run/kelvo", 0755);
  int userNumber = 0, greeterNumber = 0;
  ASSERT_TRUE(LocalDisplayNumber(userX->Display(), userNumber) && LocalDisplayNumber(greeterX->Display(), greeterNumber));
  // The broker's authority file holds one entry per display number, both with the same cookie,
  // written one after the other.
  TBytes both = AuthorityEntry(userNumber, cookie);
  const TBytes more = AuthorityEntry(greeterNumber, cookie);
  both.insert(both.end(), more.begin(), more.end());
  test::WriteText(KSocket + ".auth", std::string(both.begin(), both.end()));
  // The painters in this process find the broker's authority file through XAUTHORITY.
  setenv("XAUTHORITY", (KSocket + ".auth").c_str(), 1);
  TX11Painter userPaint(userX->Display());
  TX11Painter greeterPaint(greeterX->Display());
  ASSERT_TRUE(userPaint.Ok() && greeterPaint.Ok());
  // The user display is filled blue (0x0000C0) and the greeter red (0xC00000), so a capture answer
  // of "0000c0" or "c00000" shows which display the broker read.
  userPaint.Fill(0, 0, 320, 240, 0x0000C0);
  greeterPaint.Fill(0, 0, 320, 240, 0xC00000);
  userPaint.Sync();
  greeterPaint.Sync();

  const std::string installed = logind->Folder() + "/bin/Kelvo";
  Install(ClientProgram(), installed);
  TManualTickClock clock;
  TBrokerMachine machine;
  TBrokerThreadSetup setup;
  setup.SessionId = "c4";
  setup.SessionUid = ann.Uid;
  setup.SocketFolder = "/run/kelvo";
  setup.Program = installed;
  setup.Log = [&machine](const std::string& AText) { machine.Add(AText); };
  setup.Clock = &clock;
  // The broker builds its desktop through this factory, a seat desktop that reads the logind
  // sessions and the broker's authority file.
  setup.CreateDesktop = [&machine] {
    TSeatDesktopSetup desk;
    desk.SessionId = "c4";
    desk.Sessions = CreateLogindSessions();
    desk.AuthorityFile = KSocket + ".auth";
    desk.Log = [&machine](const std::string& AText) { machine.Add(AText); };
    return std::unique_ptr<IBrokerDesktop>(std::make_unique<TSeatDesktop>(std::move(desk)));
  };
  TPrivilegedDesktopThread broker(setup);
  broker.Start();
  ASSERT_TRUE(machine.WaitLog("Desktop broker pipe ready in session c4"));

  // A focused window on the greeter display, to see a key arrive.
  xcb_connection_t* g = greeterPaint.Conn();
  // A focused window that listens for key presses on the greeter display, so that an injected key
  // can be observed.
  const xcb_window_t window = xcb_generate_id(g);
  const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
  xcb_create_window(g, XCB_COPY_FROM_PARENT, window, greeterPaint.Root(), 0, 0, 320, 240, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_map_window(g, window);
  xcb_set_input_focus(g, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  greeterPaint.Sync();

  const TClientRun::TOptions asAnn = As(ann.Uid, ann.Gid, ann.Home);
  {
    // Commands before the first "wait" run at once; the client is then held with the connection
    // open until Go.
    TClientRun client(installed, asAnn,
                      {"ping", "raw-capture", "on", "wait", "capture", "input:100,50", "key:65", "wait", "capture", "raw:3:1:0",
                       "raw-capture", "raw:1:16", "raw:2:28", "raw:3:1:2", "raw:3:0", "raw:9:0", "raw:4:1", "raw:4:0",
                       "off", "big"},
                      logind->Folder() + "/main.out");
    // The first three answers are ping, the refused raw capture sent before "on", and "on".
    ASSERT_TRUE(client.WaitLines(3)) << ::testing::PrintToString(client.Lines());
    // While it holds the connection another client is turned away at once.
    TClientRun second(installed, asAnn, {"ping"}, logind->Folder() + "/second.out");
    // The second client is refused while the first still holds the broker's single connection.
    EXPECT_EQ(second.Finish(), std::vector<std::string>{"ping fail"});

    // With the greeter session active, the next capture should be red and input should land on the
    // greeter display.
    logind->SetActive("c9");
    client.Go();
    // Seven answers: the three from before, "wait go", the capture, the pointer move and the key.
    ASSERT_TRUE(client.WaitLines(7));
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(
        greeterPaint.Conn(), xcb_query_pointer(greeterPaint.Conn(), greeterPaint.Root()), nullptr);
    ASSERT_NE(pointer, nullptr);
    // The pointer move from "input:100,50" is expected at exactly that root position on the
    // greeter.
    EXPECT_EQ(pointer->root_x, 100);
    EXPECT_EQ(pointer->root_y, 50);
    free(pointer);
    bool keyArrived = false;
    for (int i = 0; i < 200 && !keyArrived; ++i) {
      xcb_generic_event_t* event = xcb_poll_for_event(g);
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The high bit of response_type marks an event sent by a client; masking it off compares the
      // event type alone.
      keyArrived = (event->response_type & 0x7F) == XCB_KEY_PRESS &&
                   reinterpret_cast<xcb_key_press_event_t*>(event)->event == window;
      free(event);
    }
    EXPECT_TRUE(keyArrived);
    // Back on the user's session, the second capture is expected to be blue.
    logind->SetActive("c4");
    client.Go();
    // After "raw:3:1:0" succeeds, the next raw capture fails, so that request cleared the allowed
    // flag; the wrong sizes, the unknown kind 9 and the ping with a byte are refused; "off" ends
    // with the client not allowed, and the oversized header makes the broker close the connection.
    const std::vector<std::string> expected{
        "ping ok",        "raw-capture fail", "on allowed",     "wait go",       "capture c00000",
        "input:100,50 ok", "key:65 ok",       "wait go",         "capture 0000c0", "raw:3:1:0 ok",  "raw-capture fail",
        "raw:1:16 fail",  "raw:2:28 fail",    "raw:3:1:2 fail", "raw:3:0 fail",  "raw:9:0 fail",
        "raw:4:1 fail",   "raw:4:0 ok",       "off not-allowed", "big closed"};
    EXPECT_EQ(client.Finish(), expected);
  }

  // Who may talk to the broker: each refusal is logged (the clock moves past the 10 s spacing).
  Install(ClientProgram(), logind->Folder() + "/other/Kelvo");
  struct TCase {
    const char* Name;
    std::string Program;
    TClientRun::TOptions Options;
    std::string Line;  // in the broker's log, or in the client's own for "other user"
  };
  // Both variants run as the same user from the installed path and differ from a good client only
  // in environment or tracing.
  TClientRun::TOptions preload = asAnn, traced = asAnn;
  preload.Extra = "LD_PRELOAD=/nonexistent-kelvo.so";
  traced.Traced = true;
  traced.Extra = "ASAN_OPTIONS=detect_leaks=0";  // a sanitizer build's leak check cannot run under a tracer
  const std::vector<TCase> cases{
      {"copy elsewhere", logind->Folder() + "/other/Kelvo", asAnn, "\" differs from broker path \"" + installed + "\""},
      {"root", installed, As(0, 0, "/root"), " runs as user 0; broker serves user " + std::to_string(ann.Uid)},
      {"preload", installed, preload, " has LD_PRELOAD in its environment"},
      {"traced", installed, traced, " is traced by PID " + std::to_string(getpid())},
      {"other user", installed, As(bob.Uid, bob.Gid, bob.Home), "Could not open broker pipe " + KSocket + " (error 13)"},
  };
  for (const TCase& c : cases) {
    // Moving the clock 10 s each time lets every refusal be logged despite the spacing between
    // refusal messages.
    clock.Advance(10000);
    TClientRun run(c.Program, c.Options, {"ping"}, logind->Folder() + "/case.out");
    EXPECT_EQ(run.Finish(), std::vector<std::string>{"ping fail"}) << c.Name;
    // The socket belongs to the session user with mode 0600, so the other user fails to open it
    // (error 13) and the broker never sees him; the message is in his own client log.
    if (c.Options.Uid == bob.Uid) {
      EXPECT_NE(test::ReadText(bob.Home + "/KelvoBroker.log").find(c.Line), std::string::npos) << c.Name;
      continue;
    }
    const std::vector<std::string> log = machine.Log();
    // Each refusal is expected as the broker's newest log line, with the reason after the client's
    // PID.
    EXPECT_EQ(log.back().rfind("Desktop broker rejected a client: Client PID ", 0), 0u) << c.Name << ": " << log.back();
    EXPECT_NE(log.back().find(c.Line), std::string::npos) << c.Name << ": " << log.back();
  }

  // An update replaces the file atomically: a client from the new file is served.
  Install(ClientProgram(), installed + ".new");
  // The rename swaps the file at the broker's path, so a client started from the new file still
  // matches that path and is served.
  fs::rename(installed + ".new", installed);
  {
    TClientRun run(installed, asAnn, {"on", "capture"}, logind->Folder() + "/new.out");
    EXPECT_EQ(run.Finish(), (std::vector<std::string>{"on allowed", "capture 0000c0"}));
  }

  // A broker that stops under a client: its next request fails instead of hanging.
  {
    // The client takes the connection with "on", then waits while the broker is stopped under it.
    TClientRun run(installed, asAnn, {"on", "wait", "capture", "ping"}, logind->Folder() + "/stop.out");
    ASSERT_TRUE(run.WaitLines(1));
    broker.Stop();
    run.Go();
    // Once the broker has stopped, both the capture and the ping fail instead of blocking.
    EXPECT_EQ(run.Finish(), (std::vector<std::string>{"on allowed", "wait go", "capture fail", "ping fail"}));
  }
  // The X servers are stopped here, before the painters and the broker that are declared after
  // them would be destroyed.
  userX.reset();
  greeterX.reset();
}

TEST(BrokerEndToEnd, AgentModeFollowsTheConsoleSession) {
  std::string reason;
  std::unique_ptr<TLogindFixture> logind = TLogindFixture::Enter(reason);
  if (!logind) GTEST_SKIP() << reason;
  // A private service root passed as KELVO_SERVICE_ROOT; the agent's socket folder and its log are
  // placed under it.
  const std::string root = logind->Folder() + "/root";
  fs::create_directories(root + "/run");
  const std::string log = root + "/var/log/kelvo/KelvoService.log";
  TFakeSession user;
  user.Id = "c4";
  user.User = logind->AddUser("kelvo-ann");
  user.Display = ":99";
  // Same display as the user's session but a different id and user, so that switching to it
  // changes who holds the console.
  TFakeSession other = user;
  other.Id = "c5";
  other.User = logind->AddUser("kelvo-bob");
  TFakeSession greeter;
  greeter.Id = "c9";
  greeter.User = logind->AddUser("kelvo-gdm");
  greeter.Class = "greeter";
  for (const TFakeSession& s : {user, other, greeter}) logind->WriteSession(s);
  logind->SetActive("c4");

  const std::string kelvo = test::BinFolder() + "/Kelvo";
  // Polls the agent's log file up to 1000 times, 10 ms apart, about ten seconds.
  auto waitLog = [&log](const std::string& ALine) {
    for (int i = 0; i < 1000; ++i) {
      if (test::ReadText(log).find(ALine) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The agent is started for session c4 through XDG_SESSION_ID.
  test::TChild agent(kelvo, {"/agent"}, {"KELVO_SERVICE_ROOT=" + root, "XDG_SESSION_ID=c4"}, root + "/agent.out");
  // The service log prefixes each line with two spaces and ends it with CR LF.
  ASSERT_TRUE(waitLog("  Desktop broker started in session c4\r\n"));
  ASSERT_TRUE(waitLog("  Desktop broker pipe ready in session c4\r\n")) << test::ReadText(log);
  struct stat st{};
  // The agent's socket is expected to belong to the session's user with mode 0600, in a folder
  // with mode 0755.
  ASSERT_EQ(lstat((root + "/run/kelvo/KelvoDesktop-c4").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.User.Uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root + "/run/kelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A login screen in front is no change of the console; another user's session is.
  logind->SetActive("c9");
  // After the fixture has counted three reads of the seat, the agent has seen the greeter in front
  // and must still be running.
  EXPECT_TRUE(logind->WaitSeatReads(3, 10000));
  // WaitFor(0) only checks: false means the agent has not exited.
  EXPECT_FALSE(agent.WaitFor(0));
  logind->SetActive("c5");
  // Another user's session taking the console makes the agent exit with code 0 within ten seconds.
  ASSERT_TRUE(agent.WaitFor(10000));
  EXPECT_EQ(agent.Wait().ExitCode, 0);
  EXPECT_TRUE(waitLog("  Desktop broker in session c4 exiting (console now c5)\r\n")) << test::ReadText(log);

  // No session c77 was written, so the agent cannot find its session, exits with 1 and logs why.
  const test::TRun none = test::RunProgram(kelvo, {"/agent"}, {"KELVO_SERVICE_ROOT=" + root, "XDG_SESSION_ID=c77"},
                                           root + "/none.out");
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_TRUE(waitLog("  Agent could not read its session id\r\n"));
}

}  // namespace
}  // namespace kelvo
