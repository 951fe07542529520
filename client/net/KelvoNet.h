#pragma once
// TKelvoClient: the client's link to the relay (registration, IDs, relay test, TCP fallback
// choice) and to one partner PC (introduction, hole punching, peer channel, session data).
// This is the protocol core: it owns no socket, thread or clock. The owner feeds it received
// datagrams (QueueDatagram, from any thread), name-resolution results and calls Poll on its
// loop thread; the core sends through IKelvoNetHost and runs its 1 s, 200 ms, 5 s and 5 ms
// steps when Poll finds them due.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "base/TextForms.h"
#include "client/net/KelvoNetHost.h"
#include "protocol/RelayCommands.h"

namespace kelvo {

class TEcdhKey;
class TSecureChannel;

enum TKelvoState { rsOffline, rsRegistered, rsPunching, rsConnected };

struct TKelvoAddr {
  std::string IP;
  std::uint16_t Port = 0;
  bool operator==(const TKelvoAddr&) const = default;
};

struct TRxPacket {
  TBytes Data;
  std::string IP;
  std::uint16_t Port = 0;
};

class TKelvoClient;
using TKelvoNotifyEvent = std::function<void(TKelvoClient& Sender)>;
using TKelvoTextEvent = std::function<void(TKelvoClient& Sender, const std::string& AText)>;
using TKelvoDataEvent = std::function<void(TKelvoClient& Sender, TByteView AData)>;
using TKelvoTestEvent =
    std::function<void(TKelvoClient& Sender, bool AOK, int ARoundTripMs, const std::string& AInfo)>;
using TKelvoResultEvent =
    std::function<void(TKelvoClient& Sender, bool AOK, const std::string& AText)>;

// Process-wide values shared with the main window.
std::string TcpPortList();                    // "8443,443,80" until set
void SetTcpPortList(const std::string& AText);
bool TcpPortsChanged();                       // the relay announced a different list
void ClearTcpPortsChanged();
std::string LastLinkText();                   // one line about the last link or failed attempt
void SetLastLinkText(const std::string& AText);

// Joined with ","; "0" for none.
std::string PortListText(const std::vector<std::uint16_t>& APorts);

class TKelvoClient {
 public:
  TKelvoClient(IKelvoNetHost& AHost, const std::string& ARelayHost, std::uint16_t ARelayPort,
               const std::string& ARelayKeyHex);
  ~TKelvoClient();
  TKelvoClient(const TKelvoClient&) = delete;
  TKelvoClient& operator=(const TKelvoClient&) = delete;

  // Control (loop thread only).
  void Start();
  void ConnectTo(const std::string& AID);
  void TestRelay();
  void PinID(const std::string& AID, const std::string& ASecretHex);
  void UnpinID();
  void SendText(const std::string& AText);
  // Session data: the first byte is the packet kind and must be 0x80 or above. False when
  // nothing was sent (not connected, empty, a control-text kind, or too large for the path).
  bool SendData(TByteView AData);
  void Disconnect();
  bool SendBookCommand(const std::string& AText);
  // The first half of destruction: ends a session with BYE and says BYE to the relay. Returns
  // true when a TCP link is up (the owner lets it write for a moment, then stops it).
  bool Close();

  // Feeding (QueueDatagram from any thread; the rest on the loop thread).
  void QueueDatagram(TRxPacket APacket);
  void ResolveDone(const std::string& AHost, const std::string& AIP, const std::string& AError);
  // Drains the receive queue and runs every step that is due.
  void Poll();
  // The earliest time at which Poll has a step to run (the receive drain excluded).
  std::uint64_t NextDueMs() const;

  // Read-only properties.
  const std::string& MyID() const { return FMyID; }
  const std::string& RelayHost() const { return FRelayHost; }
  TKelvoState State() const { return FState; }
  std::string PeerAddress() const;
  const std::string& PartnerID() const { return FPartnerID; }
  const std::string& PartnerName() const { return FPartnerName; }
  bool Unattended() const { return FUnattended; }
  void SetUnattended(bool AValue) { FUnattended = AValue; }
  int IDSecondsLeft();
  bool IDPinned() const { return FIDPinned; }
  const std::string& CheckNumber() const { return FCheckNumber; }
  bool RelaySecure() const { return FRelay != nullptr; }
  bool RelayBlocked() const { return FRelayBlocked; }
  std::string RelayFingerprint() const;
  std::string Transport() const;
  const std::string& RelayIP() const { return FRelayIP; }
  std::uint16_t RelayPort() const { return FRelayPort; }
  bool ViaRelay() const { return FPeerViaRelay; }
  // The peer link's two session public keys (64 bytes each) and the partner's public address
  // from the introduction; the session binds the unattended-access proof to the keys.
  TBytes SessionPublicKey() const;
  const TBytes& PartnerSessionKey() const { return FPartnerKey; }
  const TKelvoAddr& PartnerPublicAddress() const { return FPartnerPublic; }
  const std::vector<std::uint16_t>& TcpPorts() const { return FTcpPorts; }

