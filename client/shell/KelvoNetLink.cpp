/*
 * Adapts the socket driver's relay client to the window's link interface. The constructor routes
 * every client event to the link's own callbacks. Start begins the driver and a 5 ms Qt timer that
 * steps it, and the commands and queries pass straight to the driver's client. The one piece of
 * state of its own holds back the connected event until the check number exists, so the window
 * gets OnConnected once, with the number already known. Close stops the timer before the driver
 * and runs at most once, also from the destructor.
 */
#include <QObject>
#include <QTimer>

#include "client/net/KelvoNetDriver.h"
#include "client/shell/KelvoLink.h"

namespace kelvo {
namespace {

class TKelvoNetLink final : public IKelvoLink {
 public:
  TKelvoNetLink(const std::string& AHost, std::uint16_t APort, const std::string& AKeyHex)
      : FDriver(AHost, APort, AKeyHex) {
    TKelvoClient& c = FDriver.Client();
    c.OnID = [this](TKelvoClient&) { Fire(OnID); };
    // The window learns of a link once its check number is known: the number is derived on a
    // worker after the link is up, and the card, the consent question and the session caption
    // all show it.
    c.OnConnected = [this](TKelvoClient& AClient) {
      // When the number is already known at link time the event fires at once; otherwise the flag
      // waits for OnCheckNumber.
      FConnectedPending = AClient.CheckNumber().empty();
      if (!FConnectedPending) Fire(OnConnected);
    };
    c.OnCheckNumber = [this](TKelvoClient&, const std::string&) {
      // A check number that arrives with no link waiting, or a second one, fires nothing.
      if (!FConnectedPending) return;
      FConnectedPending = false;
      Fire(OnConnected);
    };
    c.OnDisconnected = [this](TKelvoClient&) {
      // Cleared so that a check number arriving after the link dropped cannot report a connection.
      FConnectedPending = false;
      Fire(OnDisconnected);
    };
    c.OnFailed = [this](TKelvoClient&, const std::string& T) { Fire(OnFailed, T); };
    c.OnMessage = [this](TKelvoClient&, const std::string& T) { Fire(OnMessage, T); };
    c.OnLog = [this](TKelvoClient&, const std::string& T) { Fire(OnLog, T); };
    c.OnRelayKeyPinned = [this](TKelvoClient&, const std::string& T) { Fire(OnRelayKeyPinned, T); };
    c.OnRelayStatus = [this](TKelvoClient&, const std::string& T) { Fire(OnRelayStatus, T); };
    c.OnBrand = [this](TKelvoClient&, const std::string& T) { Fire(OnBrand, T); };
    c.OnPin = [this](TKelvoClient&, bool AOk, const std::string& T) {
      if (OnPin) OnPin(AOk, T);
    };
    // Each tick steps the driver with 0; the timer only runs between Start and Close.
    QObject::connect(&FTimer, &QTimer::timeout, [this] { FDriver.Step(0); });
  }
  ~TKelvoNetLink() override { Close(); }

  void Start() override {
    FDriver.Start();
    FTimer.start(5);
  }
  void ConnectTo(const std::string& AID) override { FDriver.Client().ConnectTo(AID); }
  void Disconnect() override { FDriver.Client().Disconnect(); }
  void PinID(const std::string& AID, const std::string& ASecret) override { FDriver.Client().PinID(AID, ASecret); }
  void UnpinID() override { FDriver.Client().UnpinID(); }
  void SendText(const std::string& AText) override { FDriver.Client().SendText(AText); }
  bool SendRelayCommand(const std::string& AText) override { return FDriver.Client().SendBookCommand(AText); }
  void SetUnattended(bool AOn) override { FDriver.Client().SetUnattended(AOn); }
  TKelvoClient* Client() override { return &FDriver.Client(); }
  void Close() override {
    // Keeps the destructor from stopping the driver a second time after an explicit Close.
    if (FClosed) return;
    FClosed = true;
    FTimer.stop();
    FDriver.Stop();
  }
  std::string MyID() const override { return Client().MyID(); }
  TKelvoState State() const override { return Client().State(); }
  std::string PartnerID() const override { return Client().PartnerID(); }
  std::string PartnerName() const override { return Client().PartnerName(); }
  std::string CheckNumber() const override { return Client().CheckNumber(); }
  bool ViaRelay() const override { return Client().ViaRelay(); }
  bool IDPinned() const override { return Client().IDPinned(); }
  int IDSecondsLeft() override { return FDriver.Client().IDSecondsLeft(); }
  bool RelaySecure() const override { return Client().RelaySecure(); }
  bool RelayBlocked() const override { return Client().RelayBlocked(); }
  // Reports the ports once per change: the flag is cleared before the list is read.
  bool TakeNewTcpPorts(std::string& APorts) override {
    if (!TcpPortsChanged()) return false;
    ClearTcpPortsChanged();
    APorts = TcpPortList();
    return true;
  }

 private:
  // Const overload used by the queries: casts away const to reach the driver's client and returns
  // it as a const reference.
  const TKelvoClient& Client() const { return const_cast<TKelvoNetDriver&>(FDriver).Client(); }
  void Fire(const std::function<void()>& AEvent) {
    if (AEvent) AEvent();
  }
  void Fire(const std::function<void(const std::string&)>& AEvent, const std::string& AText) {
    if (AEvent) AEvent(AText);
  }
  TKelvoNetDriver FDriver;
  QTimer FTimer;
  bool FClosed = false;
  bool FConnectedPending = false;  // linked, check number still being derived
};

}  // namespace

std::unique_ptr<IKelvoLink> CreateNetLink(const std::string& AHost, std::uint16_t APort, const std::string& AKeyHex) {
  return std::make_unique<TKelvoNetLink>(AHost, APort, AKeyHex);
}

}  // namespace kelvo
