#pragma once
// What the main window needs of a relay client: its commands, its state and its events. The
// program uses TKelvoNetLink (the real TKelvoClient on sockets, driven by the Qt event loop);
// tests drive the window with a link of their own.
#include <functional>
#include <memory>
#include <string>

#include "client/net/KelvoNet.h"

namespace kelvo {

class IKelvoLink {
 public:
  virtual ~IKelvoLink() = default;
  // Throws std::exception when the client cannot start.
  virtual void Start() = 0;
  virtual void ConnectTo(const std::string& AID) = 0;
  virtual void Disconnect() = 0;
  virtual void PinID(const std::string& AID, const std::string& ASecretHex) = 0;
  virtual void UnpinID() = 0;
  virtual void SendText(const std::string& AText) = 0;
  virtual bool SendRelayCommand(const std::string& AText) = 0;
  virtual void SetUnattended(bool AOn) = 0;
  virtual void Close() = 0;

  virtual std::string MyID() const = 0;
  virtual TKelvoState State() const = 0;
  virtual std::string PartnerID() const = 0;
  virtual std::string PartnerName() const = 0;
  virtual std::string CheckNumber() const = 0;
  virtual bool ViaRelay() const = 0;
  virtual bool IDPinned() const = 0;
  virtual int IDSecondsLeft() = 0;
  virtual bool RelaySecure() const = 0;
  virtual bool RelayBlocked() const = 0;
  // The client learned a new list of TCP fallback ports (cleared by the call).
  virtual bool TakeNewTcpPorts(std::string& APorts) = 0;
  // The relay client under the link for a real session; null for links without one.
  virtual TKelvoClient* Client() { return nullptr; }

  std::function<void()> OnID, OnConnected, OnDisconnected;
  std::function<void(const std::string&)> OnFailed, OnMessage, OnLog, OnRelayKeyPinned, OnRelayStatus, OnNotice,
      OnBrand;
  std::function<void(bool AKept, const std::string&)> OnPin;
};

// The relay client on real sockets, stepped every 5 ms by a Qt timer.
std::unique_ptr<IKelvoLink> CreateNetLink(const std::string& AHost, std::uint16_t APort, const std::string& AKeyHex);

}  // namespace kelvo
