#include "relay/RelayCore.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/Hex.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "relay/RelayFiles.h"
#include "relay/RelayHandshake.h"
#include "relay/RelayText.h"

namespace kelvo {

namespace {

std::uint16_t PortOrZero(std::string_view AWord) {
  std::uint64_t Value = 0;
  if (!ParseNumberWord(AWord, Value) || Value > 65535) return 0;
  return static_cast<std::uint16_t>(Value);
}

// A LAN address is stored only in its dotted form; anything else is unknown.
std::string CheckedIPv4(std::string_view AWord) {
  return IsIPv4Word(AWord) ? std::string(AWord) : std::string("0.0.0.0");
}

std::string UpperHex(std::string_view AWord) {
  std::string Out(AWord);
  for (char& c : Out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return Out;
}

bool IsKeyFor64Bytes(std::string_view AWord) { return IsKeyWord(AWord); }

}  // namespace

TRelay::TRelay(const TEcdsaKey& AKey, IRelayTransport& ATransport, TRelayEventLog& AEvents,
               TOptions AOptions, std::uint64_t AStartTick)
    : WallClock([] { return static_cast<std::int64_t>(std::time(nullptr)); }),
      FKey(AKey),
      FTransport(ATransport),
      FEvents(AEvents),
      FOptions(std::move(AOptions)),
      FRoutes(FOptions.UdpReaders),
      FStartTick(AStartTick),
      FNow(AStartTick) {
  StartStores();
}

TRelay::~TRelay() { StopStores(); }

void TRelay::SetTcpListening(std::vector<std::uint16_t> APorts) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  FOptions.TcpListening = std::move(APorts);
}

// Callers take their time stamp before they get the lock, so a stamp can be older than one
// already used by another thread: the core's time only moves forward, and no age underflows.
void TRelay::Advance(std::uint64_t ANow) {
  if (ANow > FNow) FNow = ANow;
}

void TRelay::LoadPins(std::map<std::string, std::string> APins) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  FPinned = std::move(APins);
  Event(std::to_string(FPinned.size()) + " pinned ID(s) loaded");
}

// The file is written by the sink's own thread, never under the lock.
void TRelay::PinChanged(const std::string& AId, const std::string& AHash) {
  if (FOptions.PinSink) FOptions.PinSink->PinChanged(AId, AHash);
}

void TRelay::ClientEvent(TClientRec* ARec, std::uint32_t AIp, const std::string& AText) {
  TWindowBudget& Address = FAddressEvents[AIp];
  const bool ByAddress = Address.Allow(FNow, KEventsPerAddress, KWindowMs);
  const bool ByRecord = !ARec || ARec->EventBudget.Allow(FNow, KEventsPerRecord, KWindowMs);
  if (ByAddress && ByRecord) Event(AText);
  if (ARec && !ByRecord && ARec->EventBudget.Suppressed == 1) FHeldBack.emplace_back(ARec->Key, ARec->Serial);
}

void TRelay::ReportSuppressed(TWindowBudget& ABudget, const std::string& AWho) {
  if (ABudget.Suppressed == 0) return;
  Event(std::to_string(ABudget.Suppressed) + " more event(s) caused by " + AWho + " were not logged");
  ABudget.Suppressed = 0;
}

// ---------------------------------------------------------------- intake

void TRelay::HandleUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData, std::uint64_t ANow,
                       std::size_t AReader) {
  if (AData.empty()) return;
  if (AData.size() > (AData[0] == KDgRelayed ? KMaxRelayedDatagram : KMaxOtherDatagram)) return;
  // The hot path: a relayed datagram from an endpoint that has a route needs neither the
  // registry nor its lock. Its counters reach the records when the routes are settled.
  if (AData[0] == KDgRelayed && AData.size() >= 2 && AData[1] == KDgPeer &&
      FRoutes.Forward(AReader, UdpEndpointKey(AIp, APort), AData, ANow, FTransport))
    return;
  if (AData[0] == KDgHandshakeRequest) {
    HandleHandshake(UdpEndpointKey(AIp, APort), nullptr, AIp, APort, AData, ANow);
    return;
  }
  TCoreLock Guard(*this);
  EnterPacket(nullptr, AIp, APort, ANow);
  HandlePacket(UdpEndpointKey(AIp, APort), AData);
}

void TRelay::HandleTcp(const std::shared_ptr<TRelayTcpConn>& AConn, TByteView AData, std::uint64_t ANow) {
  if (AData.empty()) return;
  if (AData[0] == KDgHandshakeRequest) {
    HandleHandshake(TcpEndpointKey(AConn->Serial()), AConn, AConn->IP(), AConn->Port(), AData, ANow);
    return;
  }
  TCoreLock Guard(*this);
  EnterPacket(AConn, AConn->IP(), AConn->Port(), ANow);
  HandlePacket(TcpEndpointKey(AConn->Serial()), AData);
  FCurTcp.reset();
}

void TRelay::EnterPacket(const std::shared_ptr<TRelayTcpConn>& ATcp, std::uint32_t AIp, std::uint16_t APort,
                         std::uint64_t ANow) {
  Advance(ANow);
  FCurTcp = ATcp;
  FCurIP = AIp;
  FCurPort = APort;
}

