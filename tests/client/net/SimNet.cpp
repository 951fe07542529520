/*
 * Runs a whole network on virtual milliseconds in one thread. At keeps actions in a min-heap
 * ordered by time and then by queueing order, and RunUntil advances the clock one millisecond at a
 * time, firing due actions and then stepping every host. A UDP datagram goes from SendUdp, which
 * applies the sender's NAT mapping, blocking and impairments, to a scheduled Route, which applies
 * the destination NAT's filtering, to Deliver, which hands it to the node. TCP connections are
 * records in FConns looked up by number; every send or close is a scheduled action that rechecks
 * the record, so events for a closed connection are dropped. TSimClient acts as one TKelvoClient's
 * host, logging what it sends and turning framed TCP bytes back into datagrams.
 */
#include "SimNet.h"

#include <algorithm>

#include "crypto/KelvoCrypto.h"
#include "protocol/RelayWire.h"

namespace kelvo::sim {

TSimNet::TSimNet(std::uint32_t ASeed) : FRandom(ASeed) {
  // Realm 0 is the public internet; AddNat appends NAT realms after it, so NAT realms are numbered
  // from 1 and Route scans from 1.
  FRealms.push_back(TRealm{});  // the public internet
}

TSimNet::~TSimNet() = default;

void TSimNet::At(std::uint64_t ATime, std::function<void()> AAction) {
  // FSeq breaks ties so actions due in the same millisecond run in the order they were queued;
  // std::greater puts the earliest event at the heap front.
  FEvents.push_back(TEvent{ATime, FSeq++, std::move(AAction)});
  std::push_heap(FEvents.begin(), FEvents.end(), std::greater<TEvent>());
}

void TSimNet::RunFor(std::uint64_t AMs) {
  RunUntil([] { return false; }, AMs);
}

bool TSimNet::RunUntil(const std::function<bool()>& APred, std::uint64_t AMaxMs) {
  std::uint64_t end = FNow + AMaxMs;
  while (FNow < end) {
    // Checked before each step, so a predicate that already holds returns without advancing time.
    if (APred()) return true;
    ++FNow;
    // Runs every event due by now, including ones that these actions queue for the same
    // millisecond.
    while (!FEvents.empty() && FEvents.front().Time <= FNow) {
      std::pop_heap(FEvents.begin(), FEvents.end(), std::greater<TEvent>());
      // The event is moved out and popped before it runs, because its action may call At, which
      // pushes onto FEvents and can reallocate it.
      TEvent ev = std::move(FEvents.back());
      FEvents.pop_back();
      ev.Action();
    }
    // Hosts step after the millisecond's events, in FHosts order, which sorts by IP text.
    for (auto& [ip, host] : FHosts) host.Node->OnStep();
  }
  // A final check so a predicate that became true on the last step still reports success.
  return APred();
}

int TSimNet::AddNat(const std::string& APublicIP, const TNatConfig& AConfig) {
  TRealm realm;
  realm.IsNat = true;
  realm.PublicIP = APublicIP;
  realm.Config = AConfig;
  // Each NAT realm gets its own port base: realm 1 starts at 21000, realm 2 at 22000.
  realm.NextPort = static_cast<std::uint16_t>(20000 + 1000 * FRealms.size());
  FRealms.push_back(std::move(realm));
  return static_cast<int>(FRealms.size() - 1);
}

TNatConfig& TSimNet::Nat(int ARealm) { return FRealms.at(ARealm).Config; }

void TSimNet::AddHost(int ARealm, const std::string& AIP, ISimNode* ANode) {
  // Hosts are found only by IP, so a later AddHost with the same IP replaces the earlier one
  // whatever its realm.
  FHosts[AIP] = THost{ARealm, ANode};
}

void TSimNet::AddTcpListener(const std::string& AIP, std::uint16_t APort,
                             ISimTcpListener* AListener) {
  FListeners[TEndpoint{AIP, APort}] = AListener;
}

std::uint32_t TSimNet::LinkDelay(int ARealm) {
  // Realm 0 has no config, so its outgoing link is a temporary TImpairment with DelayMs 1 and no
  // jitter; binding it to a const reference keeps it alive to the end of the function.
  const TImpairment& link = FRealms[ARealm].IsNat ? FRealms[ARealm].Config.Link : TImpairment{1};
  std::uint32_t d = link.DelayMs;
  // The jitter draw is uniform over 0..JitterMs inclusive: DelayMs 5 with JitterMs 10 gives 5 to
  // 15 ms, so a later datagram can overtake an earlier one.
  if (link.JitterMs) d += std::uniform_int_distribution<std::uint32_t>(0, link.JitterMs)(FRandom);
  return d;
}

std::uint64_t TSimNet::DeliveredTo(const TEndpoint& ATo) const {
  auto it = FDelivered.find(ATo);
  return it == FDelivered.end() ? 0 : it->second;
}

void TSimNet::SendUdp(int ARealm, const TEndpoint& AFrom, const TEndpoint& ATo,
                      const TBytes& AData) {
  TRealm& realm = FRealms[ARealm];
  auto local = FHosts.find(ATo.IP);
  // A destination in the sender's own realm skips NAT and impairments and arrives 1 ms later.
  if (local != FHosts.end() && local->second.Realm == ARealm) {
    // Same LAN: straight to the host.
    At(FNow + 1, [this, AFrom, ATo, AData] { Deliver(-1, AFrom, ATo, AData); });
    return;
  }
  TEndpoint from = AFrom;
  if (realm.IsNat) {
    const TNatConfig& c = realm.Config;
    // Blocked datagrams are dropped before any mapping is made, so they open no public port.
    if (c.BlockUdp || c.BlockUdpTo.count(ATo.Port)) return;
    if (FNow < c.OnlyUdpToUntil && ATo.IP != c.OnlyUdpTo) return;
    // Independent mapping keys on the inside endpoint with an empty destination, so one public
    // port serves all destinations; Symmetric adds the destination to the key, so each new
    // destination gets a fresh port.
    auto key = std::make_pair(AFrom, c.Mapping == TMapping::Independent ? TEndpoint{} : ATo);
    auto it = realm.Out.find(key);
    std::uint16_t port;
    if (it == realm.Out.end()) {
      port = realm.NextPort++;
      realm.Out[key] = port;
      realm.In[port] = AFrom;
    } else {
      port = it->second;
    }
    // The destination is recorded before the loss draw, so a datagram lost on the way still opens
    // the filter for replies from that endpoint.
    realm.Sent[port].insert(ATo);
    from = TEndpoint{realm.PublicIP, port};
    const TImpairment& link = c.Link;
    if (link.Loss > 0 && std::uniform_real_distribution<double>(0, 1)(FRandom) < link.Loss) return;
    // Duplication is drawn only for datagrams that survived loss; each copy draws its own delay,
    // so with jitter the copies can arrive apart.
    int copies = link.Duplicate > 0 && std::uniform_real_distribution<double>(0, 1)(FRandom) < link.Duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i)
      At(FNow + LinkDelay(ARealm), [this, ARealm, from, ATo, AData] { Route(ARealm, from, ATo, AData); });
    return;
  }
  // Public senders have no NAT checks, loss or duplication, only the 1 ms realm-0 delay.
  At(FNow + LinkDelay(ARealm), [this, ARealm, from, ATo, AData] { Route(ARealm, from, ATo, AData); });
}

