/*
 * Runs the broker process: it blocks SIGTERM and SIGINT so they can be waited for, looks up its
 * own login session from XDG_SESSION_ID, points XAUTHORITY at a per-session authority file and
 * hands the agent loop a set of actions. Those actions start and stop one
 * TPrivilegedDesktopThread, whose desktop is a TSeatDesktop with its own logind connection. The
 * agent loop's Sleep doubles as the stop check. When the loop returns, the authority file is
 * removed.
 */
#include "client/broker/DesktopBrokerRun.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/broker/DesktopBrokerAgent.h"
#include "client/broker/PrivilegedDesktopThread.h"
#include "client/broker/SeatDesktop.h"
#include "platform/LoginSessions.h"

namespace kelvo {
namespace {

// Waits AMs for a stop signal; false when one came.
bool SleepUnlessStopped(const sigset_t& AStop, int AMs) {
  // Splits milliseconds into seconds and nanoseconds, e.g. 2500 ms gives {2, 500000000}.
  const timespec wait{AMs / 1000, static_cast<long>(AMs % 1000) * 1000000};
  // sigtimedwait returns the signal number once a blocked stop signal is pending and -1 on
  // time-out or interruption, so any negative result means "keep going".
  return sigtimedwait(&AStop, nullptr, &wait) < 0;
}

}  // namespace

int RunDesktopBroker(const std::string& ARunFolder, const std::string& AProgram,
                     const std::function<void(const std::string&)>& ALog) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);  // before any thread, so every thread inherits it

  const char* env = std::getenv("XDG_SESSION_ID");
  std::string sessionId = env ? env : "";
  std::unique_ptr<ILoginSessions> sessions = CreateLogindSessions();
  std::optional<TLoginSession> own;
  if (IsUsableSessionId(sessionId)) own = sessions->Session(sessionId);
  // An unusable or unknown id leaves both `own` and `sessionId` empty, so XAUTHORITY is not set
  // and the authority file is not removed at the end.
  if (!own) sessionId.clear();

  // X clients of this process authenticate with the broker's own copy of the cookie of the
  // display it serves; set once, before any thread runs.
  const std::string authority = BrokerSocketPath(ARunFolder, sessionId) + ".auth";
  if (own) setenv("XAUTHORITY", authority.c_str(), 1);

  std::unique_ptr<TPrivilegedDesktopThread> thread;
  TAgentActions actions;
  // These lambdas capture `sessions`, `thread` and `stop` by reference; that holds because
  // RunAgentLoop returns before they go out of scope.
  actions.ActiveSession = [&] { return sessions->ActiveSession(); };
  actions.Session = [&](const std::string& AId) { return sessions->Session(AId); };
  actions.StartBrokerThread = [&] {
    // A running thread is kept; one that ended by itself is destroyed (and so joined) and replaced
    // by a fresh one.
    if (thread && thread->Running()) return;
    thread.reset();
    TBrokerThreadSetup setup;
    setup.SessionId = sessionId;
    setup.SessionUid = own->Uid;
    setup.SocketFolder = ARunFolder;
    setup.Program = AProgram;
    setup.Log = ALog;
    // Captured by value because the desktop is created later on the broker thread; each desktop
    // gets its own logind connection rather than sharing `sessions`.
    setup.CreateDesktop = [sessionId, authority, ALog] {
      TSeatDesktopSetup desk;
      desk.SessionId = sessionId;
      desk.AuthorityFile = authority;
      desk.Log = ALog;
      desk.Sessions = CreateLogindSessions();
      return std::unique_ptr<IBrokerDesktop>(std::make_unique<TSeatDesktop>(std::move(desk)));
    };
    thread = std::make_unique<TPrivilegedDesktopThread>(std::move(setup));
    thread->Start();
  };
  actions.StopBrokerThread = [&] {
    if (thread) thread->Stop();
    thread.reset();
  };
  actions.Log = ALog;
  actions.Sleep = [&stop](int AMs) { return SleepUnlessStopped(stop, AMs); };
  const int code = RunAgentLoop(sessionId, RealTickClock(), actions);
  // The authority file is written by TSeatDesktop; it is removed only when XAUTHORITY was pointed
  // at it.
  if (own) std::remove(authority.c_str());
  return code;
}

}  // namespace kelvo
