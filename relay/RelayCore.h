#pragma once
// TRelay, the relay's protocol core: the registry of client endpoints, the handshake, the
// sealed commands, IDs and pins, introductions, forwarding between partners, the sweep and the
// counters. It owns no socket, thread or clock: datagrams arrive with their sender and the
// current tick, and everything leaves through IRelayTransport or a TCP connection's queue.
// One re-entrant lock guards all of it; every public call takes it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Bytes.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"
#include "relay/RelayEventLog.h"
#include "relay/RelayTcpConn.h"

namespace kelvo {

// How the core sends UDP datagrams. The driver may batch them, as long as it keeps their order.
class IRelayTransport {
 public:
  virtual ~IRelayTransport() = default;
  virtual bool HasUdp() const = 0;
  virtual void SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) = 0;
};

struct TStats {
  std::int64_t Handshakes = 0, Registrations = 0, ConnectAttempts = 0, Matched = 0, UnknownIDs = 0,
               RateLimited = 0, BadPackets = 0, Tests = 0, Departures = 0, Timeouts = 0,
               IDsExpired = 0, IDsUsed = 0, PacketsIn = 0, PacketsOut = 0, BytesIn = 0, BytesOut = 0,
               FwdPackets = 0, FwdBytes = 0, FwdDropped = 0, SessionsFinished = 0;
  std::uint64_t SessionTimeMs = 0, LongestSessionMs = 0, OnlineTimeMs = 0;
  std::int32_t PeakOnline = 0;
  std::uint64_t LastPacket = 0;
};

struct TIpLimit {
  std::uint64_t WindowStart = 0;
  std::int32_t Handshakes = 0, WrongIDs = 0, BookUploads = 0, PairPuts = 0, PairGets = 0;
};

struct TClientRec {
  std::uint64_t Key = 0;  // endpoint key in the registry
  std::string Endpoint;
  std::string PublicIP;
  std::uint32_t PublicIPValue = 0;  // host byte order
  std::uint16_t PublicPort = 0;
  std::unique_ptr<TSecureChannel> Channel;
  std::string ID;
  std::uint64_t IDIssued = 0;
  bool Pinned = false;
  bool Registered = false;
  std::string LocalIP;
  std::uint16_t LocalPort = 0;
  std::string PeerKey;
  std::string Via;
  std::uint64_t FirstSeen = 0, LastSeen = 0, OnlineSince = 0;
  std::int32_t Handshakes = 0;
  std::int64_t DataPackets = 0;
  std::int32_t BadStreak = 0;
  std::int64_t BytesIn = 0, BytesOut = 0;
  std::string SessionPartner;
  char SessionRole = 0;
  std::uint64_t SessionStart = 0;
  std::int64_t SessionStartTime = 0;  // Unix seconds, 0 when none
  std::string HelperID;
  std::shared_ptr<TRelayTcpConn> Tcp;
  TClientRec* Partner = nullptr;
  std::int64_t FwdBytes = 0;
};

// A row of the client table, copied out under the lock.
struct TClientRow {
  std::string ID, Endpoint, Via, SessionPartner;
  bool Registered = false;
  char SessionRole = 0;
  std::uint64_t FirstSeen = 0, LastSeen = 0, OnlineSince = 0, SessionStart = 0;
};

// Everything the screen and the control socket need, copied out under the lock.
struct TRelaySnapshot {
  TStats Stats;
  std::size_t Online = 0, InSession = 0, Records = 0, UniqueIPs = 0;
  std::vector<TClientRow> Rows;  // oldest FirstSeen first
  std::vector<std::pair<std::string, int>> Vias;
};

// One client record as the control socket's status report shows it (RelayCoreStatus.cpp).
struct TStatusClient {
  std::string ID, Endpoint, LocalIP, SessionPartner;
  std::uint16_t LocalPort = 0;
  bool Registered = false, Pinned = false, Relayed = false;
  char SessionRole = 0;
  std::int32_t Handshakes = 0;
  std::int64_t DataPackets = 0;
  std::uint64_t FirstSeen = 0, LastSeen = 0, OnlineSince = 0, SessionStart = 0, IDIssued = 0;
};

struct TRelayStatus {
  TStats Stats;
  std::size_t Online = 0, InSession = 0, Records = 0, UniqueIPs = 0, FwdPairs = 0;
  std::vector<std::pair<std::string, int>> Vias;
  std::vector<TStatusClient> Clients;  // oldest FirstSeen first
};

class TRelay {
 public:
  static constexpr std::uint64_t KIdLifetimeMs = 600000;
  static constexpr std::uint64_t KClientTimeoutMs = 60000;
  static constexpr std::uint64_t KWindowMs = 60000;
  static constexpr std::uint64_t KWindowKeepMs = 120000;
  static constexpr int KHandshakesPerWindow = 30;
  static constexpr int KWrongIdsPerWindow = 5;

