#pragma once
// What the broker serves: the X display the seat shows now (the broker's own session, or a login
// or lock screen in front of it), captured and driven through a connection of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/TickClock.h"
#include "client/broker/BrokerDisplay.h"
#include "client/broker/BrokerProtocol.h"
#include "client/media/capture/KelvoCapture.h"
#include "client/media/input/InputInjector.h"
#include "platform/LoginSessions.h"

namespace kelvo {

struct TSeatDesktopSetup {
  std::string SessionId;        // the broker's own session
  std::shared_ptr<ILoginSessions> Sessions;
  std::string AuthorityFile;    // the broker's private authority file ($XAUTHORITY of the process)
  std::string XSocketFolder = "/tmp/.X11-unix";
  std::function<void(const std::string&)> Log;
  const ITickClock* Clock = &RealTickClock();
};

class TSeatDesktop : public IBrokerDesktop {
 public:
  explicit TSeatDesktop(TSeatDesktopSetup ASetup);
  bool Capture(bool AFull, const TRect& AArea, TBytes& AUpdate) override;
  bool Inject(const TInputEvent& AEvent, const TRect& AArea) override;

 private:
  // Follows the seat to the display it shows; false when that one cannot be served.
  bool Follow();
  bool Open(const TLoginSession& ASession, const TTrustedServer& AServer);
  void Refuse(const std::string& AWhy);

  TSeatDesktopSetup FSetup;
  std::string FDisplay;
  pid_t FServerPid = 0;
  std::uint64_t FCheckedAt = 0;
  std::unique_ptr<TScreenCapturer> FCapturer;
  std::shared_ptr<TInputInjector> FInjector;
  std::string FLastRefusal;
};

}  // namespace kelvo