void TRelay::CountPacketIn(TByteView AData) {
  ++FStats.PacketsIn;
  FStats.BytesIn += static_cast<std::int64_t>(AData.size());
  FStats.LastPacket = FNow;
}

void TRelay::TcpClosed(const TRelayTcpConn& AConn, std::uint64_t ANow) {
  TCoreLock Guard(*this);
  Advance(ANow);
  FPending.Erase(TcpEndpointKey(AConn.Serial()));
  auto It = FClients.find(TcpEndpointKey(AConn.Serial()));
  if (It == FClients.end() || It->second->Tcp.get() != &AConn) return;
  ++FStats.Departures;
  ClientGone(*It->second, "TCP connection closed");
}

void TRelay::HandlePacket(std::uint64_t AKey, TByteView AData) {
  CountPacketIn(AData);
  try {
    switch (AData[0]) {
      case KDgRelayed: HandleForward(AKey, AData); break;
      case KDgSealedCommand: HandleSealed(AKey, AData); break;
      default: ++FStats.BadPackets; break;
    }
  } catch (const std::exception& E) {
    ++FStats.BadPackets;
    std::string Endpoint = FCurTcp ? FCurTcp->Endpoint() : IPv4Text(FCurIP) + ":" + std::to_string(FCurPort);
    auto It = FClients.find(AKey);
    ClientEvent(It == FClients.end() ? nullptr : It->second.get(), FCurIP,
                "Error with " + Endpoint + ": " + E.what());
  }
}

// A handshake proves nothing about its sender, so it is limited three ways before any key work:
// an endpoint that holds a record has its own window (forged requests in its name cannot use
// up its address's budget), other endpoints share a window per address, and all of them share
// a budget of signatures per second. The key work runs without the lock, so that the readers
// and the TCP threads can do it side by side while forwarding and commands go on. The new
// channel waits in the handshake table; a record's channel is replaced only when a command
// opens with the new one. An endpoint's packets are handled by one thread in the order they
// came, so its next command cannot overtake the handshake's end.
void TRelay::HandleHandshake(std::uint64_t AKey, const std::shared_ptr<TRelayTcpConn>& ATcp, std::uint32_t AIp,
                             std::uint16_t APort, TByteView AData, std::uint64_t ANow) {
  {
    TCoreLock Guard(*this);
    EnterPacket(ATcp, AIp, APort, ANow);
    CountPacketIn(AData);
    const bool Admitted = AdmitHandshake(AKey, AData);
    FCurTcp.reset();
    if (!Admitted) return;
  }
  TRelayShake Shake;
  std::string Error;
  bool BadKey = false;
  try {
    Shake = ComputeRelayShake(FKey, AData);
  } catch (const EKelvoCrypto&) {
    BadKey = true;  // not a point of the curve
  } catch (const std::exception& E) {
    Error = E.what();
  }
  TCoreLock Guard(*this);
  EnterPacket(ATcp, AIp, APort, ANow);
  if (BadKey || !Error.empty()) {
    ++FStats.BadPackets;
    if (!Error.empty()) {
      auto It = FClients.find(AKey);
      ClientEvent(It == FClients.end() ? nullptr : It->second.get(), AIp,
                  "Error with " + (ATcp ? ATcp->Endpoint() : IPv4Text(AIp) + ":" + std::to_string(APort)) + ": " + Error);
    }
    FCurTcp.reset();
    return;
  }
  TPendingShake Pending;
  Pending.Channel = std::move(Shake.Channel);
  Pending.Tcp = ATcp;
  Pending.Created = FNow;
  FPending.Put(AKey, std::move(Pending));
  ++FStats.Handshakes;
  // Only an accepted handshake counts for the TCP connection's 30-second rule.
  if (ATcp) ATcp->Shook.store(true);
  SendRaw(Shake.Reply);
  auto It = FClients.find(AKey);
  if (It != FClients.end()) It->second->BytesOut += static_cast<std::int64_t>(Shake.Reply.size());
  FCurTcp.reset();
}

bool TRelay::AdmitHandshake(std::uint64_t AKey, TByteView AData) {
  if (AData.size() != KHandshakeRequestSize || AData[1] != KProtocolVersion) {
    ++FStats.BadPackets;
    return false;
  }
  auto Found = FClients.find(AKey);
  if (Found != FClients.end()) {
    if (!Found->second->ShakeBudget.Allow(FNow, KHandshakesPerWindow, KWindowMs)) {
      ++FStats.RateLimited;
      return false;
    }
    return true;
  }
  TIpLimit& Limit = IpLimit(FCurIP);
  if (Limit.Handshakes >= KHandshakesPerAddress || !FSignatures.Take(FNow)) {
    ++FStats.RateLimited;
    return false;
  }
  ++Limit.Handshakes;
  return true;
}

