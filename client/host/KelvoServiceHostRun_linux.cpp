/*
 * Linux side of the service process. RunServiceHost blocks SIGTERM and SIGINT, takes an exclusive
 * flock on a lock file under ARoots.Run, and wires the loop's actions to logind sessions,
 * LaunchAs, child reaping and marker probes. It then reports readiness to systemd and runs Turn,
 * waiting between turns with sigtimedwait. Whether the loop ends by signal or by exception,
 * STOPPING is reported and Leave ends the broker.
 */
#include "client/host/KelvoServiceHostRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "client/host/KelvoServiceHostLoop.h"
#include "client/host/KelvoStartup.h"
#include "platform/ProgramOwnership.h"
#include "platform/UserLaunch.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

// The lock lasts as long as the descriptor is open. A lock already held elsewhere gives Held()
// false; only failing to open the file throws.
class TServiceLock {
 public:
  explicit TServiceLock(const std::string& AFolder) {
    MakeFolders(AFolder, 0755);
    const std::string path = AFolder + "/" + KServiceName + ".lock";
    // O_NOFOLLOW refuses a symlink at the path. O_CLOEXEC closes the descriptor in any program the
    // service execs.
    FFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (FFd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    FHeld = flock(FFd, LOCK_EX | LOCK_NB) == 0;
  }
  ~TServiceLock() {
    if (FFd >= 0) close(FFd);
  }
  TServiceLock(const TServiceLock&) = delete;
  TServiceLock& operator=(const TServiceLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  int FFd = -1;
  bool FHeld = false;
};

TLaunchResult Failed(TLaunchResult::TKind AKind, std::string AError) {
  TLaunchResult r;
  r.Kind = AKind;
  r.Error = std::move(AError);
  return r;
}

TLaunchResult Launch(uid_t AUid, const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
                     const std::string& AWorkDir, bool ADetached) {
  TLaunchResult r;
  std::string error;
  if (!LaunchAs(AUid, AArgv, AEnv, AWorkDir, ADetached, &r.Pid, &error)) return Failed(TLaunchResult::lkFailed, error);
  r.Kind = TLaunchResult::lkStarted;
  return r;
}

// The broker runs as root on the session's display: root's own variables plus the session's
// display, authority and identity; nothing of the service's environment.
TLaunchResult LaunchBroker(const std::vector<std::string>& AArgv, const TLoginSession& ASession) {
  // Only variables starting with one of the six prefixes are copied from the session. The broker
  // starts in "/" as uid 0 and, unlike the window, not detached, so TerminateChild can reap it.
  TSessionEnvironment session = BuildSessionEnvironment(ASession, ASession.Uid);
  if (!session.Ok) return Failed(TLaunchResult::lkNoEnvironment, session.Error);
  std::vector<std::string> env{"HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh"};
  for (const std::string& v : session.Vars)
    for (const char* keep : {"PATH=", "DISPLAY=", "XAUTHORITY=", "XDG_SESSION_ID=", "XDG_SEAT=", "XDG_SESSION_TYPE="})
      if (v.rfind(keep, 0) == 0) env.push_back(v);
  return Launch(0, AArgv, env, "/", false);
}

// Sends SIGTERM, then polls up to 200 × 10 ms = 2 s. waitpid returns non-zero both when the child
// is reaped and on error, such as for a pid that is not our child. After the polling, SIGKILL and
// a blocking wait.
void TerminateChild(pid_t APid) {
  kill(APid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(APid, nullptr, WNOHANG) != 0) return;
    usleep(10000);
  }
  kill(APid, SIGKILL);
  waitpid(APid, nullptr, 0);
}

// A marker that is busy or unknown in the first folder is returned at once. An empty runtime
// folder skips straight to the /tmp probe.
TMarkerState WindowState(const TLoginSession& ASession) {
  // The GUI keeps its marker in its runtime folder: /run/user/<uid> normally, a private
  // folder under /tmp when it was started without one. Either one held means running.
  const std::string runtime = UserRuntimeFolder(ASession.Uid);
  TMarkerState state = runtime.empty() ? TMarkerState::msFree
                                       : ProbeUserMarker(runtime + "/kelvo", KGuiInstanceName, ASession.Uid);
  if (state != TMarkerState::msFree) return state;
  return ProbeUserMarker("/tmp/kelvo-runtime-" + std::to_string(ASession.Uid) + "/kelvo", KGuiInstanceName,
                         ASession.Uid);
}

TLaunchResult LaunchWindow(const std::string& AProgram, const TLoginSession& ASession) {
  TSessionEnvironment env = BuildSessionEnvironment(ASession, ASession.Uid);
  if (!env.Ok) return Failed(TLaunchResult::lkNoEnvironment, env.Error);
  const std::string folder = std::filesystem::path(AProgram).parent_path().string();
  // /tray with /servicemode makes RunKelvo exit at once if this user's GUI instance already
  // exists.
  return Launch(ASession.Uid, {AProgram, "/tray", "/servicemode"}, env.Vars, folder, true);
}

}  // namespace

