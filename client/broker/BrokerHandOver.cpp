#include "client/broker/BrokerHandOver.h"

#include <cstdlib>

#include "client/broker/DesktopBrokerAgent.h"
#include "client/broker/PrivilegedDesktopThread.h"
#include "client/media/input/KelvoInput.h"
#include "platform/ServiceRoots.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

constexpr std::uint64_t KProbeCacheMs = 250;

}  // namespace

TLogindDesktopProbe::TLogindDesktopProbe(std::shared_ptr<ILoginSessions> ASessions, std::string AOwnSession,
                                         const ITickClock& AClock)
    : FSessions(std::move(ASessions)), FOwnSession(std::move(AOwnSession)), FClock(AClock) {}

bool TLogindDesktopProbe::IsNormalDesktop() {
  std::lock_guard<std::mutex> lock(FLock);
  const std::uint64_t now = FClock.TickMs();
  if (FKnown && now - FAt < KProbeCacheMs) return FNormal;
  const std::optional<TLoginSession> active = FSessions->ActiveSession();
  bool hidden = active && IsGreeterSession(*active) && !FOwnSession.empty();
  if (hidden) {
    const std::optional<TLoginSession> own = FSessions->Session(FOwnSession);
    hidden = own && own->State != "active";
  }
  FNormal = !hidden;
  FKnown = true;
  FAt = now;
  return FNormal;
}

TBrokerClient& ProcessBrokerClient() {
  static TBrokerClient client([] {
    TBrokerClientSetup setup;
    const char* id = std::getenv("XDG_SESSION_ID");
    // Without a usable session id there is no broker to talk to: the name leads nowhere.
    setup.SocketPath = BrokerSocketPath(ServiceRoots().Run, id && IsUsableSessionId(id) ? id : "none");
    setup.LogPath = StateHome() + "/kelvo/KelvoBroker.log";
    return setup;
  }());
  return client;
}

std::shared_ptr<ISecureDesktopSource> BrokerPictureSource() {
  return std::make_shared<TBrokerSecureSource>(ProcessBrokerClient());
}

void InstallBrokerHandOver() {
  const char* id = std::getenv("XDG_SESSION_ID");
  SetDesktopProbe(
      std::make_shared<TLogindDesktopProbe>(CreateLogindSessions(), id && IsUsableSessionId(id) ? id : std::string()));
  SetInputInjector(std::make_shared<TInputInjector>(CreateX11InputDevice(),
                                                    std::make_shared<TBrokerInputHandOver>(ProcessBrokerClient())));
}

}  // namespace kelvo