// The first command that opens with a waiting handshake makes it the endpoint's channel,
// creating the record when there is none (at most KRecordsPerAddress per address).
TClientRec* TRelay::Promote(std::uint64_t AKey, TPendingShake& AShake) {
  auto It = FClients.find(AKey);
  if (It == FClients.end()) {
    std::size_t& Count = FRecordsPerIP[FCurIP];
    if (Count >= KRecordsPerAddress) {
      ++FStats.RateLimited;
      FPending.Erase(AKey);
      return nullptr;
    }
    ++Count;
    auto Rec = std::make_unique<TClientRec>();
    Rec->Key = AKey;
    Rec->PublicIP = IPv4Text(FCurIP);
    Rec->PublicIPValue = FCurIP;
    Rec->PublicPort = FCurPort;
    Rec->Tcp = AShake.Tcp;
    Rec->Endpoint = AShake.Tcp ? AShake.Tcp->Endpoint() : Rec->PublicIP + ":" + std::to_string(FCurPort);
    Rec->FirstSeen = FNow;
    Rec->LastSeen = FNow;
    Rec->Serial = ++FRecordSerial;
    It = FClients.emplace(AKey, std::move(Rec)).first;
    WatchSilence(*It->second);
  }
  TClientRec& Rec = *It->second;
  Rec.Channel = std::move(AShake.Channel);
  Rec.BadStreak = 0;
  ++Rec.Handshakes;
  Rec.BytesIn += static_cast<std::int64_t>(KHandshakeRequestSize);
  FPending.Erase(AKey);
  return &Rec;
}

void TRelay::HandleSealed(std::uint64_t AKey, TByteView AData) {
  auto It = FClients.find(AKey);
  TClientRec* Rec = It == FClients.end() ? nullptr : It->second.get();
  TBytes Plain;
  if (!Rec || !Rec->Channel || !Rec->Channel->Open(AData, Plain)) {
    TPendingShake* Shake = FPending.Find(AKey, FNow);
    if (Shake && Shake->Channel->Open(AData, Plain)) {
      Rec = Promote(AKey, *Shake);
      if (!Rec) return;
    } else if (!Rec) {
      ++FStats.BadPackets;
      const std::uint8_t Renew = KDgNewSession;
      SendRaw(TByteView(&Renew, 1));
      return;
    } else {
      // The record keeps its channel: a forged packet cannot take it away.
      ++FStats.BadPackets;
      if (++Rec->BadStreak > 2) {
        Rec->BadStreak = 0;
        const std::uint8_t Renew = KDgNewSession;
        SendToClient(*Rec, TByteView(&Renew, 1), false);
      }
      return;
    }
  }
  Rec->BadStreak = 0;
  Rec->LastSeen = FNow;
  ++Rec->DataPackets;
  Rec->BytesIn += static_cast<std::int64_t>(AData.size());
  std::string_view Text(reinterpret_cast<const char*>(Plain.data()), Plain.size());
  TWords Words = SplitCommandViews(Text);
  if (Words.empty()) return;
  Dispatch(*Rec, Words);
}

void TRelay::Dispatch(TClientRec& ARec, const TWords& AWords) {
  const std::string_view Cmd = AWords[0];
  if (Cmd == KCmdHello) {
    HandleHello(ARec, AWords);
  } else if (Cmd == KCmdConnect) {
    HandleConnect(ARec, AWords);
  } else if (Cmd == KCmdSession) {
    HandleSession(ARec, AWords);
  } else if (Cmd == KCmdPing && AWords.size() == 2) {
    ++FStats.Tests;
    SendText(ARec, BuildPong(AWords[1], FByID.size(), RelayDurationCompact(FNow - FStartTick)));
    ClientEvent(&ARec, ARec.PublicIPValue, "Server test from " + Describe(ARec));
  } else if (Cmd == KCmdBye) {
    ++FStats.Departures;
    ClientGone(ARec, "closed Kelvo");
  } else if (Cmd == KCmdPin) {
    HandlePin(ARec, AWords);
  } else if (Cmd == KCmdUnpin) {
    HandleUnpin(ARec);
  } else if (Cmd == KCmdBookPut) {
    HandleBookPut(ARec, AWords);
  } else if (Cmd == KCmdBookGet) {
    HandleBookGet(ARec, AWords);
  } else if (Cmd == KCmdBookPair) {
    HandleBookPair(ARec, AWords);
  } else if (Cmd == KCmdLogoGet) {
    HandleLogoGet(ARec);
  } else if (Cmd == KCmdFeedback) {
    HandleFeedback(ARec, AWords);
  } else if (Cmd == KCmdReport) {
    HandleReport(ARec, AWords);
  } else {
    SendText(ARec, BuildErr(KErrBadRequest));
  }
}

// ---------------------------------------------------------------- registration

