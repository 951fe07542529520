#pragma once
// Agent mode: the desktop broker process the service starts as root in the console session. It
// keeps a broker thread running and ends when another user's session takes the console.
#include <functional>
#include <optional>
#include <string>

#include "base/TickClock.h"
#include "platform/LoginSessions.h"

namespace kelvo {

inline constexpr int KAgentConsoleCheckMs = 1000;
inline constexpr int KAgentThreadCheckMs = 5000;

// True for the login screen and lock screens: while one of them is in front, the session behind
// it keeps the console.
bool IsGreeterSession(const TLoginSession& ASession);

// The console session id when it is no longer AOwnId, else none. A greeter or lock screen in
// front of the own session is no change; the own session ending is ("-1" while no session is
// active).
std::optional<std::string> ConsoleChange(const std::string& AOwnId, const std::optional<TLoginSession>& AOwn,
                                         const std::optional<TLoginSession>& AActive);

// A logind session id fit for a socket name: letters, digits, '_' and '-', 1 to 64 characters.
bool IsUsableSessionId(const std::string& AId);

struct TAgentActions {
  std::function<std::optional<TLoginSession>()> ActiveSession;
  std::function<std::optional<TLoginSession>(const std::string&)> Session;
  // Starts the broker thread, or starts it again when it has ended; nothing while it runs.
  std::function<void()> StartBrokerThread;
  std::function<void()> StopBrokerThread;
  std::function<void(const std::string&)> Log;
  // Waits AMs; false when the process was asked to end.
  std::function<bool(int AMs)> Sleep;
};

// Runs the agent for session ASessionId (empty: it could not be read) until the console changes,
// an error or a stop request; returns the exit code.
int RunAgentLoop(const std::string& ASessionId, const ITickClock& AClock, const TAgentActions& AActions);

}  // namespace kelvo
