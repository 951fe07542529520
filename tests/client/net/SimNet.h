#pragma once
// A simulated IPv4 network with virtual time for the relay client's tests: hosts in realms
// (the public internet or a private LAN behind a NAT box), NAT boxes with a choice of mapping
// and filtering, links with delay, jitter (reordering), loss and duplication, and TCP
// connections to listeners on public hosts. Everything runs in one thread in 1 ms steps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "client/net/KelvoNet.h"
#include "client/net/KelvoNetHost.h"

namespace kelvo::sim {

enum class TMapping { Independent, Symmetric };
enum class TFiltering { Open, AddressRestricted, PortRestricted };

struct TImpairment {
  std::uint32_t DelayMs = 5;   // one way, added on the way out of a realm
  std::uint32_t JitterMs = 0;  // random extra delay (reorders packets)
  double Loss = 0;             // probability of dropping a datagram
  double Duplicate = 0;        // probability of delivering it twice
};

struct TNatConfig {
  TMapping Mapping = TMapping::Independent;
  TFiltering Filtering = TFiltering::PortRestricted;
  bool BlockUdp = false;               // every outgoing UDP datagram is dropped
  std::set<std::uint16_t> BlockUdpTo;  // outgoing UDP to these destination ports is dropped
  std::set<std::uint16_t> BlockTcpTo;  // outgoing TCP to these ports never connects
  bool Hairpin = false;
  // Until this time, outgoing UDP is dropped unless it goes to OnlyUdpTo (a direct path that
  // opens late in one direction).
  std::string OnlyUdpTo;
  std::uint64_t OnlyUdpToUntil = 0;
  TImpairment Link;
};

struct TEndpoint {
  std::string IP;
  std::uint16_t Port = 0;
  bool operator<(const TEndpoint& o) const {
    return IP != o.IP ? IP < o.IP : Port < o.Port;
  }
  bool operator==(const TEndpoint& o) const = default;
  std::string Text() const { return IP + ":" + std::to_string(Port); }
};

class TSimNet;

// Something that receives datagrams and TCP events on a public or private address.
class ISimNode {
 public:
  virtual ~ISimNode() = default;
  virtual void OnDatagram(const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData) = 0;
  virtual void OnStep() {}
};

// A TCP server side: the network calls it for each connection's events.
class ISimTcpListener {
 public:
  virtual ~ISimTcpListener() = default;
  // AConn identifies the connection; AFrom is the client's public address as the server sees it.
  virtual void OnTcpOpen(int AConn, const TEndpoint& AFrom) = 0;
  virtual void OnTcpData(int AConn, const TBytes& AData) = 0;
  virtual void OnTcpClosed(int AConn) = 0;
};

class TSimNet {
 public:
  explicit TSimNet(std::uint32_t ASeed = 1);
  ~TSimNet();

  std::uint64_t Now() const { return FNow; }
  void RunFor(std::uint64_t AMs);
  // Runs until APred holds or AMaxMs pass; true when APred held.
  bool RunUntil(const std::function<bool()>& APred, std::uint64_t AMaxMs);

  // Realms: 0 is the public internet. A NAT realm gets a public address on the internet.
  int AddNat(const std::string& APublicIP, const TNatConfig& AConfig);
  TNatConfig& Nat(int ARealm);
  void AddHost(int ARealm, const std::string& AIP, ISimNode* ANode);
  void AddTcpListener(const std::string& AIP, std::uint16_t APort, ISimTcpListener* AListener);

  // Datagrams.
  void SendUdp(int ARealm, const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData);
  // Counts datagrams that left a realm of the given realm for destination port (for tests).
  std::uint64_t DeliveredTo(const TEndpoint& ATo) const;

  // TCP, client side. AOnEvent gets: connected, data (a byte chunk), closed with an error text.
  struct TTcpClientEvents {
    std::function<void()> Connected;
    std::function<void(const TBytes&)> Data;
    std::function<void(const std::string&)> Closed;
  };
  int TcpConnect(int ARealm, const std::string& AFromIP, const TEndpoint& ATo,
                 TTcpClientEvents AEvents);
  void TcpClientSend(int AConn, const TBytes& AData);
  void TcpClientClose(int AConn);
  // Server side.
  void TcpServerSend(int AConn, const TBytes& AData);
  void TcpServerClose(int AConn);

  void At(std::uint64_t ATime, std::function<void()> AAction);
  std::mt19937& Random() { return FRandom; }

 private:
  struct TRealm {
    bool IsNat = false;
    std::string PublicIP;
    TNatConfig Config;
    std::uint16_t NextPort = 20000;
    // Mapping: (inside endpoint, destination or empty) -> public port.
    std::map<std::pair<TEndpoint, TEndpoint>, std::uint16_t> Out;
    std::map<std::uint16_t, TEndpoint> In;  // public port -> inside endpoint
    // Per public port: remote endpoints it has sent to.
    std::map<std::uint16_t, std::set<TEndpoint>> Sent;
  };
  struct THost {
    int Realm;
    ISimNode* Node;
  };
  struct TTcpConn {
    ISimTcpListener* Listener = nullptr;
    TTcpClientEvents Client;
    int Realm = 0;
    bool Open = false;
    bool Closed = false;
  };
  struct TEvent {
    std::uint64_t Time;
    std::uint64_t Seq;
    std::function<void()> Action;
    bool operator>(const TEvent& o) const { return Time != o.Time ? Time > o.Time : Seq > o.Seq; }
  };