void TSimNet::Route(int AFromRealm, const TEndpoint& AFrom, const TEndpoint& ATo,
                    const TBytes& AData) {
  auto host = FHosts.find(ATo.IP);
  // A public host is matched by IP first; otherwise the destination must be some NAT's public
  // address, and a datagram matching neither is dropped.
  if (host != FHosts.end() && host->second.Realm == 0) {
    Deliver(-1, AFrom, ATo, AData);
    return;
  }
  for (std::size_t r = 1; r < FRealms.size(); ++r) {
    TRealm& realm = FRealms[r];
    if (realm.PublicIP != ATo.IP) continue;
    // A datagram sent from a NAT to its own public address passes only with Hairpin set.
    if (static_cast<int>(r) == AFromRealm && !realm.Config.Hairpin) return;
    auto in = realm.In.find(ATo.Port);
    if (in == realm.In.end()) return;
    // Every port in In also has an entry here, since SendUdp fills both when it maps a port.
    const std::set<TEndpoint>& sent = realm.Sent[ATo.Port];
    // Open admits anyone; AddressRestricted admits a sender whose IP the inside host has sent to
    // through this port, on any port; PortRestricted needs that exact IP and port.
    switch (realm.Config.Filtering) {
      case TFiltering::Open:
        break;
      case TFiltering::AddressRestricted:
        if (std::none_of(sent.begin(), sent.end(), [&](const TEndpoint& e) { return e.IP == AFrom.IP; }))
          return;
        break;
      case TFiltering::PortRestricted:
        if (!sent.count(AFrom)) return;
        break;
    }
    const TImpairment& link = realm.Config.Link;
    // Inbound loss uses the receiving NAT's Link, with its own draw, so a datagram between two
    // lossy NATs can be lost at either end.
    if (link.Loss > 0 && std::uniform_real_distribution<double>(0, 1)(FRandom) < link.Loss) return;
    TEndpoint inside = in->second;
    // The inbound hop adds the receiving NAT's delay, so NAT to NAT costs both links' delays.
    At(FNow + LinkDelay(static_cast<int>(r)), [this, AFrom, inside, AData] { Deliver(-1, AFrom, inside, AData); });
    return;
  }
}

