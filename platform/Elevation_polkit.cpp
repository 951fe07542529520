/*
 * Builds pkexec command lines, reads the outcome of an elevated run, and watches an elevated
 * relaunch of this program without blocking. ElevatedRelaunchArgv and ElevatedWindowEnvironment
 * together produce the argument array for a relaunch. TElevatedRelaunch starts that array with
 * posix_spawnp, and Poll then reaps the child or reads its process name under /proc to tell a
 * refusal from a successful start. RelaunchElevatedAndWait is the blocking loop around Poll, and
 * ClassifyElevatedRun maps exit codes for runs the caller managed itself.
 */
#include "platform/Elevation.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace kelvo {
namespace {

// pkexec's own exit codes; anything else is the program's.
constexpr int KPkexecDenied = 126;
constexpr int KPkexecCannotRun = 127;

// Takes the text up to the first newline and trims trailing carriage returns and spaces, giving a
// one-line Detail.
std::string FirstLine(const std::string& AText) {
  std::string line = AText.substr(0, AText.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Wraps the text in single quotes and writes each quote inside it as '\'' so the shell reads the
// text literally. For example, it's becomes 'it'\''s'.
std::string ShellWord(const std::string& AText) {
  std::string out = "'";
  for (char c : AText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> ElevatedArgv(const std::string& AProgram, const std::string& ASwitch) {
  return {"pkexec", AProgram, ASwitch};
}

// The order of the checks matters. Not started comes before timed out, which comes before the exit
// code, so a run that timed out counts as eoTimedOut whatever its code. A code that is neither 0,
// 126 nor 127 is the program's own failure.
TElevatedOutcome ClassifyElevatedRun(bool AStarted, bool ATimedOut, int AExitCode, const std::string& AError) {
  TElevatedOutcome r;
  r.ExitCode = AExitCode;
  r.Detail = FirstLine(AError);
  if (!AStarted)
    r.Kind = TElevatedOutcome::eoNotRun;
  else if (ATimedOut)
    r.Kind = TElevatedOutcome::eoTimedOut;
  else if (AExitCode == 0)
    r.Kind = TElevatedOutcome::eoDone;
  else if (AExitCode == KPkexecDenied)
    r.Kind = TElevatedOutcome::eoDenied;
  else if (AExitCode == KPkexecCannotRun)
    r.Kind = TElevatedOutcome::eoNoAgent;
  else
    r.Kind = TElevatedOutcome::eoFailed;
  return r;
}

std::vector<std::string> ElevatedRelaunchArgv(const std::string& AProgram, const std::vector<std::string>& AParams,
                                              const TEnvironmentList& AEnvironment) {
  // The NAME=value words go between env and the program. With {DISPLAY=:0}, a program /opt/p and
  // the parameter --x, this gives pkexec /usr/bin/env DISPLAY=:0 /opt/p --x.
  std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
  for (const auto& [name, value] : AEnvironment) argv.push_back(name + "=" + value);
  argv.push_back(AProgram);
  argv.insert(argv.end(), AParams.begin(), AParams.end());
  return argv;
}

// A variable that is unset or empty is left out. The ~/.Xauthority fallback is used only when
// XAUTHORITY is not set, HOME is an absolute path and the file exists.
TEnvironmentList ElevatedWindowEnvironment() {
  TEnvironmentList list;
  auto take = [&list](const char* AName) {
    const char* value = std::getenv(AName);
    if (value != nullptr && *value != 0) list.emplace_back(AName, value);
  };
  take("DISPLAY");
  if (const char* authority = std::getenv("XAUTHORITY"); authority != nullptr && *authority != 0) {
    list.emplace_back("XAUTHORITY", authority);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    const std::string file = std::string(home) + "/.Xauthority";
    if (::access(file.c_str(), F_OK) == 0) list.emplace_back("XAUTHORITY", file);
  }
  for (const char* name : {"LANG", "LC_ALL", "XDG_SESSION_ID", "QT_QPA_PLATFORM"}) take(name);
  return list;
}

// Uses WNOHANG, so the destructor never waits for a child that is still running.
TElevatedRelaunch::~TElevatedRelaunch() {
  // A child that became the program lives on by itself; one that has ended is reaped.
  if (FPid > 0) ::waitpid(FPid, nullptr, WNOHANG);
}

bool TElevatedRelaunch::Start(const std::vector<std::string>& AArgv, std::string& AError) {
  // A second Start while a child is waiting is refused, so FPid is never overwritten while a child
  // still needs reaping.
  if (FState == erWaiting || AArgv.empty()) {
    AError = AArgv.empty() ? "nothing to start" : "a relaunch is already waiting";
    return false;
  }
  std::vector<char*> argv;
  // The pointers point into AArgv's strings and only need to last for the posix_spawnp call below.
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child starts with no blocked signals and default handlers for the stop signals, whatever
  // this process set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  // These signals go back to their default handling in the child, and the empty mask unblocks
  // every signal there.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&stops, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and hands this process's whole environment to pkexec. A
  // non-zero rc is the error number itself, not errno.
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // Cleared on every attempt, so an earlier failure's code does not carry over.
  FExitCode = -1;
  if (rc != 0) {
    AError = "Could not start " + AArgv[0] + ": " + std::strerror(rc);
    FState = erFailed;
    return false;
  }
  FPid = pid;
  FState = erWaiting;
  return true;
}

TElevatedRelaunch::TState TElevatedRelaunch::Poll() {
  if (FState != erWaiting) return FState;
  int status = 0;
  // WNOHANG makes this a quick look. ECHILD means the child is no longer ours to reap, and it is
  // treated as ended with no known code.
  const pid_t gone = ::waitpid(FPid, &status, WNOHANG);
  if (gone == FPid || (gone < 0 && errno == ECHILD)) {
    // posix_spawn returns only once the prompt program runs: an exit means it never got past it.
    FExitCode = gone == FPid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FPid = -1;
    FState = erFailed;
    return FState;
  }
  // Once pkexec is granted permission, its process becomes env and then the program, so its name
  // under /proc shows how far it got. If the file cannot be read, or the name is still pkexec or
  // env, the state stays erWaiting.
  std::ifstream comm("/proc/" + std::to_string(FPid) + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty() && name != "pkexec" && name != "env") FState = erStarted;
  return FState;
}

// Unlike Poll, this waits for the child to end after SIGTERM, so it can block briefly.
void TElevatedRelaunch::Abandon() {
  if (FState != erWaiting) return;
  ::kill(FPid, SIGTERM);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
  FState = erFailed;
}

// Checks the child every 50 ms until it starts, ends or the deadline passes. A timeout ends the
// prompt through Abandon.
bool RelaunchElevatedAndWait(const std::vector<std::string>& AArgv, int ATimeoutMs, std::string& AError) {
  TElevatedRelaunch relaunch;
  if (!relaunch.Start(AArgv, AError)) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (relaunch.Poll() == TElevatedRelaunch::erWaiting) {
    if (std::chrono::steady_clock::now() >= until) {
      relaunch.Abandon();
      AError = "no answer from the permission prompt";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (relaunch.State() == TElevatedRelaunch::erStarted) return true;
  // Reached when the child ended before becoming the program. The code is 126 or 127 from pkexec,
  // or -1 when unknown.
  AError = "the permission prompt ended with code " + std::to_string(relaunch.ExitCode());
  return false;
}

// Only the program path is quoted, and the switch goes in as given. For /opt/my app and --x the
// result is sudo '/opt/my app' --x.
std::string RootCommandText(const std::string& AProgram, const std::string& ASwitch) {
  return "sudo " + ShellWord(AProgram) + " " + ASwitch;
}

}  // namespace kelvo