void TRelay::HandleHello(TClientRec& ARec, const TWords& AWords) {
  if (AWords.size() < 5 || !IsKeyFor64Bytes(AWords[4])) {
    SendText(ARec, BuildErr(KErrBadRequest));
    return;
  }
  ARec.LocalIP = CheckedIPv4(AWords[2]);
  ARec.LocalPort = PortOrZero(AWords[3]);
  ARec.PeerKey = UpperHex(AWords[4]);
  if (AWords.size() >= 6) ARec.Via = IsIPv4Word(AWords[5]) ? std::string(AWords[5]) : SanitizeText(AWords[5], 64);
  if (!ARec.Registered) {
    ARec.Registered = true;
    ARec.OnlineSince = FNow;
    AssignID(ARec);
    ++FStats.Registrations;
    FStats.PeakOnline = std::max<std::int32_t>(FStats.PeakOnline, static_cast<std::int32_t>(FByID.size()));
    // Addresses are counted, and new ones logged, only for clients that registered: a forged
    // handshake never gets this far.
    auto Seen = FSeenIPs.find(ARec.PublicIPValue);
    if (Seen == FSeenIPs.end() && FSeenIPs.size() < KMaxSeenIPs) {
      Seen = FSeenIPs.emplace(ARec.PublicIPValue, 0).first;
      if (FNewAddressEvents.Allow(FNow, KNewAddressEvents, KWindowMs)) Event("New client address " + ARec.PublicIP);
    }
    if (Seen != FSeenIPs.end()) ++Seen->second;
    ClientEvent(&ARec, ARec.PublicIPValue,
                FormatID(ARec.ID) + " online from " + ARec.Endpoint + " (LAN " + ARec.LocalIP + ":" +
                    std::to_string(ARec.LocalPort) + ")");
    SendText(ARec, BuildPorts(FOptions.UdpPort, FOptions.TcpListening));
    SendBrand(ARec);
  }
  SendID(ARec);
}

std::string TRelay::NewID() const {
  for (;;) {
    std::string Id = RandomDigits(9);
    if (Id[0] == '0') continue;
    if (FByID.count(Id) || FPinned.count(Id)) continue;
    return Id;
  }
}

void TRelay::AssignID(TClientRec& ARec) {
  auto It = FByID.find(ARec.ID);
  if (It != FByID.end() && It->second == &ARec) FByID.erase(It);
  ARec.ID = NewID();
  ARec.IDIssued = FNow;
  ARec.Pinned = false;
  FByID[ARec.ID] = &ARec;
  WatchIdExpiry(ARec);
}

void TRelay::SendID(TClientRec& ARec) {
  if (ARec.Pinned) {
    SendText(ARec, BuildIdPinned(ARec.ID));
    return;
  }
  std::int64_t Left = (static_cast<std::int64_t>(ARec.IDIssued + KIdLifetimeMs) - static_cast<std::int64_t>(FNow)) / 1000;
  SendText(ARec, BuildIdReply(ARec.ID, Left));
}

