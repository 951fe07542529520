#pragma once
// TRelay, the relay's protocol core: the registry of client endpoints, the handshake, the
// sealed commands, IDs and pins, introductions, forwarding between partners, the sweep and the
// counters. It owns no socket, thread or clock: datagrams arrive with their sender and the
// current tick, and everything leaves through IRelayTransport or a TCP connection's queue.
// One re-entrant lock guards all of it; every public call takes it, except the forwarding of
// relayed datagrams between paired UDP endpoints, which goes through the route table
// (RelayRoutes.h) without it.
#include <cstdint>
#include <functional>
#include <atomic>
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
#include "relay/RelayBudget.h"
#include "relay/RelayCoreBooks.h"
#include "relay/RelayCoreIntake.h"
#include "relay/RelayDueQueue.h"
#include "relay/RelayEventLog.h"
#include "relay/RelayPendingShakes.h"
#include "relay/RelayReports.h"
#include "relay/RelayRoutes.h"
#include "relay/RelaySessions.h"
#include "relay/RelayTcpConn.h"
#include "relay/RelayTransport.h"
#include "relay/RelayUptime.h"

namespace kelvo {


// Where pin changes go to be saved; called under the registry lock, so it must not block.
class IRelayPinSink {
 public:
  virtual ~IRelayPinSink() = default;
  // AHash empty: the pin was removed.
  virtual void PinChanged(const std::string& AId, const std::string& AHash) = 0;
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
  std::int32_t Pins = 0;  // new pins made from this address
};

struct TClientRec {
  std::uint64_t Key = 0;  // endpoint key in the registry
  std::uint64_t Serial = 0;  // tells this record from a later one under the same key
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
  std::uint64_t BookWindowStart = 0;
  std::int32_t BookCommands = 0;
  std::shared_ptr<TRelayTcpConn> Tcp;
  TClientRec* Partner = nullptr;
  std::int64_t FwdBytes = 0;
  // Limits kept per record.
  TWindowBudget ShakeBudget;    // new handshakes from this endpoint
  TWindowBudget EventBudget;    // event lines this client causes
  TWindowBudget SessionBudget;  // SESSION commands
  TWindowBudget TargetBudget;   // CONNECTs that name this record's ID
  std::int32_t PinsMade = 0;
  std::uint64_t IntroducedAt = 0;  // when a helper was last introduced to this record
  std::string AskedID;  // on a helper's record: the ID it named in the CONNECT that paired it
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
  static constexpr int KHandshakesPerWindow = 30;     // per endpoint that holds a record
  static constexpr int KHandshakesPerAddress = 30;    // per address, from endpoints without a record
  static constexpr int KWrongIdsPerWindow = 5;
  // Handshakes of endpoints without a record: a signature and a key agreement cost about 70 us, so
  // a flood of forged requests takes at most about a tenth of a core, while 100 000 clients can
  // still register within about a minute.
  static constexpr std::uint32_t KSignaturesPerSecond = 1500;
  static constexpr std::size_t KPendingShakes = 4096;
  static constexpr std::uint64_t KPendingLifeMs = 10000;
  static constexpr std::size_t KRecordsPerAddress = 100;
  static constexpr std::size_t KMaxSeenIPs = 200000;
  static constexpr std::size_t KMaxPins = 50000;
  static constexpr int KPinsPerRecord = 3;
  static constexpr int KPinsPerAddress = 10;  // per rate window
  static constexpr int KEventsPerRecord = 10;  // per minute
  static constexpr int KEventsPerAddress = 30;
  static constexpr int KNewAddressEvents = 60;
  static constexpr int KSessionCommandsPerWindow = 20;
  static constexpr int KConnectsPerTarget = 10;  // CONNECTs naming one ID per minute
  static constexpr std::uint64_t KBusyAfterIntroMs = 5000;
  // A helper whose PEER was lost may ask for the used-up ID again this long after the introduction.
  static constexpr std::uint64_t KRepeatConnectMs = 30000;