void TSimNet::Deliver(int, const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData) {
  auto host = FHosts.find(ATo.IP);
  // Datagrams for an unknown IP vanish uncounted; known hosts are counted per destination endpoint
  // even if the node ignores the port.
  if (host == FHosts.end()) return;
  ++FDelivered[ATo];
  host->second.Node->OnDatagram(AFrom, ATo, AData);
}

// ------------------------------------------------------------------ TCP

int TSimNet::TcpConnect(int ARealm, const std::string& AFromIP, const TEndpoint& ATo,
                        TTcpClientEvents AEvents) {
  // Connection numbers start at 1, which lets TSimClient use 0 for no connection.
  int id = FNextConn++;
  TTcpConn& conn = FConns[id];
  conn.Client = std::move(AEvents);
  conn.Realm = ARealm;
  TRealm& realm = FRealms[ARealm];
  // A blocked port queues no event at all, so the connection stays pending until the client closes
  // it.
  if (realm.IsNat && realm.Config.BlockTcpTo.count(ATo.Port)) return id;  // never answers
  auto listener = FListeners.find(ATo);
  // Connecting or refusing takes a round trip: a public client with its 1 ms link waits 2*1+2 = 4
  // ms.
  std::uint32_t rtt = 2 * LinkDelay(ARealm) + 2;
  if (listener == FListeners.end()) {
    At(FNow + rtt, [this, id] {
      auto it = FConns.find(id);
      // The Closed check drops the answer if the client gave up in the meantime.
      if (it == FConns.end() || it->second.Closed) return;
      it->second.Closed = true;
      it->second.Client.Closed("Connection refused");
    });
    return id;
  }
  conn.Listener = listener->second;
  // The server sees the NAT's public address with a port from the same counter as UDP mappings, or
  // for a public client port 30000 plus the connection number.
  TEndpoint from{realm.IsNat ? realm.PublicIP : AFromIP,
                 realm.IsNat ? realm.NextPort++ : static_cast<std::uint16_t>(30000 + id)};
  At(FNow + rtt, [this, id, from] {
    auto it = FConns.find(id);
    if (it == FConns.end() || it->second.Closed) return;
    it->second.Open = true;
    // The listener hears of the connection before the client's Connected fires.
    it->second.Listener->OnTcpOpen(id, from);
    it->second.Client.Connected();
  });
  return id;
}

void TSimNet::TcpClientSend(int AConn, const TBytes& AData) {
  auto it = FConns.find(AConn);
  // Data sent before the connection opened is dropped.
  if (it == FConns.end() || !it->second.Open || it->second.Closed) return;
  At(FNow + LinkDelay(it->second.Realm) + 1, [this, AConn, AData] {
    auto c = FConns.find(AConn);
    if (c != FConns.end() && !c->second.Closed) c->second.Listener->OnTcpData(AConn, AData);
  });
}

void TSimNet::TcpClientClose(int AConn) {
  auto it = FConns.find(AConn);
  if (it == FConns.end() || it->second.Closed) return;
  // Closing marks the record at once, so data still scheduled in either direction is dropped when
  // it comes due; the listener is told 1 ms later, and only if the connection had opened.
  it->second.Closed = true;
  if (it->second.Open) {
    ISimTcpListener* l = it->second.Listener;
    At(FNow + 1, [l, AConn] { l->OnTcpClosed(AConn); });
  }
}

void TSimNet::TcpServerSend(int AConn, const TBytes& AData) {
  auto it = FConns.find(AConn);
  if (it == FConns.end() || it->second.Closed) return;
  At(FNow + LinkDelay(it->second.Realm) + 1, [this, AConn, AData] {
    auto c = FConns.find(AConn);
    if (c != FConns.end() && !c->second.Closed) c->second.Client.Data(AData);
  });
}