void TRelay::HandlePin(TClientRec& ARec, const TWords& AWords) {
  if (AWords.size() != 3 || !IsIdWord(AWords[1]) || !IsHexWord(AWords[2], KPinSecretHexLength)) {
    SendText(ARec, BuildErr(KErrPin, KErrBadRequest));
    return;
  }
  if (!ARec.Registered) {
    SendText(ARec, BuildErr(KErrPin, KErrPinNotReady));
    return;
  }
  const std::string Id(AWords[1]);
  std::string Hash = BytesToHex(Sha256(HexToBytes(AWords[2])));
  std::transform(Hash.begin(), Hash.end(), Hash.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  auto Pin = FPinned.find(Id);
  if (Pin == FPinned.end()) {
    // New pins are limited per record, per address and in all, so that the pin list stays small.
    TIpLimit& Limit = IpLimit(ARec.PublicIPValue);
    if (ARec.PinsMade >= KPinsPerRecord || Limit.Pins >= KPinsPerAddress || FPinned.size() >= KMaxPins) {
      ++FStats.RateLimited;
      SendText(ARec, BuildErr(KErrPin, KErrRateLimit));
      return;
    }
    ++ARec.PinsMade;
    ++Limit.Pins;
  }
  if (Pin != FPinned.end()) {
    if (!SameBytesConst(Utf8Bytes(Pin->second), Utf8Bytes(Hash))) {
      SendText(ARec, BuildErr(KErrPin, KErrPinTaken));
      ClientEvent(&ARec, ARec.PublicIPValue, Describe(ARec) + " tried to claim pinned ID " + FormatID(Id) + " with the wrong secret");
      return;
    }
  } else {
    auto Holder = FByID.find(Id);
    if (Id != ARec.ID && Holder != FByID.end()) {
      SendText(ARec, BuildErr(KErrPin, KErrPinTaken));
      return;
    }
    FPinned[Id] = Hash;
    PinChanged(Id, Hash);
    ClientEvent(&ARec, ARec.PublicIPValue, Describe(ARec) + " pinned ID " + FormatID(Id));
  }
  auto Holder = FByID.find(Id);
  if (Holder != FByID.end() && Holder->second != &ARec) {
    TClientRec* Other = Holder->second;
    FByID.erase(Holder);
    Other->ID.clear();
    AssignID(*Other);
  }
  if (Id != ARec.ID) {
    auto Own = FByID.find(ARec.ID);
    if (Own != FByID.end() && Own->second == &ARec) FByID.erase(Own);
    ARec.ID = Id;
    FByID[Id] = &ARec;
  }
  ARec.IDIssued = FNow;
  ARec.Pinned = true;
  SendText(ARec, BuildPinOk(Id));
  SendID(ARec);
}

void TRelay::HandleUnpin(TClientRec& ARec) {
  if (ARec.Pinned) {
    FPinned.erase(ARec.ID);
    PinChanged(ARec.ID, {});
    ARec.Pinned = false;
    ARec.IDIssued = FNow;
    WatchIdExpiry(ARec);
    ClientEvent(&ARec, ARec.PublicIPValue, Describe(ARec) + " unpinned its ID");
  }
  SendText(ARec, BuildUnpinOk());
  if (ARec.Registered) SendID(ARec);
}

// ---------------------------------------------------------------- rendezvous

void TRelay::HandleConnect(TClientRec& ARec, const TWords& AWords) {
  if (AWords.size() != 5 || !IsKeyFor64Bytes(AWords[4])) {
    SendText(ARec, BuildErr(KErrBadRequest));
    return;
  }
  ++FStats.ConnectAttempts;
  TIpLimit& Limit = IpLimit(ARec.PublicIPValue);
  if (Limit.WrongIDs >= KWrongIdsPerWindow) {
    ++FStats.RateLimited;
    SendText(ARec, BuildErr(KErrRateLimit));
    ClientEvent(&ARec, ARec.PublicIPValue, Describe(ARec) + " tried too many wrong IDs, blocked for a minute");
    return;
  }
  auto Found = FByID.find(std::string(AWords[1]));
  // The same helper asking again for the ID that just paired it: its PEER was lost on the way (the
  // ID was used up, so the CONNECT would fail). It hears the same PEER again; the PC asked for
  // heard its own and is already on its way.
  TClientRec* Paired = ARec.Partner;
  if (Found == FByID.end() && Paired && Paired->Partner == &ARec && ARec.AskedID == AWords[1] &&
      Paired->IntroducedAt != 0 && FNow - Paired->IntroducedAt < KRepeatConnectMs) {
    SendText(ARec, BuildPeer(Paired->PublicIP, Paired->PublicPort, Paired->LocalIP, Paired->LocalPort, Paired->PeerKey,
                             ARec.AskedID, Paired->Tcp != nullptr));
    return;
  }
  if (Found == FByID.end()) {
    ++FStats.UnknownIDs;
    ++Limit.WrongIDs;
    SendText(ARec, BuildErr(KErrUnknownId));
    ClientEvent(&ARec, ARec.PublicIPValue, Describe(ARec) + " asked for unknown or expired ID " + FormatID(SanitizeText(AWords[1], 20)));
    return;
  }
  TClientRec& Target = *Found->second;
  if (&Target == &ARec) {
    SendText(ARec, BuildErr(KErrSelf));
    return;
  }
  // A PC in a session, or just introduced to a helper, is not taken away from its partner; its
  // current partner may ask again. Knowing a kept ID is not enough to cut a session.
  const bool OwnPartner = Target.Partner == &ARec || (!ARec.ID.empty() && (Target.HelperID == ARec.ID ||
                                                                          Target.SessionPartner == ARec.ID));
  if (!OwnPartner && (Target.SessionStart != 0 ||
                      (Target.IntroducedAt != 0 && FNow - Target.IntroducedAt < KBusyAfterIntroMs))) {
    SendText(ARec, BuildErr(KErrBusy));
    ClientEvent(&ARec, ARec.PublicIPValue, Describe(ARec) + " asked for " + Describe(Target) + ", which is busy");
    return;
  }
  if (!Target.TargetBudget.Allow(FNow, KConnectsPerTarget, KWindowMs)) {
    ++FStats.RateLimited;
    SendText(ARec, BuildErr(KErrRateLimit));
    return;
  }
  ARec.LocalIP = CheckedIPv4(AWords[2]);
  ARec.LocalPort = PortOrZero(AWords[3]);
  ARec.PeerKey = UpperHex(AWords[4]);
  SendText(ARec, BuildPeer(Target.PublicIP, Target.PublicPort, Target.LocalIP, Target.LocalPort, Target.PeerKey,
                           Target.ID, Target.Tcp != nullptr));
  SendText(Target, BuildPeer(ARec.PublicIP, ARec.PublicPort, ARec.LocalIP, ARec.LocalPort, ARec.PeerKey,
                             ARec.ID.empty() ? "0" : ARec.ID, ARec.Tcp != nullptr));
  ++FStats.Matched;
  ClientEvent(&ARec, ARec.PublicIPValue, "Introduced helper " + Describe(ARec) + " to " + Describe(Target));
  Unpair(ARec);
  Unpair(Target);
  ARec.Partner = &Target;
  ARec.AskedID = Target.ID;
  Target.Partner = &ARec;
  LinkRoutes(ARec, Target);
  Target.HelperID = ARec.ID;
  Target.IntroducedAt = FNow == 0 ? 1 : FNow;
  if (!Target.Pinned) {
    ++FStats.IDsUsed;
    AssignID(Target);
    SendID(Target);
  }
}

void TRelay::HandleSession(TClientRec& ARec, const TWords& AWords) {
  if (!ARec.SessionBudget.Allow(FNow, KSessionCommandsPerWindow, KWindowMs)) return;  // ignored like malformed
  if (AWords.size() >= 2 && AWords[1] == KWordStart && (AWords.size() == 4 || AWords.size() == 5) &&
      !AWords[3].empty()) {
    // The partner word is shown and logged: only an ID form is taken.
    if (!IsIdOrZeroWord(AWords[2])) return;
    const char Role = AWords[3][0];
    if (ARec.SessionStart != 0 && ARec.SessionPartner == AWords[2] && ARec.SessionRole == Role) return;
    EndSession(ARec);
    ARec.SessionPartner = std::string(AWords[2]);
    ARec.SessionRole = Role;
    ARec.SessionStart = FNow == 0 ? 1 : FNow;
    ARec.SessionStartTime = WallClock();
    ClientEvent(&ARec, ARec.PublicIPValue, std::string("Session started: ") + Describe(ARec) + (Role == 'H' ? " is helped by " : " is helping ") +
          FormatID(ARec.SessionPartner));
  } else if (AWords.size() == 2 && AWords[1] == KWordEnd) {
    EndSession(ARec);
  }
}

void TRelay::EndSession(TClientRec& ARec) {
  if (ARec.SessionStart == 0) return;
  const std::uint64_t Duration = FNow - ARec.SessionStart;
  if (ARec.SessionRole == 'H') {
    ++FStats.SessionsFinished;
    FStats.SessionTimeMs += Duration;
    FStats.LongestSessionMs = std::max(FStats.LongestSessionMs, Duration);
    ClientEvent(&ARec, ARec.PublicIPValue, "Session ended: " + Describe(ARec) + " and " + FormatID(ARec.SessionPartner) + " after " +
          FormatDuration(Duration));
    LogSession(ARec, Duration / 1000);
    if (OnSessionLogged) OnSessionLogged(ARec, Duration / 1000);
  } else if (ARec.SessionRole == 'V') {
    const std::int64_t End = WallClock();
    const std::int64_t Start = ARec.SessionStartTime != 0 ? ARec.SessionStartTime
                                                          : End - static_cast<std::int64_t>(Duration / 1000);
    AskReport(ARec, Duration / 1000, Start, End);
    if (OnAskReport) OnAskReport(ARec, Duration / 1000, Start, End);
  }
  ARec.SessionStart = 0;
  ARec.SessionStartTime = 0;
  ARec.SessionPartner.clear();
  ARec.HelperID.clear();
}

// Routes exist only between mutual partners; what they counted is settled before they go, while
// both records still point at each other.
void TRelay::Unpair(TClientRec& ARec) {
  TClientRec* Partner = ARec.Partner;
  if (!Partner) return;
  if (Partner->Partner == &ARec) {
    ApplyRouteCount(ARec.Key, FRoutes.Unlink(ARec.Key));
    ApplyRouteCount(Partner->Key, FRoutes.Unlink(Partner->Key));
    Partner->Partner = nullptr;
  }
  ARec.Partner = nullptr;
}

// A UDP endpoint gets a route to its partner; TCP senders keep the locked path below.
void TRelay::LinkRoutes(TClientRec& AOne, TClientRec& AOther) {
  auto TargetOf = [](const TClientRec& ARec) {
    TRouteTarget To;
    To.Ip = ARec.PublicIPValue;
    To.Port = ARec.PublicPort;
    To.Tcp = ARec.Tcp;
    return To;
  };
  if (!AOne.Tcp) FRoutes.Link(AOne.Key, TargetOf(AOther));
  if (!AOther.Tcp) FRoutes.Link(AOther.Key, TargetOf(AOne));
}

void TRelay::SettleRoutes() {
  FRoutes.Settle([this](std::uint64_t AKey, const TRouteCount& ACount) { ApplyRouteCount(AKey, ACount); });
}

// The same books as HandlePacket and HandleForward keep for a datagram taken under the lock.
void TRelay::ApplyRouteCount(std::uint64_t AKey, const TRouteCount& ACount) {
  if (ACount.Packets == 0 && ACount.Dropped == 0) return;
  // A reader may have stamped its datagram after the tick the caller brought: the core's time
  // catches up, so that no age taken from it can run below zero.
  Advance(ACount.LastSeen);
  FStats.PacketsIn += ACount.Packets;
  FStats.BytesIn += ACount.Bytes;
  FStats.FwdPackets += ACount.Packets;
  FStats.FwdBytes += ACount.Bytes;
  FStats.FwdDropped += ACount.Dropped;
  FStats.PacketsOut += ACount.Packets - ACount.Dropped;
  FStats.BytesOut += ACount.Bytes - ACount.DroppedBytes;
  FStats.LastPacket = std::max(FStats.LastPacket, ACount.LastSeen);
  auto It = FClients.find(AKey);
  if (It == FClients.end()) return;
  TClientRec& Rec = *It->second;
  Rec.LastSeen = std::max(Rec.LastSeen, ACount.LastSeen);
  Rec.BytesIn += ACount.Bytes;
  Rec.FwdBytes += ACount.Bytes;
  if (Rec.Partner) Rec.Partner->BytesOut += ACount.Bytes;
}

// The locked path: TCP senders, and UDP senders without a route (dropped here).
void TRelay::HandleForward(std::uint64_t AKey, TByteView AData) {
  auto It = FClients.find(AKey);
  if (It == FClients.end() || AData.size() < 2 || AData[1] != KDgPeer) {
    ++FStats.FwdDropped;
    return;
  }
  TClientRec& Rec = *It->second;
  TClientRec* Partner = Rec.Partner;
  if (!Partner || Partner->Partner != &Rec) {
    ++FStats.FwdDropped;
    return;
  }
  const auto Len = static_cast<std::int64_t>(AData.size());
  Rec.LastSeen = FNow;
  Rec.BytesIn += Len;
  Rec.FwdBytes += Len;
  Partner->BytesOut += Len;
  ++FStats.FwdPackets;
  FStats.FwdBytes += Len;
  SendToClient(*Partner, AData, true);
}

// ---------------------------------------------------------------- sending

void TRelay::SendRaw(TByteView AData) {
  if (FCurTcp) {
    FCurTcp->Enqueue(AData, false);
  } else if (FTransport.HasUdp()) {
    FTransport.SendUdp(FCurIP, FCurPort, AData);
  } else {
    return;
  }
  ++FStats.PacketsOut;
  FStats.BytesOut += static_cast<std::int64_t>(AData.size());
}

bool TRelay::SendToClient(TClientRec& ARec, TByteView AData, bool ADroppable) {
  if (ARec.Tcp) {
    if (!ARec.Tcp->Enqueue(AData, ADroppable)) {
      if (ADroppable) ++FStats.FwdDropped;
      return false;
    }
  } else {
    if (!FTransport.HasUdp()) return false;
    FTransport.SendUdp(ARec.PublicIPValue, ARec.PublicPort, AData);
  }
  ++FStats.PacketsOut;
  FStats.BytesOut += static_cast<std::int64_t>(AData.size());
  return true;
}

void TRelay::SendText(TClientRec& ARec, const std::string& AText) {
  if (!ARec.Channel) return;
  TBytes Sealed = ARec.Channel->Seal(TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()));
  ARec.BytesOut += static_cast<std::int64_t>(Sealed.size());
  SendToClient(ARec, Sealed, false);
}