  struct TOptions {
    std::uint16_t UdpPort = 47800;
    std::vector<std::uint16_t> TcpListening;
    IRelayPinSink* PinSink = nullptr;  // null: pins are kept in memory only
    std::string DataDir;  // empty: no stores (books, logs, brand, uptime)
    std::size_t UdpReaders = 1;  // threads that call HandleUdp at once (each with its own index)
  };

  TRelay(const TEcdsaKey& AKey, IRelayTransport& ATransport, TRelayEventLog& AEvents, TOptions AOptions,
         std::uint64_t AStartTick);
  ~TRelay();

  void SetTcpListening(std::vector<std::uint16_t> APorts);
  // The pins read at start (see ReadPinFile).
  void LoadPins(std::map<std::string, std::string> APins);

  // A UDP datagram from AIp:APort (host byte order). Size limits are checked here. AReader is the
  // calling reader's index below TOptions::UdpReaders: a relayed datagram between paired
  // partners is forwarded under that reader's route slot only; everything else takes FLock.
  void HandleUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData, std::uint64_t ANow,
                 std::size_t AReader = 0);
  // One frame's payload from a TCP connection (the server has checked the frame length).
  void HandleTcp(const std::shared_ptr<TRelayTcpConn>& AConn, TByteView AData, std::uint64_t ANow);
  // A TCP connection is gone: its record, if it still owns one, is removed.
  void TcpClosed(const TRelayTcpConn& AConn, std::uint64_t ANow);
  // The once-a-second housekeeping: sweep, then ID expiry.
  void Tick(std::uint64_t ANow);

  // These first settle the forwarding counters of the route table into the records.
  TRelaySnapshot Snapshot(std::uint64_t ANow);
  TRelayStatus StatusSnapshot();
  TStats Stats();
  std::size_t OnlineCount() const;
  std::map<std::string, std::string> Pins() const;
  std::size_t PendingShakes() const;
  void Event(std::string_view AText) { FEvents.Event(AText); }

  // The stores (RelayCoreBooks.cpp, RelayCoreIntake.cpp, RelayBrand.cpp); the store objects are
  // null without a data folder. Each has its own lock, taken after FLock.
  void LoadBrand();
  void BroadcastBrand();
  int CountBooks();
  TSupportLog* Sessions() { return FSessions.get(); }
  TReportLog* Reports() { return FReports.get(); }
  TUptimeTracker* Uptime() { return FUptime.get(); }
  const std::string& DataDir() const { return FOptions.DataDir; }
  // Brand as the control socket shows it: name, logo hash, logo as Base64.
  std::vector<std::string> BrandFields() const;
  // Checks and stores a new brand, reloads it and tells the clients; an error text for the user.
  std::string SetBrand(std::string_view AName, std::string_view ALogo);
  std::string FeedbackTo() const;
  std::string SetFeedbackTo(std::string_view AList);
  // Usage report: the error text (empty once handed to the mailer), and the ticker's check.
  std::string SendUsageReport(const std::string& ARecipients, std::int64_t AFrom, std::int64_t ATo);
  void UsageReportCheck();
  std::string ServerName() const;
  // Mail, provided by the mail layer: whether it is set up, and a background send of an HTML
  // body with its log prefix. Not set: mail is not set up.
  std::function<bool()> MailSetUp;
  std::function<void(const std::string& ATo, const std::string& ASubject, const std::string& AHtml,
                     const std::string& ALogPrefix)>
      MailAsync;

  // Hooks for the stores of later work; not set means nothing happens.
  std::function<void(const TClientRec&, std::uint64_t ASeconds)> OnSessionLogged;
  std::function<void(TClientRec&, std::uint64_t ASeconds, std::int64_t AStart, std::int64_t AEnd)> OnAskReport;
  // Wall clock in Unix seconds; replaceable in tests.
  std::function<std::int64_t()> WallClock;

 private:
  using TWords = std::vector<std::string_view>;

