#pragma once
// One turn of the service loop, every 2 s: keep a desktop broker in the console session, and
// in service mode a tray window for the signed-in user. Fed by a clock and the login sessions;
// what it starts and stops is supplied by the caller, so it runs on virtual time in tests.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/TickClock.h"
#include "platform/LoginSessions.h"
#include "platform/UserWindowProbe.h"

namespace kelvo {

inline constexpr std::uint64_t KServiceTurnMs = 2000;
inline constexpr std::uint64_t KFirstTrayLaunchMs = 5000;
inline constexpr std::uint64_t KTrayLaunchSpacingMs = 15000;

struct TLaunchResult {
  enum TKind { lkStarted, lkFailed, lkNoEnvironment } Kind = lkFailed;
  pid_t Pid = 0;
  std::string Error;
};

struct TServiceLoopActions {
  std::function<bool()> ServiceMode;
  // Whether the program file is still safe for root to run; the reason when not.
  std::function<bool(std::string* AWhy)> ProgramSafe;
  // Null while there is no broker to start.
  std::function<TLaunchResult(const TLoginSession&)> LaunchBroker;
  std::function<bool(pid_t)> BrokerAlive;
  std::function<void(pid_t)> TerminateBroker;
  std::function<TMarkerState(const TLoginSession&)> WindowState;
  std::function<TLaunchResult(const TLoginSession&)> LaunchWindow;
  // One step of the service-side updater; true when the service must leave to restart. May be null.
  std::function<bool()> UpdaterStep;
  std::function<void(const std::string&)> Log;
};

class TServiceLoopCore {
 public:
  TServiceLoopCore(const ITickClock& AClock, ILoginSessions& ASessions, TServiceLoopActions AActions);
  // One turn. False when the service must leave its loop (the updater asked for a restart).
  bool Turn();
  // Ends the broker, if one runs; called when the loop is left.
  void Leave();

  // The session the service serves now; none while no session is active.
  std::optional<TLoginSession> ConsoleSession();
  pid_t BrokerPid() const { return FBrokerPid; }

 private:
  void KeepBroker(const TLoginSession* AConsole);
  void KeepWindow(const TLoginSession& AConsole);

  const ITickClock& FClock;
  ILoginSessions& FSessions;
  TServiceLoopActions FActions;
  pid_t FBrokerPid = 0;
  std::string FBrokerSession;
  std::string FLastUserSession;
  std::uint64_t FNextTrayTick;
  std::string FLoggedOnce;  // the last "cannot launch" reason, logged once until it changes
  bool FUnsafeLogged = false;
};

}  // namespace kelvo