// ---------------------------------------------------------------- bookkeeping

std::string TRelay::Describe(const TClientRec& ARec) const {
  if (ARec.ID.empty()) return ARec.Endpoint;
  return FormatID(ARec.ID) + " (" + ARec.PublicIP + ")";
}

TIpLimit& TRelay::IpLimit(std::uint32_t AIp) {
  auto [It, Added] = FLimits.try_emplace(AIp);
  TIpLimit& Limit = It->second;
  if (Added) {
    Limit.WindowStart = FNow;
  } else if (FNow - Limit.WindowStart > KWindowMs) {
    Limit = TIpLimit{};
    Limit.WindowStart = FNow;
  }
  return Limit;
}

void TRelay::ClientGone(TClientRec& ARec, std::string_view AReason) {
  TClientRec* Partner = ARec.Partner;
  Unpair(ARec);
  if (Partner && Partner->Channel && !ARec.ID.empty()) SendText(*Partner, BuildPartnerGone(ARec.ID));
  if (ARec.Tcp) ARec.Tcp->MarkClosing();
  EndSession(ARec);
  auto Id = FByID.find(ARec.ID);
  if (Id != FByID.end() && Id->second == &ARec) FByID.erase(Id);
  if (ARec.Registered) {
    FStats.OnlineTimeMs += FNow - ARec.OnlineSince;
    ClientEvent(&ARec, ARec.PublicIPValue,
                Describe(ARec) + " offline (" + std::string(AReason) + ") after " + FormatDuration(FNow - ARec.OnlineSince));
  }
  ReportSuppressed(ARec.EventBudget, Describe(ARec));
  auto PerIP = FRecordsPerIP.find(ARec.PublicIPValue);
  if (PerIP != FRecordsPerIP.end() && --PerIP->second == 0) FRecordsPerIP.erase(PerIP);
  FClients.erase(ARec.Key);
}