  struct TOptions {
    std::uint16_t UdpPort = 47800;
    std::vector<std::uint16_t> TcpListening;
    std::string PinFile;  // empty: pins are kept in memory only
  };

  TRelay(const TEcdsaKey& AKey, IRelayTransport& ATransport, TRelayEventLog& AEvents, TOptions AOptions,
         std::uint64_t AStartTick);
  ~TRelay();

  void SetTcpListening(std::vector<std::uint16_t> APorts);
  void LoadPins();

  // A UDP datagram from AIp:APort (host byte order). Size limits are checked here.
  void HandleUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData, std::uint64_t ANow);
  // One frame's payload from a TCP connection (the server has checked the frame length).
  void HandleTcp(const std::shared_ptr<TRelayTcpConn>& AConn, TByteView AData, std::uint64_t ANow);
  // A TCP connection is gone: its record, if it still owns one, is removed.
  void TcpClosed(const TRelayTcpConn& AConn, std::uint64_t ANow);
  // The once-a-second housekeeping: sweep, then ID expiry.
  void Tick(std::uint64_t ANow);

  TRelaySnapshot Snapshot(std::uint64_t ANow) const;
  TRelayStatus StatusSnapshot() const;
  TStats Stats() const;
  std::size_t OnlineCount() const;
  std::map<std::string, std::string> Pins() const;
  void Event(std::string_view AText) { FEvents.Event(AText); }

  // Hooks for the stores of later work; not set means nothing happens.
  std::function<void(const TClientRec&, std::uint64_t ASeconds)> OnSessionLogged;
  std::function<void(TClientRec&, std::uint64_t ASeconds, std::int64_t AStart, std::int64_t AEnd)> OnAskReport;
  // Wall clock in Unix seconds; replaceable in tests.
  std::function<std::int64_t()> WallClock;

 private:
  using TWords = std::vector<std::string_view>;

  void Advance(std::uint64_t ANow);
  void HandlePacket(std::uint64_t AKey, TByteView AData);
  void HandleHandshake(std::uint64_t AKey, TByteView AData);
  void HandleSealed(std::uint64_t AKey, TByteView AData);
  void HandleForward(std::uint64_t AKey, TByteView AData);
  void Dispatch(TClientRec& ARec, const TWords& AWords);
  void HandleHello(TClientRec& ARec, const TWords& AWords);
  void HandleConnect(TClientRec& ARec, const TWords& AWords);
  void HandleSession(TClientRec& ARec, const TWords& AWords);
  void HandlePin(TClientRec& ARec, const TWords& AWords);
  void HandleUnpin(TClientRec& ARec);
  void HandleUnservedStore(TClientRec& ARec, const TWords& AWords);

  void SendRaw(TByteView AData);
  bool SendToClient(TClientRec& ARec, TByteView AData, bool ADroppable);
  void SendText(TClientRec& ARec, const std::string& AText);
  void AssignID(TClientRec& ARec);
  void SendID(TClientRec& ARec);
  std::string NewID() const;
  std::string Describe(const TClientRec& ARec) const;
  TIpLimit& IpLimit(std::uint32_t AIp);
  void Unpair(TClientRec& ARec);
  void EndSession(TClientRec& ARec);
  void ClientGone(TClientRec& ARec, std::string_view AReason);
  void Sweep();
  void ExpireIDs();
  void SavePins();

  const TEcdsaKey& FKey;
  IRelayTransport& FTransport;
  TRelayEventLog& FEvents;
  TOptions FOptions;
  mutable std::recursive_mutex FLock;
  std::unordered_map<std::uint64_t, std::unique_ptr<TClientRec>> FClients;
  std::unordered_map<std::string, TClientRec*> FByID;
  std::map<std::string, std::string> FPinned;
  std::unordered_map<std::uint32_t, TIpLimit> FLimits;
  std::unordered_map<std::uint32_t, std::int64_t> FSeenIPs;
  TStats FStats;
  std::uint64_t FStartTick;
  std::uint64_t FNow = 0;
  // Sender of the packet under processing.
  std::shared_ptr<TRelayTcpConn> FCurTcp;
  std::uint32_t FCurIP = 0;
  std::uint16_t FCurPort = 0;
};

// Endpoint keys: UDP senders by address and port, TCP connections by their serial.
inline std::uint64_t UdpEndpointKey(std::uint32_t AIp, std::uint16_t APort) {
  return (static_cast<std::uint64_t>(AIp) << 16) | APort;
}
inline std::uint64_t TcpEndpointKey(std::uint64_t ASerial) { return (1ULL << 63) | ASerial; }

}  // namespace kelvo