  void Advance(std::uint64_t ANow);
  void HandlePacket(std::uint64_t AKey, TByteView AData);
  // A handshake request: its limits and books under the lock, its key work without it.
  void HandleHandshake(std::uint64_t AKey, const std::shared_ptr<TRelayTcpConn>& ATcp, std::uint32_t AIp,
                       std::uint16_t APort, TByteView AData, std::uint64_t ANow);
  bool AdmitHandshake(std::uint64_t AKey, TByteView AData);
  // Takes the lock's books for one packet from the given sender (FCurTcp, FCurIP, FCurPort).
  void EnterPacket(const std::shared_ptr<TRelayTcpConn>& ATcp, std::uint32_t AIp, std::uint16_t APort,
                   std::uint64_t ANow);
  void CountPacketIn(TByteView AData);
  TClientRec* Promote(std::uint64_t AKey, TPendingShake& AShake);
  void HandleSealed(std::uint64_t AKey, TByteView AData);
  void HandleForward(std::uint64_t AKey, TByteView AData);
  void Dispatch(TClientRec& ARec, const TWords& AWords);
  void HandleHello(TClientRec& ARec, const TWords& AWords);
  void HandleConnect(TClientRec& ARec, const TWords& AWords);
  void HandleSession(TClientRec& ARec, const TWords& AWords);
  void HandlePin(TClientRec& ARec, const TWords& AWords);
  void HandleUnpin(TClientRec& ARec);
  void HandleBookPut(TClientRec& ARec, const TWords& AWords);
  void HandleBookGet(TClientRec& ARec, const TWords& AWords);
  void HandleBookPair(TClientRec& ARec, const TWords& AWords);
  void HandleLogoGet(TClientRec& ARec);
  void HandleFeedback(TClientRec& ARec, const TWords& AWords);
  void HandleReport(TClientRec& ARec, const TWords& AWords);
  bool BookWindowFull(TClientRec& ARec);
  void StoreBook(std::uint64_t ARecKey, const std::string& AUploadKey, const std::string& ADescribe);
  std::string FinishFeedback(const std::string& AText, std::string_view ARef);
  std::string FinishReport(TClientRec& ARec, const std::string& AText, std::string_view ARef);
  void SendBrand(TClientRec& ARec);
  void AskReport(TClientRec& ARec, std::uint64_t ASeconds, std::int64_t AStart, std::int64_t AEnd);
  void LogSession(const TClientRec& ARec, std::uint64_t ASeconds);
  void SweepStores();
  void StartStores();
  void StopStores();
  bool FeedbackMailReady();
  std::string BookPath(const std::string& AKey) const;
  // Work that touches the disk for long runs after FLock is released, in the order queued.
  void Defer(std::function<void()> AJob) { FDeferred.push_back(std::move(AJob)); }
  class TCoreLock;

  void SendRaw(TByteView AData);
  bool SendToClient(TClientRec& ARec, TByteView AData, bool ADroppable);
  void SendText(TClientRec& ARec, const std::string& AText);
  void AssignID(TClientRec& ARec);
  void SendID(TClientRec& ARec);
  std::string NewID() const;
  std::string Describe(const TClientRec& ARec) const;
  TIpLimit& IpLimit(std::uint32_t AIp);
  void Unpair(TClientRec& ARec);
  void LinkRoutes(TClientRec& AOne, TClientRec& AOther);
  void SettleRoutes();
  void ApplyRouteCount(std::uint64_t AKey, const TRouteCount& ACount);
  void EndSession(TClientRec& ARec);
  void ClientGone(TClientRec& ARec, std::string_view AReason);
  void Sweep();
  void ExpireIDs();
  // Milliseconds since ATick; 0 for a tick a reader stamped after the core's time.
  std::uint64_t AgeOf(std::uint64_t ATick) const { return FNow > ATick ? FNow - ATick : 0; }
  void WatchSilence(const TClientRec& ARec);
  void WatchIdExpiry(const TClientRec& ARec);
  void PinChanged(const std::string& AId, const std::string& AHash);
  // An event caused by a client: limited per record and per address, the rest counted.
  void ClientEvent(TClientRec* ARec, std::uint32_t AIp, const std::string& AText);
  void ReportSuppressed(TWindowBudget& ABudget, const std::string& AWho);