void TRelay::Tick(std::uint64_t ANow) {
  TCoreLock Guard(*this);
  Advance(ANow);
  SettleRoutes();  // forwarding counts as a sign of life
  Sweep();
  SweepStores();
  ExpireIDs();
}

// The sweep and the ID expiry look only at the records their queues say are due: each record
// has one entry in the silence queue (made when it was created, moved on while it keeps
// talking) and one in the expiry queue per ID it was given.
void TRelay::WatchSilence(const TClientRec& ARec) {
  FSilence.Push({ARec.LastSeen + KClientTimeoutMs + 1, ARec.Key, ARec.Serial, 0});
}

void TRelay::WatchIdExpiry(const TClientRec& ARec) {
  FIdExpiry.Push({ARec.IDIssued + KIdLifetimeMs, ARec.Key, ARec.Serial, ARec.IDIssued});
}

void TRelay::Sweep() {
  std::vector<std::uint64_t> Silent;
  TDueEntry Due;
  while (FSilence.PopDue(FNow, Due)) {
    auto It = FClients.find(Due.Key);
    if (It == FClients.end() || It->second->Serial != Due.Serial) continue;
    if (AgeOf(It->second->LastSeen) > KClientTimeoutMs)
      Silent.push_back(Due.Key);
    else
      WatchSilence(*It->second);
  }
  for (std::uint64_t Key : Silent) {
    auto It = FClients.find(Key);
    if (It == FClients.end()) continue;
    ++FStats.Timeouts;
    ClientGone(*It->second, "no answer for 60 s");
  }
  std::vector<std::uint32_t> OldWindows;
  for (const auto& [Ip, Limit] : FLimits)
    if (AgeOf(Limit.WindowStart) > KWindowKeepMs) OldWindows.push_back(Ip);
  for (std::uint32_t Ip : OldWindows) FLimits.erase(Ip);
  // Summaries of the event lines that were held back, once their minute is over.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> StillHeld;
  for (const auto& [Key, Serial] : FHeldBack) {
    auto It = FClients.find(Key);
    if (It == FClients.end() || It->second->Serial != Serial || It->second->EventBudget.Suppressed == 0) continue;
    if (It->second->EventBudget.Expired(FNow, KWindowMs))
      ReportSuppressed(It->second->EventBudget, Describe(*It->second));
    else
      StillHeld.emplace_back(Key, Serial);
  }
  FHeldBack.swap(StillHeld);
  std::vector<std::uint32_t> QuietAddresses;
  for (auto& [Ip, Budget] : FAddressEvents) {
    if (!Budget.Expired(FNow, KWindowMs)) continue;
    ReportSuppressed(Budget, "address " + IPv4Text(Ip));
    QuietAddresses.push_back(Ip);
  }
  for (std::uint32_t Ip : QuietAddresses) FAddressEvents.erase(Ip);
  if (FNewAddressEvents.Expired(FNow, KWindowMs)) ReportSuppressed(FNewAddressEvents, "new client addresses");
  FPending.Expire(FNow);
}

