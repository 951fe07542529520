#pragma once
// The GUI process's use of its session's desktop broker: the desktop probe asks logind whether a
// login or lock screen is in front, the capturer takes its pictures from the broker then, and
// the input injector hands events to the broker while it is switched on.
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/TickClock.h"
#include "client/broker/BrokerClient.h"
#include "client/media/capture/DesktopState.h"
#include "platform/LoginSessions.h"

namespace kelvo {

// Not the normal desktop while a login or lock screen is the seat's active session and hides the
// GUI's own session (AOwnSession, from XDG_SESSION_ID), which is then no longer active. A GUI of
// no known session, or of one no seat hides (a remote session is always active), always has its
// own desktop in front. The answer is kept for a quarter of a second: the capture tick asks far
// more often than that.
class TLogindDesktopProbe : public IDesktopProbe {
 public:
  TLogindDesktopProbe(std::shared_ptr<ILoginSessions> ASessions, std::string AOwnSession,
                      const ITickClock& AClock = RealTickClock());
  bool IsNormalDesktop() override;

 private:
  std::shared_ptr<ILoginSessions> FSessions;
  std::string FOwnSession;
  const ITickClock& FClock;
  std::mutex FLock;
  bool FNormal = true;
  bool FKnown = false;
  std::uint64_t FAt = 0;
};

// The process's broker client: the socket of the session in XDG_SESSION_ID under the run
// folder, the log in $XDG_STATE_HOME/kelvo/KelvoBroker.log.
TBrokerClient& ProcessBrokerClient();

// The broker as the capturer's picture source while the secure desktop shows.
std::shared_ptr<ISecureDesktopSource> BrokerPictureSource();

// Installs the logind probe and an input injector for $DISPLAY that hands events to the broker.
void InstallBrokerHandOver();

}  // namespace kelvo