void TSimNet::TcpServerClose(int AConn) {
  auto it = FConns.find(AConn);
  if (it == FConns.end() || it->second.Closed) return;
  // The client learns of the close only after the link delay; the listener is not called back, so
  // a server that closes must clean up its own side.
  At(FNow + LinkDelay(it->second.Realm) + 1, [this, AConn] {
    auto c = FConns.find(AConn);
    if (c == FConns.end() || c->second.Closed) return;
    c->second.Closed = true;
    c->second.Client.Closed("Connection closed by the server");
  });
}

// ------------------------------------------------------------------ TSimClient

TSimClient::TSimClient(TSimNet& ANet, int ARealm, const std::string& AIP, std::uint16_t APort,
                       const std::string& ARelayHost, std::uint16_t ARelayPort,
                       const std::string& AKeyHex)
    : FNet(ANet), FRealm(ARealm), FIP(AIP), FPort(APort) {
  // Each client event below is appended to a public vector or counter that the tests read.
  FClient = std::make_unique<TKelvoClient>(*this, ARelayHost, ARelayPort, AKeyHex);
  TKelvoClient& c = *FClient;
  c.OnLog = [this](TKelvoClient&, const std::string& t) { Logs.push_back(t); };
  c.OnRelayStatus = [this](TKelvoClient&, const std::string& t) { Statuses.push_back(t); };
  c.OnFailed = [this](TKelvoClient&, const std::string& t) { Failures.push_back(t); };
  c.OnConnected = [this](TKelvoClient&) { ++Connected; };
  c.OnDisconnected = [this](TKelvoClient&) { ++Disconnected; };
  c.OnCheckNumber = [this](TKelvoClient&, const std::string& t) { CheckNumbers.push_back(t); };
  c.OnData = [this](TKelvoClient&, TByteView d) { Data.emplace_back(d.begin(), d.end()); };
  c.OnMessage = [this](TKelvoClient&, const std::string& t) { Messages.push_back(t); };
  c.OnRelayKeyPinned = [this](TKelvoClient&, const std::string& t) { Pinned.push_back(t); };
  // Registering by IP makes this object receive datagrams for its address and be stepped every
  // millisecond.
  FNet.AddHost(ARealm, AIP, this);
}

TSimClient::~TSimClient() = default;

bool TSimClient::HasLog(const std::string& APart) const {
  return std::any_of(Logs.begin(), Logs.end(),
                     [&](const std::string& l) { return l.find(APart) != std::string::npos; });
}

std::uint64_t TSimClient::SentUdpTo(const TEndpoint& ATo) const {
  auto it = FSentTo.find(ATo);
  return it == FSentTo.end() ? 0 : it->second;
}

std::size_t TSimClient::SentToOthers(const TEndpoint& AExcept) const {
  return static_cast<std::size_t>(std::count_if(Sent.begin(), Sent.end(), [&](const TSent& s) { return !(s.To == AExcept); }));
}

std::vector<std::uint64_t> TSimClient::HandshakeTimes() const {
  std::vector<std::uint64_t> times;
  for (const TSent& s : Sent)
    if (s.Kind == KDgHandshakeRequest) times.push_back(s.Time);
  return times;
}

void TSimClient::SendUdp(const std::string& AIP, std::uint16_t APort, TByteView AData) {
  ++FSentTo[TEndpoint{AIP, APort}];
  Sent.push_back(TSent{FNet.Now(), TEndpoint{AIP, APort}, AData[0]});
  // Each send pushes the clock that NowMs reports forward by SendCostMs until OnStep resets it.
  FLag += SendCostMs;
  FNet.SendUdp(FRealm, TEndpoint{FIP, FPort}, TEndpoint{AIP, APort}, TBytes(AData.begin(), AData.end()));
}

void TSimClient::OnDatagram(const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData) {
  // Datagrams to other ports on this IP are dropped.
  if (ATo.Port != FPort) return;
  FClient->QueueDatagram(TRxPacket{AData, AFrom.IP, AFrom.Port});
}

void TSimClient::OnStep() {
  FLag = 0;
  // The client is polled on every fifth step only, so its timers fire with up to 5 ms lateness.
  if (++FStepCount % 5 == 0) FClient->Poll();
}

void TSimClient::DeriveCheckNumber(std::uint64_t ATicket, TByteView AMyPublic, TByteView APeerPublic) {
  std::string number = PeerCheckNumber(AMyPublic, APeerPublic, TScryptCost{16, 1, 1});
  // The number is computed at once but reported DeriveDelayMs later through the event queue, so
  // the client always receives it asynchronously.
  FNet.At(FNet.Now() + DeriveDelayMs, [this, ATicket, number] { FClient->CheckNumberDone(ATicket, number, ""); });
}

