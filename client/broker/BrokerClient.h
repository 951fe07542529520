#pragma once
// The GUI's side of the desktop broker: one connection per process, opened on demand and kept
// while a session wants the broker, behind one lock that serialises whole exchanges. Failures
// go to the broker log, at most one line every 10 s.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/Bytes.h"
#include "base/LogFile.h"
#include "base/TickClock.h"
#include "client/broker/BrokerProtocol.h"
#include "client/media/capture/KelvoCapture.h"
#include "client/media/input/InputInjector.h"
#include "platform/LocalSocket.h"

namespace kelvo {

inline constexpr int KBrokerConnectTimeoutMs = 1000;

struct TBrokerClientSetup {
  std::string SocketPath;  // this session's broker socket
  std::string LogPath;     // KelvoBroker.log
  const ITickClock* Clock = &RealTickClock();
  int ConnectTimeoutMs = KBrokerConnectTimeoutMs;
  int ExchangeTimeoutMs = 5000;
};

class TBrokerClient {
 public:
  explicit TBrokerClient(TBrokerClientSetup ASetup);

  // One exchange: false when the payload is too long, the broker cannot be reached, any read or
  // write fails (the connection is then closed) or the broker answers with a failure.
  bool BrokerRequest(std::uint8_t AKind, TByteView APayload, TBytes& AReply);
  void BrokerClose();
  // A session that may use the broker starts (true) or ends (false).
  void BrokerSessionActive(bool AOn);
  // Switches the broker on again for a session that wants it, after the connection was lost.
  void BrokerReenable();
  // True when the broker is switched on for us or answers a ping; a ping alone does not keep
  // the connection.
  bool BrokerPing();

  // A picture of the display the seat shows, through the broker; false when none was had.
  bool CaptureThroughBroker(bool AFull, const TRect& AArea, TBytes& AUpdate);
  // An input event through the broker while it is switched on.
  IInputBroker::TResult DeliverInput(const TInputEvent& AEvent, const TRect& AArea);

  bool Allowed() const;
  bool Wanted() const;

 private:
  bool Connect();
  bool Request(std::uint8_t AKind, TByteView APayload, TBytes& AReply);
  void Close();
  void Reenable();
  void Log(const std::string& AText);

  TBrokerClientSetup FSetup;
  TLogFile FLog;
  mutable std::mutex FLock;  // the broker lock
  TLocalSocket FSocket;
  bool FWanted = false;
  bool FAllowed = false;
  bool FFullDue = false;  // a complete picture was asked for and has not come yet
  int FSessions = 0;
  std::uint64_t FLastLog = 0;
  bool FHasLog = false;
};

// Adapters for the capturer and the input injector.
class TBrokerSecureSource : public ISecureDesktopSource {
 public:
  explicit TBrokerSecureSource(TBrokerClient& AClient) : FClient(AClient) {}
  bool RequestUpdate(bool AFull, const TRect& AArea, TBytes& AUpdate) override {
    return FClient.CaptureThroughBroker(AFull, AArea, AUpdate);
  }

 private:
  TBrokerClient& FClient;
};

// Only a login or lock screen in front needs the broker: input for the user's own desktop is
// injected by the GUI itself (the broker leaves a display of the user to the user's programs,
// so handing it such an event would fail and cost a new connection for every event).
class TBrokerInputHandOver : public IInputBroker {
 public:
  explicit TBrokerInputHandOver(TBrokerClient& AClient) : FClient(AClient) {}
  TResult Deliver(const TInputEvent& AEvent, const TRect& AArea) override {
    if (IsNormalDesktop()) return brNotUsed;
    return FClient.DeliverInput(AEvent, AArea);
  }

 private:
  TBrokerClient& FClient;
};

}  // namespace kelvo