  const TEcdsaKey& FKey;
  IRelayTransport& FTransport;
  TRelayEventLog& FEvents;
  TOptions FOptions;
  mutable std::recursive_mutex FLock;
  // Routes of the mutual pairs among UDP records; changed only with FLock held.
  TRelayRoutes FRoutes;
  std::unordered_map<std::uint64_t, std::unique_ptr<TClientRec>> FClients;
  std::unordered_map<std::string, TClientRec*> FByID;
  std::map<std::string, std::string> FPinned;
  std::unordered_map<std::uint32_t, TIpLimit> FLimits;
  std::unordered_map<std::uint32_t, std::int64_t> FSeenIPs;
  std::unordered_map<std::uint32_t, std::size_t> FRecordsPerIP;
  std::unordered_map<std::uint32_t, TWindowBudget> FAddressEvents;
  TWindowBudget FNewAddressEvents;
  // What the sweep looks at: records that may have gone silent, IDs that may have expired, and
  // records whose held-back event lines await their summary (key and serial).
  TRelayDueQueue FSilence;
  TRelayDueQueue FIdExpiry;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> FHeldBack;
  std::uint64_t FRecordSerial = 0;
  TRelayPendingShakes FPending{KPendingShakes, KPendingLifeMs};
  TTokenBucket FSignatures{KSignaturesPerSecond};
  TStats FStats;
  std::uint64_t FStartTick;
  std::uint64_t FNow = 0;
  // Sender of the packet under processing.
  std::shared_ptr<TRelayTcpConn> FCurTcp;
  std::uint32_t FCurIP = 0;
  std::uint16_t FCurPort = 0;
  int FLockDepth = 0;
  std::vector<std::function<void()>> FDeferred;

  // Stores (Parts of the relay outside the registry).
  std::string FBookDir;
  std::atomic<std::int32_t> FBookCount{0};
  std::mutex FBookLock;  // one book write at a time; never held together with FLock
  std::map<std::string, TBookUpload> FBookUploads;
  std::map<std::string, TPairEntry> FPairs;
  std::map<std::string, TFeedbackUpload> FFeedback;
  std::map<std::string, TFeedbackRate> FFeedbackRates;
  std::uint64_t FFeedbackHourStart = 0;
  std::int32_t FFeedbackHourCount = 0;
  std::uint64_t FFeedbackMailChecked = 0;
  bool FFeedbackMailOk = false;
  bool FFeedbackMailKnown = false;
  std::unique_ptr<TSupportLog> FSessions;
  std::unique_ptr<TReportLog> FReports;
  std::unique_ptr<TUptimeTracker> FUptime;
  std::map<std::string, TPendingReport> FPendingReports;
  std::map<std::string, TFeedbackUpload> FReportUploads;
  std::map<std::string, TFeedbackRate> FReportRates;
  std::string FBrandName;
  TBytes FLogo;
  std::string FLogoHash;
  std::vector<std::string> FLogoParts;
  std::uint64_t FLastReportCheck = 0;
  bool FReportChecked = false;
};

// Holds FLock; when the outermost holder lets go, the deferred work runs without the lock.
class TRelay::TCoreLock {
 public:
  explicit TCoreLock(TRelay& ARelay);
  ~TCoreLock();
  TCoreLock(const TCoreLock&) = delete;
  TCoreLock& operator=(const TCoreLock&) = delete;

 private:
  TRelay& FRelay;
};

// Endpoint keys: UDP senders by address and port, TCP connections by their serial.
inline std::uint64_t UdpEndpointKey(std::uint32_t AIp, std::uint16_t APort) {
  return (static_cast<std::uint64_t>(AIp) << 16) | APort;
}
inline std::uint64_t TcpEndpointKey(std::uint64_t ASerial) { return (1ULL << 63) | ASerial; }

}  // namespace kelvo