void TRelay::ExpireIDs() {
  std::vector<TClientRec*> Due;
  TDueEntry Entry;
  while (FIdExpiry.PopDue(FNow, Entry)) {
    auto It = FClients.find(Entry.Key);
    if (It == FClients.end()) continue;
    TClientRec& Rec = *It->second;
    // An ID renewed, pinned or taken away since the entry was made has an entry of its own, or
    // none because it does not expire.
    if (Rec.Serial != Entry.Serial || Rec.IDIssued != Entry.Stamp || !Rec.Registered || Rec.ID.empty() ||
        Rec.Pinned)
      continue;
    if (AgeOf(Rec.IDIssued) >= KIdLifetimeMs) Due.push_back(&Rec);
  }
  for (TClientRec* Rec : Due) {
    if (AgeOf(Rec->IDIssued) < KIdLifetimeMs) continue;  // listed twice, renewed the first time
    ++FStats.IDsExpired;
    AssignID(*Rec);
    if (FTransport.HasUdp()) SendID(*Rec);
  }
}

// ---------------------------------------------------------------- views

TStats TRelay::Stats() {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  SettleRoutes();
  return FStats;
}

std::size_t TRelay::OnlineCount() const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  return FByID.size();
}

std::size_t TRelay::PendingShakes() const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  return FPending.Size();
}

std::map<std::string, std::string> TRelay::Pins() const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  return FPinned;
}

TRelaySnapshot TRelay::Snapshot(std::uint64_t /*ANow*/) {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  SettleRoutes();
  TRelaySnapshot Snap;
  Snap.Stats = FStats;
  Snap.Online = FByID.size();
  Snap.Records = FClients.size();
  Snap.UniqueIPs = FSeenIPs.size();
  std::map<std::string, int> Vias;
  Snap.Rows.reserve(FClients.size());
  for (const auto& [Key, Rec] : FClients) {
    if (Rec->SessionStart != 0 && Rec->SessionRole == 'H') ++Snap.InSession;
    if (!Rec->Via.empty()) ++Vias[Rec->Via];
    TClientRow Row;
    Row.ID = Rec->ID;
    Row.Endpoint = Rec->Endpoint;
    Row.SessionPartner = Rec->SessionPartner;
    Row.Registered = Rec->Registered;
    Row.SessionRole = Rec->SessionRole;
    Row.FirstSeen = Rec->FirstSeen;
    Row.LastSeen = Rec->LastSeen;
    Row.OnlineSince = Rec->OnlineSince;
    Row.SessionStart = Rec->SessionStart;
    Snap.Rows.push_back(std::move(Row));
  }
  std::stable_sort(Snap.Rows.begin(), Snap.Rows.end(),
                   [](const TClientRow& A, const TClientRow& B) { return A.FirstSeen < B.FirstSeen; });
  Snap.Vias.assign(Vias.begin(), Vias.end());
  return Snap;
}

}  // namespace kelvo