  // Events, all fired on the loop thread.
  TKelvoNotifyEvent OnID;
  TKelvoNotifyEvent OnConnected;
  TKelvoNotifyEvent OnDisconnected;
  TKelvoTextEvent OnFailed;
  TKelvoTextEvent OnMessage;
  TKelvoTextEvent OnLog;
  TKelvoDataEvent OnData;
  TKelvoTextEvent OnRelayKeyPinned;
  TKelvoTestEvent OnRelayTest;
  TKelvoTextEvent OnRelayStatus;
  TKelvoResultEvent OnPin;
  TKelvoTextEvent OnBook;
  TKelvoTextEvent OnRegister;
  TKelvoTextEvent OnBrand;

  // Largest datagram the relay takes in relayed form; session data must fit it on that path.
  static constexpr std::size_t KMaxRelayBound = 4096;

 private:
  // Steps.
  void Tick();
  void PunchTick();
  void PingTick();
  void RxTick();

  // Relay side.
  void Dispatch(const TRxPacket& APacket);
  void HandleRelayPacket(TByteView AData);
  void HandleHandshakeReply(TByteView AData);
  void HandleRelayText(const std::string& AText);
  void HandleID(const std::vector<std::string>& AWords);
  void HandlePinError(const std::string& AText, const std::vector<std::string>& AWords);
  void SendDatagram(const std::string& AIP, std::uint16_t APort, TByteView AData);
  void SendRelayText(const std::string& AText);
  void SendHandshake();
  void SendHello();
  void SendPin();
  void DropRelay(const std::string& AReason);
  bool Resolve();
  void StartTcp();
  void NextTcpPort();
  void StopTcp();
  void NewSessionKey();
  void FinishTest(bool AOK, const std::string& AText);

  // Peer side.
  void HandlePeer(const std::vector<std::string>& AWords);
  void HandlePartnerGone();
  void HandlePeerPacket(TByteView AData, const TKelvoAddr& ASource);
  void PeerPathFound(const TKelvoAddr& ASource);
  void SendPeerText(const TKelvoAddr& AAddr, const std::string& AText);
  void SendPeerPacket(const TKelvoAddr& AAddr, TByteView AData);
  void ResetSession(bool ASendBye);
  void LoseSession(const std::string& AText);
  void FailConnect(const std::string& AText);
  void EndPeerChannel();

  void Log(const std::string& AText);
  void Status(const std::string& AText);
  std::uint64_t Now() { return FHost.NowMs(); }

  IKelvoNetHost& FHost;

  // Steps and their due times (0 = disabled).
  std::uint64_t FTimerDue = 0;
  std::uint64_t FPunchDue = 0;
  std::uint64_t FPingDue = 0;

  std::vector<TRxPacket> FRxQueue;
  std::mutex FRxLock;

  std::string FRelayHost;
  std::string FRelayIP;
  std::uint16_t FRelayPort;
  std::uint64_t FLastResolve = 0;
  bool FResolveTried = false;
  bool FResolvePending = false;
  bool FOpenLogged = false;
  TBytes FRelayKey;
  bool FRelayBlocked = false;
  std::unique_ptr<TEcdhKey> FRelayEcdh;
  TBytes FRelayRandom;
  std::unique_ptr<TSecureChannel> FRelay;
  std::uint64_t FLastHandshake = 0;
  std::uint64_t FLastHello = 0;
  std::uint64_t FLastRelayRx = 0;
  std::string FTestToken;
  std::uint64_t FTestStart = 0;
  bool FUnattended = false;
  std::string FLocalIP = "0.0.0.0";
  std::string FMyID = "0";
  std::uint64_t FIDExpires = 0;
  bool FIDPinned = false;
  std::string FPinID;
  std::string FPinSecret;
  TKelvoState FState = rsOffline;
  std::vector<std::uint16_t> FTcpPorts;
  std::size_t FTcpIndex = 0;
  bool FTcpNext = false;
  std::uint16_t FTcpPort = 0;
  bool FTcp = false;  // a TCP link exists (started and not yet stopped)
  std::uint64_t FTcpTried = 0;
  bool FTcpEverTried = false;
  int FUdpTries = 0;
  int FTcpTries = 0;

  // Peer side.
  bool FInitiator = false;
  std::unique_ptr<TEcdhKey> FPeerKey;
  std::unique_ptr<TSecureChannel> FPeerChannel;
  std::string FPartnerID;
  std::string FPartnerName;
  std::string FCheckNumber;
  TBytes FPartnerKey;
  TKelvoAddr FPartnerPublic;
  std::vector<TKelvoAddr> FCandidates;
  int FPunchTries = 0;
  TKelvoAddr FPeer;
  bool FPeerViaRelay = false;
  char FPartnerRelay = '-';
  bool FRelayPunch = false;
  std::uint64_t FLastPeerRx = 0;
  // Partner keys already used with the current session key: a second link with one of them
  // would rebuild the same channel keys with counters from the start.
  std::vector<TBytes> FUsedPartnerKeys;
};

}  // namespace kelvo
