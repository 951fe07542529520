#include "client/broker/DesktopBrokerAgent.h"

#include <exception>

namespace kelvo {

bool IsGreeterSession(const TLoginSession& ASession) {
  return ASession.Class == "greeter" || ASession.Class == "lock-screen";
}

std::optional<std::string> ConsoleChange(const std::string& AOwnId, const std::optional<TLoginSession>& AOwn,
                                         const std::optional<TLoginSession>& AActive) {
  const std::string now = AActive ? AActive->Id : "-1";
  if (!AOwn || AOwn->State == "closing") return now;
  if (!AActive || AActive->Id == AOwnId || IsGreeterSession(*AActive)) return std::nullopt;
  return now;
}

bool IsUsableSessionId(const std::string& AId) {
  if (AId.empty() || AId.size() > 64) return false;
  for (char c : AId)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

int RunAgentLoop(const std::string& ASessionId, const ITickClock& AClock, const TAgentActions& AActions) {
  if (!IsUsableSessionId(ASessionId)) {
    AActions.Log("Agent could not read its session id");
    return 1;
  }
  AActions.Log("Desktop broker started in session " + ASessionId);
  AActions.StartBrokerThread();
  std::string consoleNow = ASessionId;
  std::uint64_t nextThreadCheck = AClock.TickMs() + KAgentThreadCheckMs;
  try {
    while (AActions.Sleep(KAgentConsoleCheckMs)) {
      const std::optional<std::string> change =
          ConsoleChange(ASessionId, AActions.Session(ASessionId), AActions.ActiveSession());
      if (change) {
        consoleNow = *change;
        break;
      }
      if (AClock.TickMs() >= nextThreadCheck) {
        nextThreadCheck = AClock.TickMs() + KAgentThreadCheckMs;
        AActions.StartBrokerThread();
      }
    }
  } catch (const std::exception& e) {
    AActions.Log(std::string("Desktop broker error: ") + e.what());
  }
  AActions.StopBrokerThread();
  AActions.Log("Desktop broker in session " + ASessionId + " exiting (console now " + consoleNow + ")");
  return 0;
}

}  // namespace kelvo
