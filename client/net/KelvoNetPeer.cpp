// The peer side of TKelvoClient: introduction, hole punching, the peer channel, session data,
// keep-alive and the ends of a session.
#include <algorithm>

#include "client/net/KelvoNet.h"
#include "client/net/KelvoNetText.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"

namespace kelvo {

namespace {

// One punch round every 200 ms; 50 rounds make the 10 s named in the failure line.
constexpr std::uint64_t KPunchMs = 200;
constexpr std::uint64_t KPingMs = 5000;
// A connected session gives way to a new introduction only after 12 s without an authentic packet
// from the partner.
constexpr std::uint64_t KTakeoverSilenceMs = 12000;
// A partner-gone notice ends a connected session only after 5 s of silence.
constexpr std::uint64_t KGoneSilenceMs = 5000;
constexpr int KPunchSteps = 50;
// For the first 14 rounds (about 2.8 s) only the direct candidates are punched, unless the server
// path was chosen from the start.
constexpr int KDirectOnlySteps = 14;
// Largest UDP payload on IPv4.
constexpr std::size_t KMaxUdpPayload = 65507;

// Example: "8080" gives 8080, while "70000" or a word that is not a number gives 0.
std::uint16_t PortWord(const std::string& AWord) {
  auto n = ParseNumber(AWord);
  return n && *n <= 65535 ? static_cast<std::uint16_t>(*n) : 0;
}

}  // namespace

// Does nothing while punching or connected; FInitiator picks 'V' rather than 'H' in the session
// start sent to the server.
void TKelvoClient::ConnectTo(const std::string& AID) {
  if (FState == rsPunching || FState == rsConnected) return;
  if (!FRelay) {
    FailConnect("Not connected to the server yet.");
    return;
  }
  FInitiator = true;
  Log("Asking server for " + FormatID(AID));
  SendRelayText(BuildConnect(AID, FLocalIP, FHost.LocalPort(), BytesToHex(FPeerKey->PublicKey())));
}

bool TKelvoClient::SendData(TByteView AData) {
  if (FState != rsConnected || !FPeerChannel || AData.empty()) return false;
  // Below 0x80 the partner would read the packet as a control text.
  if (AData[0] < 0x80) return false;
  // Example: the sealed size is the data plus KSealOverhead; through the server one more byte must
  // fit KMaxRelayBound, and directly it must fit 65507.
  std::size_t sealed = AData.size() + KSealOverhead;
  if (FPeerViaRelay ? sealed + 1 > KMaxRelayBound : sealed > KMaxUdpPayload) return false;
  SendPeerPacket(FPeer, FPeerChannel->Seal(AData));
  return true;
}

void TKelvoClient::SendText(const std::string& AText) {
  if (FState == rsConnected) SendPeerText(FPeer, "MSG " + AText);
}

// ResetSession(true) sends BYE before the channel is torn down.
void TKelvoClient::Disconnect() {
  if (FState != rsConnected) return;
  ResetSession(true);
  Log("Disconnected");
  if (OnDisconnected) OnDisconnected(*this);
}

// Word layout: 1 and 2 are the public IP and port, 3 and 4 the LAN ones, 5 the partner key in hex,
// 6 its ID, 7 its name or "-", 8 an optional T or U for the partner's path to the server.
void TKelvoClient::HandlePeer(const std::vector<std::string>& AWords) {
  std::uint64_t now = Now();
  if (FState == rsConnected) {
    if (now - FLastPeerRx <= KTakeoverSilenceMs) return;
    // This tears down without ResetSession, so the session key is not renewed; that is why the
    // used-key check below is needed.
    FPunchDue = FPingDue = 0;
    FPeerChannel.reset();
    FCheckNumber.clear();
    FInitiator = false;
    FState = rsRegistered;
    SendRelayText(BuildSessionEnd());
    Log("The previous partner stopped answering; it makes way for the new one");
    if (OnDisconnected) OnDisconnected(*this);
  }
  // After a takeover the state is rsRegistered and the introduction goes on; a punch already under
  // way or a partner still heard makes it be ignored.
  if (FState == rsPunching || FState == rsConnected) return;

  FPartnerName = AWords.size() > 7 && AWords[7] != "-" ? AWords[7] : "";
  TBytes partnerKey = HexToBytes(AWords[5]);
  // The session key survives a takeover; a partner key that was already paired with it would
  // rebuild the same channel keys with the counters back at the start.
  for (const TBytes& used : FUsedPartnerKeys) {
    if (SameBytes(used, partnerKey)) {
      FailConnect("The partner sent a key that was already used with this session key; refused.");
      return;
    }
  }
  const TBytes& myKey = FPeerKey->PublicKey();
  try {
    // Any EKelvoCrypto here ends in FailConnect; the key is recorded as used only once the channel
    // is built.
    TBytes secret = FPeerKey->SharedSecret(partnerKey);
    TPeerKeys keys = PeerSessionKeys(secret, myKey, partnerKey);
    FPeerChannel = std::make_unique<TSecureChannel>(KPeerPacketType, keys.SendKey, keys.RecvKey,
                                                    keys.SendLabel, keys.RecvLabel);
    FCheckNumber = PeerCheckNumber(myKey, partnerKey);
  } catch (const EKelvoCrypto& e) {
    FailConnect(std::string("The partner sent an invalid key: ") + e.what());
    return;
  }
  FUsedPartnerKeys.push_back(partnerKey);
  FPartnerKey = partnerKey;
  FPartnerID = AWords[6];

  FCandidates.clear();
  TKelvoAddr pub{AWords[1], PortWord(AWords[2])};
  TKelvoAddr lan{AWords[3], PortWord(AWords[4])};
  FCandidates.push_back(pub);
  FPartnerPublic = pub;
  // The LAN address is punched only when it differs from the public one, so the same address is
  // not tried twice.
  if (!(lan == pub)) FCandidates.push_back(lan);

  FPartnerRelay = '-';
  if (AWords.size() > 8 && (AWords[8] == "T" || AWords[8] == "U")) FPartnerRelay = AWords[8][0];
  FPeerViaRelay = false;
  FPeer = TKelvoAddr{};
  // The server path is used from the start when the partner is on TCP or we have a TCP link, and
  // only when the server announced relaying at all; an empty address stands for that path in
  // SendPeerPacket.
  FRelayPunch = FPartnerRelay != '-' && (FPartnerRelay == 'T' || FTcp);
  if (FRelayPunch) {
    FCandidates.clear();
    Log("Partner " + FormatID(FPartnerID) +
        "; one of us is on the TCP fallback, so the session goes through the server");
  } else {
    Log("Partner " + FormatID(FPartnerID) + " is at " + pub.IP + ":" + std::to_string(pub.Port) +
        " (LAN " + lan.IP + ":" + std::to_string(lan.Port) + "), punching...");
  }
  // Set before PunchTick, which returns early in any other state; the first round goes out now and
  // the next after 200 ms.
  FState = rsPunching;
  FPunchTries = 0;
  PunchTick();
  if (FState == rsPunching) FPunchDue = Now() + KPunchMs;
}

// Example: with partner mode 'U' and no TCP link, rounds 1 to 14 go direct only, rounds 15 to 50
// also through the server, and round 51 fails the connect.
void TKelvoClient::PunchTick() {
  if (FState != rsPunching) {
    FPunchDue = 0;
    return;
  }
  ++FPunchTries;
  if (FPunchTries <= KPunchSteps) {
    std::string punch = "PUNCH " + FMyID;
    for (const TKelvoAddr& c : FCandidates) SendPeerText(c, punch);
    if (FPartnerRelay != '-' && FPunchTries > KDirectOnlySteps) FRelayPunch = true;
    if (FRelayPunch) SendPeerText(TKelvoAddr{}, punch);
    return;
  }
  std::string line = FHost.LocalTimeText() + ": with " + FormatID(FPartnerID) +
                     " FAILED after 10 s (tried " + std::to_string(FCandidates.size()) +
                     " direct address(es)" + (FRelayPunch ? " and the server" : "") +
                     "; server offers relaying: ";
  if (FPartnerRelay == '-')
    line += "no (older server)";
  else
    line += std::string("yes, other PC on ") + (FPartnerRelay == 'T' ? "TCP" : "UDP");
  line += ")";
  SetLastLinkText(line);
  FailConnect(FPartnerRelay == '-'
                  ? "Could not reach the other PC directly. One of the networks blocks it."
                  : "Could not reach the other PC, directly or through the server. Help > Test "
                    "the connection shows where it stops.");
}

void TKelvoClient::PingTick() {
  if (FState != rsConnected) {
    FPingDue = 0;
    return;
  }
  SendPeerText(FPeer, "PING");
}

// While connected, a partner heard within the last 5 s is kept; while punching, the attempt fails
// at once.
void TKelvoClient::HandlePartnerGone() {
  if (FState == rsConnected) {
    if (Now() - FLastPeerRx > KGoneSilenceMs)
      LoseSession("The other PC went offline; the session has ended.");
  } else if (FState == rsPunching) {
    FailConnect("The other PC went offline.");
  }
}

void TKelvoClient::HandlePeerPacket(TByteView AData, const TKelvoAddr& ASource) {
  if ((FState != rsPunching && FState != rsConnected) || !FPeerChannel) return;
  // Authentic packets are taken from either path while connected: the partner may have fixed
  // the other path than we did. We keep sending on ours.
  TBytes plain;
  // Packets that fail to open or decrypt to nothing are dropped silently, and only authentic ones
  // refresh FLastPeerRx for the takeover and gone checks.
  if (!FPeerChannel->Open(AData, plain) || plain.empty()) return;
  bool connected = FState == rsConnected;
  if (connected) FLastPeerRx = Now();
  // A first byte of 0x80 or more is application data, matching SendData's rule; it is delivered
  // only once connected.
  if (plain[0] >= 0x80) {
    if (connected && OnData) OnData(*this, plain);
    return;
  }
  std::string text = TrimText(BytesToString(plain));
  std::vector<std::string> w = SplitCommandWords(text);
  if (w.empty()) return;  // only blanks
  const std::string& k = w[0];
  // The PUNCHACK goes back to the exact source so both sides learn the path; once connected,
  // PeerPathFound ignores it, so later PUNCHes are acknowledged without changing FPeer.
  if (k == "PUNCH") {
    SendPeerText(ASource, "PUNCHACK");
    PeerPathFound(ASource);
  } else if (k == "PUNCHACK") {
    PeerPathFound(ASource);
  } else if (!connected) {
    return;
  } else if (k == "MSG") {
    // Example: "MSG  hi" loses its first four characters and trims to "hi"; a bare "MSG" gives an
    // empty message.
    if (OnMessage) OnMessage(*this, TrimText(text.size() > 4 ? text.substr(4) : ""));
  } else if (k == "BYE") {
    ResetSession(false);
    Log("Partner disconnected");
    if (OnDisconnected) OnDisconnected(*this);
  }
}

// The first authentic PUNCH or PUNCHACK decides the path; a source with an empty IP means the
// packet came through the server.
void TKelvoClient::PeerPathFound(const TKelvoAddr& ASource) {
  if (FState != rsPunching) return;
  FPunchDue = 0;
  FPeer = ASource;
  FPeerViaRelay = ASource.IP.empty();
  FState = rsConnected;
  FLastPeerRx = Now();
  FPingDue = Now() + KPingMs;
  SetLastLinkText(FHost.LocalTimeText() + ": with " + FormatID(FPartnerID) +
                  (FPeerViaRelay ? " through the server (no direct path found)"
                                 : " directly to " + PeerAddress()));
  if (FPeerViaRelay)
    Log("Encrypted link to the other PC through the server (no direct path; the server passes "
        "the packets on but cannot read them, AES-256-GCM). Check number " +
        FCheckNumber);
  else
    Log("Direct encrypted link to " + PeerAddress() + " (AES-256-GCM). Check number " +
        FCheckNumber);
  SendRelayText(BuildSessionStart(FPartnerID, FInitiator ? 'V' : 'H'));
  if (OnConnected) OnConnected(*this);
}

void TKelvoClient::SendPeerText(const TKelvoAddr& AAddr, const std::string& AText) {
  if (!FPeerChannel) return;
  SendPeerPacket(AAddr, FPeerChannel->Seal(Utf8Bytes(AText)));
}

void TKelvoClient::SendPeerPacket(const TKelvoAddr& AAddr, TByteView AData) {
  // An empty IP sends through the server, wrapped; without a known relay address the packet is
  // dropped.
  if (!AAddr.IP.empty())
    SendDatagram(AAddr.IP, AAddr.Port, AData);
  else if (!FRelayIP.empty())
    SendDatagram(FRelayIP, FRelayPort, WrapRelayed(AData));
}

void TKelvoClient::ResetSession(bool ASendBye) {
  bool wasConnected = FState == rsConnected;
  // BYE has to go out before EndPeerChannel, since SendPeerText needs the channel.
  if (ASendBye && wasConnected) SendPeerText(FPeer, "BYE");
  FPunchDue = FPingDue = 0;
  // Back to rsRegistered when an ID other than "0" is held; the server hears of a session end only
  // if one was connected, and each reset makes a new session key.
  FState = FMyID != "0" ? rsRegistered : rsOffline;
  EndPeerChannel();
  if (wasConnected) SendRelayText(BuildSessionEnd());
  NewSessionKey();
}

void TKelvoClient::EndPeerChannel() {
  FPeerChannel.reset();
  FCheckNumber.clear();
  FInitiator = false;
  FPeerViaRelay = false;
  FRelayPunch = false;
}

void TKelvoClient::LoseSession(const std::string& AText) {
  if (FState != rsConnected) return;
  ResetSession(false);
  Log(AText);
  if (OnDisconnected) OnDisconnected(*this);
}

void TKelvoClient::FailConnect(const std::string& AText) {
  // Resets in any state, including during punching, before the failure callback.
  ResetSession(false);
  Log(AText);
  if (OnFailed) OnFailed(*this, AText);
}

}  // namespace kelvo
