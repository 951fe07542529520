// The relay side of TKelvoClient: construction, steps, the receive queue, the handshake, relay
// commands, the relay test and the choice between UDP and the TCP fallback.
#include "client/net/KelvoNet.h"

#include <algorithm>
#include <exception>

#include "client/net/KelvoNetText.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"

namespace kelvo {

namespace {

// Step periods in milliseconds; Poll sets each step's next due time this far after the moment it
// finds the step due.
constexpr std::uint64_t KTickMs = 1000;
constexpr std::uint64_t KPunchMs = 200;
constexpr std::uint64_t KPingMs = 5000;
constexpr std::uint64_t KHandshakeRepeatMs = 2000;
constexpr std::uint64_t KHelloRepeatMs = 20000;
// Tick drops the secure relay channel after this long without an opened relay command;
// FLastRelayRx is refreshed only by those commands and by a finished handshake.
constexpr std::uint64_t KRelayLostMs = 65000;
constexpr std::uint64_t KResolveRepeatMs = 10000;
constexpr std::uint64_t KTcpRetryMs = 30000;
// The timeout is checked in Tick, which runs once per KTickMs, so a silent test fails between 5
// and about 6 seconds after it started.
constexpr std::uint64_t KTestTimeoutMs = 5000;

std::string Str(std::uint64_t v) { return std::to_string(v); }

}  // namespace

TKelvoClient::TKelvoClient(IKelvoNetHost& AHost, const std::string& ARelayHost,
                           std::uint16_t ARelayPort, const std::string& ARelayKeyHex)
    : FHost(AHost), FRelayHost(ARelayHost), FRelayPort(ARelayPort) {
  // The key is used only when it decodes to exactly KPublicKeySize bytes; otherwise FRelayKey
  // stays empty and HandleHandshakeReply pins the first verified key the relay shows.
  TBytes key = HexToBytes(TrimText(ARelayKeyHex));
  if (key.size() == KPublicKeySize) FRelayKey = std::move(key);
  // An empty list turns the TCP fallback off; Tick then only ever sends UDP handshakes.
  FTcpPorts = ParsePortList(kelvo::TcpPortList());
  if (!FTcpPorts.empty()) FTcpPort = FTcpPorts[0];
}

TKelvoClient::~TKelvoClient() = default;

// ------------------------------------------------------------------ control

void TKelvoClient::Start() {
  FLocalIP = FHost.LocalIPv4();
  // The session key must exist before anything calls SendHello, which dereferences FPeerKey.
  NewSessionKey();
  Resolve();
  if (FRelayKey.empty())
    Log("No server key in Kelvo.ini yet; the first key the server shows will be pinned.");
  // The due time is set before the direct Tick, so Poll runs the next Tick one period later.
  FTimerDue = Now() + KTickMs;
  Tick();
}

bool TKelvoClient::Close() {
  // Zeroing the due times disables every step in Poll, and NextDueMs then returns UINT64_MAX.
  if (FState == rsConnected) Disconnect();
  if (FRelay) SendRelayText(BuildBye());
  FTimerDue = FPunchDue = FPingDue = 0;
  return FTcp;
}

void TKelvoClient::TestRelay() {
  // A running test is not restarted; only FinishTest clears the token.
  if (!FTestToken.empty()) return;
  FTestToken = BytesToHex(RandomBytes(4));
  FTestStart = Now();
  if (FRelayBlocked) {
    FinishTest(false, "Server key does not match Kelvo.ini");
  } else if (FRelay) {
    SendRelayText(BuildPing(FTestToken));
  } else {
    // Clearing these lets the next Tick resolve and handshake at once; HandleHandshakeReply sends
    // the ping when the channel comes up.
    FLastHandshake = 0;
    FResolveTried = false;
    Tick();
  }
}

void TKelvoClient::PinID(const std::string& AID, const std::string& ASecretHex) {
  FPinID = AID;
  FPinSecret = ASecretHex;
  SendPin();
}

void TKelvoClient::UnpinID() {
  // UNPIN goes out only when the relay knows of a pin or a pin request may still be pending.
  if (FIDPinned || !FPinSecret.empty()) SendRelayText(BuildUnpin());
  FPinID.clear();
  FPinSecret.clear();
  FIDPinned = false;
}

bool TKelvoClient::SendBookCommand(const std::string& AText) {
  if (!FRelay) return false;
  SendRelayText(AText);
  return true;
}

// ------------------------------------------------------------------ feeding and steps

void TKelvoClient::QueueDatagram(TRxPacket APacket) {
  // Empty datagrams are dropped here, so Dispatch can always read the first byte.
  if (APacket.Data.empty()) return;
  std::lock_guard<std::mutex> lock(FRxLock);
  FRxQueue.push_back(std::move(APacket));
}

void TKelvoClient::ResolveDone(const std::string& AHost, const std::string& AIP,
                               const std::string& AError) {
  // Results for any other host name are ignored.
  if (AHost != FRelayHost) return;
  FResolvePending = false;
  if (AIP.empty()) {
    FRelayIP.clear();
    Log("Cannot find server " + FRelayHost + ": " + AError);
    Status("Server not found");
    return;
  }
  FRelayIP = AIP;
  // The socket line is logged only on the first successful resolve.
  if (!FOpenLogged) {
    FOpenLogged = true;
    Log("Socket open on " + FLocalIP + ":" + Str(FHost.LocalPort()) + ", server " + FRelayHost +
        " (" + FRelayIP + ":" + Str(FRelayPort) + ")");
  }
}

void TKelvoClient::Poll() {
  RxTick();
  // A step that throws is logged and the remaining steps still run. Its due time was already moved
  // forward, so the step is retried one period later rather than on every Poll.
  auto guarded = [this](const char* AName, auto&& AStep) {
    try {
      AStep();
    } catch (const std::exception& e) {
      Log(std::string(AName) + " step failed: " + e.what());
    } catch (...) {
      Log(std::string(AName) + " step failed");
    }
  };
  std::uint64_t now = Now();
  if (FTimerDue && now >= FTimerDue) {
    FTimerDue = now + KTickMs;
    guarded("Timer", [this] { Tick(); });
  }
  if (FPunchDue && now >= FPunchDue) {
    FPunchDue = now + KPunchMs;
    guarded("Punch", [this] { PunchTick(); });
  }
  if (FPingDue && now >= FPingDue) {
    FPingDue = now + KPingMs;
    guarded("Ping", [this] { PingTick(); });
  }
}

std::uint64_t TKelvoClient::NextDueMs() const {
  std::uint64_t due = UINT64_MAX;
  for (std::uint64_t d : {FTimerDue, FPunchDue, FPingDue})
    if (d) due = std::min(due, d);
  return due;
}

void TKelvoClient::RxTick() {
  std::vector<TRxPacket> batch;
  {
    std::lock_guard<std::mutex> lock(FRxLock);
    // The lock is held only for the swap, so receiving threads are not blocked while the batch is
    // processed.
    batch.swap(FRxQueue);
  }
  // One bad datagram must not take the rest of the batch with it.
  for (const TRxPacket& packet : batch) {
    try {
      Dispatch(packet);
    } catch (const std::exception& e) {
      Log("Dropped a datagram from " + packet.IP + ":" + Str(packet.Port) + ": " + e.what());
    } catch (...) {
      Log("Dropped a datagram from " + packet.IP + ":" + Str(packet.Port));
    }
  }
}

void TKelvoClient::Tick() {
  std::uint64_t now = Now();
  if (!FTestToken.empty() && now - FTestStart > KTestTimeoutMs) {
    if (!FRelayIP.empty())
      FinishTest(false, "No answer from the server. Check that it runs and that UDP port " +
                            Str(FRelayPort) + " is open in its firewall.");
    else
      FinishTest(false, "Cannot find server " + FRelayHost);
  }
  // After a key mismatch, Tick does nothing beyond the test timeout.
  if (FRelayBlocked) return;
  if (FRelayIP.empty()) {
    // Lookups are repeated every KResolveRepeatMs. A dotted address resolves synchronously, so the
    // check below can pass on the same tick.
    if (!FResolveTried || now - FLastResolve >= KResolveRepeatMs) Resolve();
    if (FRelayIP.empty()) return;
  }
  if (FTcp) {
    std::string error;
    // A TCP link that ended while a channel was up is dropped so that it can handshake again.
    // Without a channel, the next port is queued. FUdpTries is reset, so UDP gets fresh tries.
    if (FHost.TcpState(error) == TTcpLinkState::tlDone) {
      Log("TCP " + Str(FTcpPort) + " to the server ended: " + error);
      StopTcp();
      FUdpTries = 0;
      if (FRelay)
        DropRelay("Lost the TCP connection to the server, reconnecting...");
      else
        NextTcpPort();
    }
  }
  // A running session ends after 35 s without peer traffic.
  if (FState == rsConnected && now - FLastPeerRx > 35000)
    LoseSession("The other PC stopped answering; the session has ended.");
  // With a secure channel, Tick only watches for silence and repeats HELLO every KHelloRepeatMs.
  if (FRelay) {
    if (now - FLastRelayRx > KRelayLostMs)
      DropRelay("Lost contact with the server, reconnecting...");
    else if (now - FLastHello >= KHelloRepeatMs)
      SendHello();
    return;
  }
  // Handshakes are at least KHandshakeRepeatMs apart; FLastHandshake 0, set by DropRelay and
  // TestRelay, allows one at once.
  if (FLastHandshake != 0 && now - FLastHandshake < KHandshakeRepeatMs) return;
  // Transport choice, traced with ports listed: UDP handshakes at t = 0, 2 and 4 s (FUdpTries 1 to
  // 3), then TCP at 6 s. After that, TCP is retried every KTcpRetryMs with UDP handshakes in
  // between. A queued next port (FTcpNext) is tried at once.
  if (!FTcp) {
    if (FTcpPorts.empty()) {
      ++FUdpTries;
      SendHandshake();
    } else if (FTcpNext) {
      StartTcp();
    } else if (FUdpTries < 3) {
      ++FUdpTries;
      SendHandshake();
    } else if (!FTcpEverTried || now - FTcpTried >= KTcpRetryMs) {
      StartTcp();
    } else {
      ++FUdpTries;
      SendHandshake();
    }
    return;
  }
  std::string error;
  TTcpLinkState state = FHost.TcpState(error);
  // While TCP is still connecting nothing is sent. Once connected, up to three handshakes go over
  // it, 2 s apart. A fourth turn without a reply moves on to the next port.
  if (state == TTcpLinkState::tlConnected) {
    if (FTcpTries < 3) {
      ++FTcpTries;
      SendHandshake();
    } else {
      Log("TCP " + Str(FTcpPort) + " answers, but not as a Kelvo Out server");
      StopTcp();
      FUdpTries = 0;
      NextTcpPort();
    }
  }
}

// ------------------------------------------------------------------ relay link

bool TKelvoClient::Resolve() {
  if (!FRelayIP.empty()) return true;
  FLastResolve = Now();
  FResolveTried = true;
  // A dotted IPv4 address skips the lookup and is delivered through ResolveDone directly.
  if (IsDottedIPv4(FRelayHost)) {
    ResolveDone(FRelayHost, FRelayHost, "");
    return true;
  }
  // Only one asynchronous lookup is pending at a time; ResolveDone clears the flag, and a failed
  // lookup leaves FRelayIP empty for Tick to retry.
  if (!FResolvePending) {
    FResolvePending = true;
    FHost.ResolveAsync(FRelayHost);
  }
  return !FRelayIP.empty();
}

void TKelvoClient::StartTcp() {
  if (FTcp || FTcpPorts.empty() || FRelayIP.empty()) return;
  // The index wraps to 0 if a shorter port list arrived meanwhile.
  if (FTcpIndex >= FTcpPorts.size()) FTcpIndex = 0;
  FTcpPort = FTcpPorts[FTcpIndex];
  FTcpNext = false;
  FTcpTried = Now();
  FTcpEverTried = true;
  FTcpTries = 0;
  Log("No answer from the server on UDP " + Str(FRelayPort) + "; trying TCP " + Str(FTcpPort) +
      " instead");
  Status("Trying the server on TCP port " + Str(FTcpPort) + "...");
  FHost.TcpStart(FRelayIP, FTcpPort, FRelayIP, FRelayPort);
  // From here on, SendDatagram routes relay datagrams through TcpSend.
  FTcp = true;
}

void TKelvoClient::NextTcpPort() {
  // Example with ports 8443, 443, 80: the index goes 0 to 1 with FTcpNext set, so Tick tries 443
  // at once. From 2 it wraps to 0 with FTcpNext clear, so Tick falls back to UDP and waits
  // KTcpRetryMs before TCP again.
  if (FTcpIndex + 1 < FTcpPorts.size()) {
    ++FTcpIndex;
    FTcpNext = true;
  } else {
    FTcpIndex = 0;
    FTcpNext = false;
  }
}

void TKelvoClient::StopTcp() {
  FTcp = false;
  FHost.TcpStop();
}

void TKelvoClient::Dispatch(const TRxPacket& APacket) {
  const TBytes& data = APacket.Data;
  if (data.empty()) return;
  // Only datagrams from the relay's exact IP and port count as relay traffic. A KDgRelayed
  // datagram carries a peer packet after its first byte and is passed on with an empty source
  // address.
  if (!FRelayIP.empty() && APacket.IP == FRelayIP && APacket.Port == FRelayPort) {
    if (data.size() >= 2 && data[0] == KDgRelayed) {
      HandlePeerPacket(TByteView(data).subspan(1), TKelvoAddr{});
      return;
    }
    HandleRelayPacket(data);
    return;
  }
  // Other senders are handled only when the first byte is KDgPeer; anything else is dropped.
  if (data[0] == KDgPeer) HandlePeerPacket(data, TKelvoAddr{APacket.IP, APacket.Port});
}

void TKelvoClient::HandleRelayPacket(TByteView AData) {
  switch (AData[0]) {
    case KDgHandshakeReply:
      HandleHandshakeReply(AData);
      break;
    case KDgSealedCommand: {
      TBytes plain;
      // Commands that fail to open are ignored, and FLastRelayRx is refreshed only after a
      // successful open.
      if (!FRelay || !FRelay->Open(AData, plain)) return;
      FLastRelayRx = Now();
      HandleRelayText(TrimText(BytesToString(plain)));
      break;
    }
    case KDgNewSession:
      // DropRelay clears FLastHandshake, so the next Tick may handshake again.
      if (FRelay) DropRelay("The server asked for a new secure session");
      break;
    default:
      break;
  }
}

void TKelvoClient::HandleHandshakeReply(TByteView AData) {
  // Replies are ignored while a channel exists or when no handshake is outstanding.
  if (FRelay || !FRelayEcdh) return;
  auto reply = ParseHandshakeReply(AData);
  if (!reply) return;
  const TBytes& identity = reply->RelaySigningPublic;
  TBytes secret;
  try {
    // The signature is checked before anything is concluded from the key shown: an unsigned
    // datagram with a foreign key must not be able to block the relay.
    TBytes transcript = RelayTranscript(FRelayEcdh->PublicKey(), FRelayRandom,
                                        reply->RelayEcdhPublic, identity);
    auto verifier = TEcdsaKey::CreateFromPublic(identity);
    if (!verifier->Verify(transcript, reply->Signature)) return;
    if (!FRelayKey.empty() && !SameBytes(FRelayKey, identity)) {
      FRelayBlocked = true;
      // Resetting the handshake key makes later replies fail the check at the top.
      FRelayEcdh.reset();
      Log("SECURITY: the server identified itself with key " + KeyFingerprint(identity) +
          ", but Kelvo.ini expects " + KeyFingerprint(FRelayKey) + ". Not connecting. " +
          "If the server was reinstalled, put its new key in Kelvo.ini.");
      Status("Server key mismatch");
      FinishTest(false, "Server key does not match Kelvo.ini");
      return;
    }
    // SharedSecret and the verifier may throw EKelvoCrypto, which is caught below; other
    // exceptions reach the catch in RxTick.
    secret = FRelayEcdh->SharedSecret(reply->RelayEcdhPublic);
  } catch (const EKelvoCrypto& e) {
    Log(std::string("Bad handshake from the server: ") + e.what());
    return;
  }
  bool pinned = false;
  // With no configured key, the first verified key is pinned and reported through OnRelayKeyPinned
  // so that the owner can store it.
  if (FRelayKey.empty()) {
    FRelayKey = identity;
    pinned = true;
  }
  TRelayKeys keys = RelaySessionKeys(secret, FRelayRandom);
  FRelay = std::make_unique<TSecureChannel>(KRelayPacketType, keys.C2S, keys.S2C,
                                            KLabelClientToRelay, KLabelRelayToClient);
  // The used handshake key is discarded, so a repeated reply is ignored.
  FRelayEcdh.reset();
  FLastRelayRx = Now();
  // Try counters restart, so a later loss of the link begins again with UDP handshakes.
  FUdpTries = 0;
  FTcpTries = 0;
  std::string fingerprint = KeyFingerprint(FRelayKey);
  Log("Secure connection to the server (AES-256-GCM) over " + Transport() + ", server key " +
      fingerprint);
  if (pinned) {
    Log("Server key pinned. Compare " + fingerprint + " with the key shown on the server.");
    if (OnRelayKeyPinned) OnRelayKeyPinned(*this, BytesToHex(FRelayKey));
  }
  Status("Secure connection to server");
  SendHello();
  // A running session is announced again on the new channel: 'V' when this side started it, 'H'
  // otherwise.
  if (FState == rsConnected)
    SendRelayText(BuildSessionStart(FPartnerID, FInitiator ? 'V' : 'H'));
  // A test that caused this reconnect sends its ping now.
  if (!FTestToken.empty()) SendRelayText(BuildPing(FTestToken));
}

void TKelvoClient::HandleRelayText(const std::string& AText) {
  if (AText.empty()) return;
  std::vector<std::string> w = SplitCommandWords(AText);
  if (w.empty()) return;
  const std::string& k = w[0];
  std::string second = w.size() > 1 ? w[1] : "";
  bool err = k == KMsgErr;
  // rfind at position 0 is a prefix test.
  auto startsWith = [](const std::string& s, const char* p) { return s.rfind(p, 0) == 0; };

  // These texts go to the owner unparsed, chosen by their first word. An ERR line joins the
  // handler whose command it answers, chosen by the prefix of its second word.
  if (k == KCmdFeedback || k == KMsgReportAsk || k == KCmdReport ||
      (err && (startsWith(second, "FEEDBACK") || startsWith(second, "REPORT_")))) {
    if (OnRegister) OnRegister(*this, AText);
  } else if (k == KMsgBrand || k == KMsgLogo) {
    if (OnBrand) OnBrand(*this, AText);
  } else if (k == KMsgBook || k == KMsgBookPart || k == KCmdBookPut || k == KCmdBookPair ||
             (err && startsWith(second, "BOOK"))) {
    if (OnBook) OnBook(*this, AText);
  } else if (k == KMsgPorts) {
    if (w.size() < 3) return;
    auto ports = ParsePortList(w[2]);
    std::string text = PortListText(ports);
    // Lists are compared in text form; only a changed list resets the port index and is stored
    // process-wide.
    if (text != PortListText(FTcpPorts)) {
      FTcpPorts = ports;
      FTcpIndex = 0;
      FTcpNext = false;
      SetTcpPortList(text);
      RaiseTcpPortsChanged();
      Log("The server's TCP fallback ports: " + text);
    }
  } else if (k == KMsgPartner && second == KWordGone) {
    HandlePartnerGone();
  } else if (k == KMsgId) {
    if (w.size() >= 2 && IsIdWord(w[1])) HandleID(w);
  } else if (k == KCmdPin && second == KWordOk && w.size() >= 3) {
    FPinID = w[2];
    FIDPinned = true;
    FIDExpires = 0;
    Log("ID " + FormatID(w[2]) + " is pinned; it stays valid until you unpin it");
    if (OnPin) OnPin(*this, true, w[2]);
  } else if (k == KMsgPeer) {
    if (w.size() >= 7) HandlePeer(w);
  } else if (k == KMsgPong) {
    // A PONG counts only when its token matches the running test; late answers are ignored.
    if (w.size() >= 5 && !FTestToken.empty() && w[1] == FTestToken)
      FinishTest(true, "server " + w[2] + ", " + w[3] + " online, up " + w[4]);
  } else if (err) {
    std::string failure;
    // Known error codes become user text; every other ERR is either a pin error or just logged.
    if (second == KErrUnknownId)
      failure = "That ID is not online.";
    else if (second == KErrRateLimit)
      failure = "Too many wrong IDs. Wait a minute and try again.";
    else if (second == KErrSelf)
      failure = "That is your own ID.";
    if (!failure.empty()) {
      // A late answer to our own request must not end a session another PC opened meanwhile.
      if (FState == rsConnected)
        Log(failure + " (" + AText + ")");
      else
        FailConnect(failure);
    } else if (second == KCmdPin) {
      HandlePinError(AText, w);
    } else {
      Log("Server error: " + AText);
    }
  }
}

void TKelvoClient::HandleID(const std::vector<std::string>& AWords) {
  const std::string& id = AWords[1];
  std::string third = AWords.size() > 2 ? AWords[2] : "";
  FIDPinned = third == KWordPinned;
  // An empty third word or PINNED means no expiry. Otherwise it is a number of seconds, capped at
  // ten years; an unreadable value gives 0 and expires at once. Example: "ID 123 600" sets
  // FIDExpires to now + 600000.
  if (third.empty() || FIDPinned) {
    FIDExpires = 0;
  } else {
    std::uint64_t secs = ParseNumber(third).value_or(0);
    secs = std::min<std::uint64_t>(secs, 10ull * 365 * 24 * 3600);
    FIDExpires = Now() + secs * 1000;
  }
  if (id != FMyID) {
    FMyID = id;
    // Only the first ID moves the state from offline to registered.
    if (FState == rsOffline) FState = rsRegistered;
    Log("My ID is " + FormatID(id));
    if (OnID) OnID(*this);
  }
  // While a secret is held, the pin request is repeated whenever the relay reports the ID as not
  // pinned.
  if (!FPinSecret.empty() && !FIDPinned) SendPin();
}

void TKelvoClient::HandlePinError(const std::string& AText, const std::vector<std::string>& AWords) {
  std::string word = AWords.size() > 2 ? AWords[2] : "";
  // A not-ready error keeps the pin state, so the request is retried when the next ID line
  // arrives.
  if (word == KErrPinNotReady) return;
  FPinID.clear();
  FPinSecret.clear();
  FIDPinned = false;
  std::string text = word == KErrPinTaken
                         ? "That ID is kept by another PC; this PC keeps its own ID instead."
                         : "The server did not accept the request to keep this ID.";
  Log(text + " (" + AText + ")");
  if (OnPin) OnPin(*this, false, text);
}

void TKelvoClient::SendPin() {
  if (FPinSecret.empty()) return;
  std::string id = FPinID.empty() ? FMyID : FPinID;
  // "0" is FMyID's value before the relay assigns an ID; the request waits until then.
  if (id == "0" || FMyID == "0") return;
  SendRelayText(BuildPin(id, FPinSecret));
}

void TKelvoClient::SendDatagram(const std::string& AIP, std::uint16_t APort, TByteView AData) {
  if (AData.empty()) return;
  bool toRelay = !FRelayIP.empty() && AIP == FRelayIP && APort == FRelayPort;
  // The relay closes a TCP link on a frame above this size and drops such datagrams on UDP.
  if (toRelay && AData.size() > KMaxRelayBound) return;
  // Over TCP, relay datagrams go through TcpSend, with a flag for relayed peer packets. When
  // TcpSend returns false, the datagram falls through to UDP.
  if (toRelay && FTcp && FHost.TcpSend(AData, AData[0] == KDgRelayed)) return;
  if (AIP.empty() || APort == 0) return;
  FHost.SendUdp(AIP, APort, AData);
}

void TKelvoClient::SendRelayText(const std::string& AText) {
  if (!FRelay) return;
  TBytes packet = FRelay->Seal(Utf8Bytes(AText));
  SendDatagram(FRelayIP, FRelayPort, packet);
}

void TKelvoClient::SendHandshake() {
  // A fresh key and random are made for each attempt. The reply transcript is built from the
  // current ones, so replies to earlier attempts fail verification.
  FRelayEcdh = std::make_unique<TEcdhKey>();
  FRelayRandom = RandomBytes(KClientRandomSize);
  SendDatagram(FRelayIP, FRelayPort,
               BuildHandshakeRequest(THandshakeRequest{FRelayEcdh->PublicKey(), FRelayRandom}));
  FLastHandshake = Now();
}

void TKelvoClient::SendHello() {
  FLastHello = Now();
  // FPeerKey must already exist; Start creates it through NewSessionKey.
  SendRelayText(BuildHello(FMyID, FLocalIP, FHost.LocalPort(), BytesToHex(FPeerKey->PublicKey()),
                           FRelayIP, FUnattended));
}

void TKelvoClient::DropRelay(const std::string& AReason) {
  // Clearing FLastHandshake lets the next Tick start a new handshake without waiting.
  FRelay.reset();
  FLastHandshake = 0;
  Log(AReason);
  Status("Reconnecting to server...");
}

void TKelvoClient::NewSessionKey() {
  FPeerKey = std::make_unique<TEcdhKey>();
  // Used partner keys belong to the old session key and are forgotten with it.
  FUsedPartnerKeys.clear();
  // The relay learns the new public key through HELLO.
  if (FRelay) SendHello();
}

void TKelvoClient::FinishTest(bool AOK, const std::string& AText) {
  if (FTestToken.empty()) return;
  FTestToken.clear();
  // The elapsed time is capped at INT32_MAX to fit the int in the event.
  int ms = static_cast<int>(std::min<std::uint64_t>(Now() - FTestStart, INT32_MAX));
  if (OnRelayTest) OnRelayTest(*this, AOK, ms, AText);
}

// ------------------------------------------------------------------ properties and events

int TKelvoClient::IDSecondsLeft() {
  std::uint64_t now = Now();
  // Returns 0 when there is no expiry or the ID has expired; for example, 90500 ms left gives 90.
  if (FIDExpires == 0 || FIDExpires <= now) return 0;
  return static_cast<int>((FIDExpires - now) / 1000);
}

std::string TKelvoClient::RelayFingerprint() const { return KeyFingerprint(FRelayKey); }

std::string TKelvoClient::Transport() const {
  return FTcp ? "TCP " + Str(FTcpPort) : "UDP " + Str(FRelayPort);
}

// Empty before Start has created the session key.
TBytes TKelvoClient::SessionPublicKey() const { return FPeerKey ? FPeerKey->PublicKey() : TBytes{}; }

std::string TKelvoClient::PeerAddress() const { return FPeer.IP + ":" + Str(FPeer.Port); }

void TKelvoClient::Log(const std::string& AText) {
  if (OnLog) OnLog(*this, AText);
}

void TKelvoClient::Status(const std::string& AText) {
  if (OnRelayStatus) OnRelayStatus(*this, AText);
}

}  // namespace kelvo