void TSimClient::ResolveAsync(const std::string& AHost) {
  // Lookups answer after 20 ms; a name missing from Names fails with an error text.
  FNet.At(FNet.Now() + 20, [this, AHost] {
    auto it = Names.find(AHost);
    if (it == Names.end())
      FClient->ResolveDone(AHost, "", "Name or service not known");
    else
      FClient->ResolveDone(AHost, it->second, "");
  });
}

void TSimClient::TcpStart(const std::string& AIP, std::uint16_t APort, const std::string& AFromIP,
                          std::uint16_t AFromPort) {
  ++TcpConnects;
  TcpStartTimes.push_back(FNet.Now());
  FTcpState = TTcpLinkState::tlConnecting;
  FTcpError.clear();
  FTcpBuffer.clear();
  FTcpFrom = TEndpoint{AFromIP, AFromPort};
  TSimNet::TTcpClientEvents ev;
  // The events look up the connection by its number so that a stopped link ignores them.
  auto id = std::make_shared<int>(0);
  ev.Connected = [this, id] {
    if (*id == FConn && FTcpState == TTcpLinkState::tlConnecting) FTcpState = TTcpLinkState::tlConnected;
  };
  ev.Data = [this, id](const TBytes& d) {
    if (*id != FConn || FTcpState != TTcpLinkState::tlConnected) return;
    FTcpBuffer.insert(FTcpBuffer.end(), d.begin(), d.end());
    // Frames are a 2-byte big-endian length and that many bytes: 00 03 followed by three bytes
    // yields one 3-byte frame, and a partial frame waits in FTcpBuffer for more data.
    while (FTcpBuffer.size() >= 2) {
      std::size_t len = GetU16BE(FTcpBuffer.data());
      // A zero length is treated as bad data, ending and closing the link.
      if (len == 0) {
        FTcpState = TTcpLinkState::tlDone;
        FTcpError = "bad data from the server";
        FNet.TcpClientClose(FConn);
        return;
      }
      if (FTcpBuffer.size() < len + 2) break;
      TBytes frame(FTcpBuffer.begin() + 2, FTcpBuffer.begin() + 2 + static_cast<long>(len));
      FTcpBuffer.erase(FTcpBuffer.begin(), FTcpBuffer.begin() + 2 + static_cast<long>(len));
      // Each frame is queued as a datagram from the address given to TcpStart.
      FClient->QueueDatagram(TRxPacket{frame, FTcpFrom.IP, FTcpFrom.Port});
    }
  };
  ev.Closed = [this, id](const std::string& e) {
    if (*id != FConn) return;
    FTcpState = TTcpLinkState::tlDone;
    FTcpError = e;
  };
  FConn = FNet.TcpConnect(FRealm, FIP, TEndpoint{AIP, APort}, ev);
  *id = FConn;
  int mine = FConn;
  // The 5 s timeout acts only if this same connection is still connecting.
  FNet.At(FNet.Now() + 5000, [this, mine] {
    if (FConn == mine && FTcpState == TTcpLinkState::tlConnecting) {
      FTcpState = TTcpLinkState::tlDone;
      FTcpError = "Connect timed out";
      FNet.TcpClientClose(mine);
    }
  });
}

TTcpLinkState TSimClient::TcpState(std::string& AError) {
  AError = FTcpError;
  return FTcpState;
}

bool TSimClient::TcpSend(TByteView AData, bool) {
  // Returns false only with no link; empty or oversized data is accepted but neither logged nor
  // sent.
  if (FTcpState == TTcpLinkState::tlNone) return false;
  if (AData.empty() || AData.size() > KMaxRelayTcpFrame) return true;
  TcpSent.emplace_back(FNet.Now(), AData[0]);
  FLag += SendCostMs;
  // While still connecting, the datagram is logged in TcpSent and its send cost charged, but it is
  // not sent.
  if (FTcpState == TTcpLinkState::tlConnected) FNet.TcpClientSend(FConn, FrameDatagram(AData));
  return true;
}

void TSimClient::TcpStop() {
  // FConn 0 means no connection.
  if (FConn) FNet.TcpClientClose(FConn);
  FConn = 0;
  FTcpState = TTcpLinkState::tlNone;
}

}  // namespace kelvo::sim