  void Deliver(int ARealm, const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData);
  void Route(int ARealm, const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData);
  std::uint32_t LinkDelay(int ARealm);

  std::uint64_t FNow = 1000000;
  std::uint64_t FSeq = 0;
  std::vector<TEvent> FEvents;  // a heap
  std::vector<TRealm> FRealms;
  std::map<std::string, THost> FHosts;
  std::map<TEndpoint, ISimTcpListener*> FListeners;
  std::map<int, TTcpConn> FConns;
  int FNextConn = 1;
  std::map<TEndpoint, std::uint64_t> FDelivered;
  std::mt19937 FRandom;
};

// One TKelvoClient on the simulated network.
class TSimClient final : public IKelvoNetHost, public ISimNode {
 public:
  TSimClient(TSimNet& ANet, int ARealm, const std::string& AIP, std::uint16_t APort,
             const std::string& ARelayHost, std::uint16_t ARelayPort, const std::string& AKeyHex = "");
  ~TSimClient() override;

  TKelvoClient& Client() { return *FClient; }
  TKelvoClient* operator->() { return FClient.get(); }
  void Start() { FClient->Start(); }

  // What the client told its owner, for the tests to look at.
  std::vector<std::string> Logs;
  std::vector<std::string> Statuses;
  std::vector<std::string> Failures;
  int Connected = 0;
  int Disconnected = 0;
  std::vector<TBytes> Data;
  std::vector<std::string> Messages;
  std::vector<std::string> Pinned;
  bool HasLog(const std::string& APart) const;
  std::uint64_t SentUdpTo(const TEndpoint& ATo) const;
  std::uint64_t TcpConnects = 0;
  std::vector<std::uint64_t> TcpStartTimes;
  // Every datagram queued on the TCP link: time and first byte.
  std::vector<std::pair<std::uint64_t, std::uint8_t>> TcpSent;
  // Time that work costs on the client's clock within the current step: every datagram sent
  // (making a key, the system call) and every reading of the clock move the clock the client
  // reads on by this much; it falls back to the network's at the next millisecond step.
  std::uint64_t SendCostMs = 0;
  std::uint64_t ReadCostMs = 0;
  // Every UDP datagram sent: time, destination, first byte.
  struct TSent {
    std::uint64_t Time;
    TEndpoint To;
    std::uint8_t Kind;
  };
  std::vector<TSent> Sent;
  // Datagrams sent to anyone but AExcept.
  std::size_t SentToOthers(const TEndpoint& AExcept) const;
  // Times at which handshake requests left over UDP.
  std::vector<std::uint64_t> HandshakeTimes() const;

  // IKelvoNetHost
  std::uint64_t NowMs() override {
    std::uint64_t now = FNet.Now() + FLag;
    FLag += ReadCostMs;
    return now;
  }
  std::string LocalTimeText() override { return "2026-01-02 03:04"; }
  std::uint16_t LocalPort() override { return FPort; }
  std::string LocalIPv4() override { return FIP; }
  void SendUdp(const std::string& AIP, std::uint16_t APort, TByteView AData) override;
  void ResolveAsync(const std::string& AHost) override;
  void TcpStart(const std::string& AIP, std::uint16_t APort, const std::string& AFromIP,
                std::uint16_t AFromPort) override;
  TTcpLinkState TcpState(std::string& AError) override;
  bool TcpSend(TByteView AData, bool ADroppable) override;
  void TcpStop() override;
  // Computed at once with a cheap cost (the links here only need both ends to agree) and
  // delivered after DeriveDelayMs.
  void DeriveCheckNumber(std::uint64_t ATicket, TByteView AMyPublic, TByteView APeerPublic) override;
  std::uint64_t DeriveDelayMs = 0;
  std::vector<std::string> CheckNumbers;  // OnCheckNumber events

  // ISimNode
  void OnDatagram(const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData) override;
  void OnStep() override;

  // Name resolution table of this client ("relay.test" -> IP); missing names fail.
  std::map<std::string, std::string> Names;

 private:
  TSimNet& FNet;
  int FRealm;
  std::string FIP;
  std::uint16_t FPort;
  std::unique_ptr<TKelvoClient> FClient;
  std::map<TEndpoint, std::uint64_t> FSentTo;
  // The TCP link.
  int FConn = 0;
  TTcpLinkState FTcpState = TTcpLinkState::tlNone;
  std::string FTcpError;
  TEndpoint FTcpFrom;
  TBytes FTcpBuffer;
  std::uint64_t FStepCount = 0;
  std::uint64_t FLag = 0;
};

}  // namespace kelvo::sim