int RunServiceHost(const TServiceRoots& ARoots, const std::string& AProgram,
                   const std::vector<std::string>& ABrokerArgv, TServiceLog& ALog) {
  // Blocking keeps these signals pending, so one arriving during a Turn ends the next sigtimedwait
  // at once instead of being lost or killing the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<TServiceLock> lock;
  try {
    lock = std::make_unique<TServiceLock>(ARoots.Run);
  } catch (const std::exception& e) {
    ALog.Write(std::string("Service lock failed: ") + e.what());
    return 1;
  }
  if (!lock->Held()) {
    ALog.Write("Service is already running");
    return 1;
  }
  std::unique_ptr<ILoginSessions> sessions = CreateLogindSessions();
  TServiceLoopActions actions;
  actions.ServiceMode = [&ARoots] { return ReadServiceMode(ARoots); };
  actions.ProgramSafe = [&AProgram](std::string* AWhy) { return IsOwnedByRootOnly(AProgram, AWhy); };
  // The lambda captures broker by reference. broker is a local that lives until return, after
  // core.Leave.
  std::vector<std::string> broker = ABrokerArgv;
  // An executable AgentStandIn replaces ABrokerArgv entirely.
  if (!ARoots.AgentStandIn.empty() && access(ARoots.AgentStandIn.c_str(), X_OK) == 0)
    broker = {ARoots.AgentStandIn, "/agent"};
  // With no broker argv, LaunchBroker stays null and KeepBroker never launches one.
  if (!broker.empty())
    actions.LaunchBroker = [&broker](const TLoginSession& ASession) { return LaunchBroker(broker, ASession); };
  actions.BrokerAlive = ChildRunning;
  actions.TerminateBroker = TerminateChild;
  actions.WindowState = WindowState;
  actions.LaunchWindow = [&AProgram](const TLoginSession& ASession) { return LaunchWindow(AProgram, ASession); };
  actions.Log = [&ALog](const std::string& AText) { ALog.Write(AText); };

  ALog.Write("Service started");
  // Readiness is sent only after the lock is held and the actions are wired.
  sd_notify(0, "READY=1");
  int exitCode = 0;
  TServiceLoopCore core(RealTickClock(), *sessions, actions);
  try {
    // UpdaterStep is never set here, so Turn keeps returning true; the loop ends only on a signal
    // or an exception.
    while (core.Turn()) {
      const timespec wait{static_cast<time_t>(KServiceTurnMs / 1000), 0};
      // On timeout sigtimedwait returns -1 and the loop turns again.
      int sig = sigtimedwait(&stop, nullptr, &wait);
      if (sig == SIGTERM || sig == SIGINT) break;
    }
  } catch (const std::exception& e) {
    ALog.Write(std::string("Service loop error: ") + e.what());
    exitCode = 1;  // a failure, so the service manager restarts the service
  } catch (...) {
    ALog.Write("Service loop error: unknown exception");
    exitCode = 1;
  }
  sd_notify(0, "STOPPING=1");
  ALog.Write("Service stopping");
  core.Leave();
  return exitCode;
}

}  // namespace kelvo
