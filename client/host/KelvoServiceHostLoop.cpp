/*
 * Carries out each service-loop turn. ConsoleSession picks the session to serve, Turn checks the
 * program file, and KeepBroker and KeepWindow then act only through the caller's
 * TServiceLoopActions. State kept between turns: the broker's pid and session, the last user
 * session, the next allowed window launch tick, and the failure lines already logged, so a
 * repeating failure does not flood the log.
 */
#include "client/host/KelvoServiceHostLoop.h"

namespace kelvo {
namespace {

bool IsUserClass(const std::string& AClass) { return AClass == "user"; }
bool IsGreeterClass(const std::string& AClass) { return AClass == "greeter" || AClass == "lock-screen"; }

}  // namespace

// The first window launch can happen no earlier than KFirstTrayLaunchMs (5 s) after construction.
TServiceLoopCore::TServiceLoopCore(const ITickClock& AClock, ILoginSessions& ASessions,
                                   TServiceLoopActions AActions)
    : FClock(AClock),
      FSessions(ASessions),
      FActions(std::move(AActions)),
      FNextTrayTick(AClock.TickMs() + KFirstTrayLaunchMs) {}

// Example: user session "3" is active, so it is remembered and returned. If a greeter then becomes
// active while "3" still exists and is not closing, "3" is still returned. Once "3" is gone or
// closing, it is forgotten and the greeter is returned.
std::optional<TLoginSession> TServiceLoopCore::ConsoleSession() {
  std::optional<TLoginSession> active = FSessions.ActiveSession();
  if (!active) return std::nullopt;
  if (IsUserClass(active->Class)) {
    FLastUserSession = active->Id;
    return active;
  }
  // A greeter or lock screen in front of a user's session leaves that session the console
  // session, so its broker and window stay.
  if (IsGreeterClass(active->Class) && !FLastUserSession.empty()) {
    std::optional<TLoginSession> last = FSessions.Session(FLastUserSession);
    if (last && last->State != "closing") return last;
    FLastUserSession.clear();
  }
  return active;
}

// While the program is unsafe, KeepBroker gets null. It then only forgets a dead broker. A running
// broker is neither ended nor replaced, and no window is launched.
bool TServiceLoopCore::Turn() {
  const std::optional<TLoginSession> console = ConsoleSession();
  std::string why;
  // A null ProgramSafe counts as safe.
  const bool safe = !FActions.ProgramSafe || FActions.ProgramSafe(&why);
  if (!safe) {
    // Logged once per unsafe stretch; the flag resets as soon as a turn finds the file safe again.
    if (!FUnsafeLogged) FActions.Log("Program file is not safe to run as root, staying idle: " + why);
    FUnsafeLogged = true;
  } else {
    FUnsafeLogged = false;
  }
  KeepBroker(safe && console ? &*console : nullptr);
  if (safe && console) KeepWindow(*console);
  // A null UpdaterStep never ends the loop.
  return !(FActions.UpdaterStep && FActions.UpdaterStep());
}

void TServiceLoopCore::KeepBroker(const TLoginSession* AConsole) {
  // A broker that died is forgotten so that it is relaunched in this same turn.
  if (FBrokerPid > 0 && !FActions.BrokerAlive(FBrokerPid)) FBrokerPid = 0;
  if (FBrokerPid > 0 && AConsole && AConsole->Id != FBrokerSession) {
    FActions.TerminateBroker(FBrokerPid);
    FBrokerPid = 0;
    FActions.Log("Console session changed to " + AConsole->Id + "; relaunching agent");
  }
  if (FBrokerPid > 0 || !AConsole || !FActions.LaunchBroker) return;
  TLaunchResult r = FActions.LaunchBroker(*AConsole);
  if (r.Kind == TLaunchResult::lkStarted) {
    FBrokerPid = r.Pid;
    FBrokerSession = AConsole->Id;
    FActions.Log("Launched agent (pid " + std::to_string(r.Pid) + ") in session " + AConsole->Id);
  } else {
    FActions.Log("Launching agent in session " + AConsole->Id + " failed: " + r.Error);
  }
}

void TServiceLoopCore::KeepWindow(const TLoginSession& AConsole) {
  if (!IsUserClass(AConsole.Class)) return;  // nobody signed in
  if (FClock.TickMs() < FNextTrayTick || !FActions.ServiceMode()) return;
  // A window that may be running (or cannot be told apart from one) is left alone.
  if (FActions.WindowState(AConsole) != TMarkerState::msFree) return;
  TLaunchResult r = FActions.LaunchWindow(AConsole);
  // The spacing starts after every attempt, failed or not, so attempts are at least 15 s apart.
  FNextTrayTick = FClock.TickMs() + KTrayLaunchSpacingMs;
  const std::string session = AConsole.Id;
  if (r.Kind == TLaunchResult::lkStarted) {
    // Clearing lets a later no-environment failure with the same text be logged again.
    FLoggedOnce.clear();
    FActions.Log("Service mode: started Kelvo Out (pid " + std::to_string(r.Pid) + ") for the user in session " +
                 session);
    return;
  }
  const std::string line = "Starting Kelvo Out for the user in session " + session + " failed: " + r.Error;
  // Only lkNoEnvironment lines are deduplicated; lkFailed is logged on each attempt.
  if (r.Kind == TLaunchResult::lkNoEnvironment) {
    if (line == FLoggedOnce) return;
    FLoggedOnce = line;
  }
  FActions.Log(line);
}

void TServiceLoopCore::Leave() {
  if (FBrokerPid > 0 && FActions.BrokerAlive(FBrokerPid)) FActions.TerminateBroker(FBrokerPid);
  FBrokerPid = 0;
}

}  // namespace kelvo
