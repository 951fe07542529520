/*
 * Plays the relay server on the simulated network, over UDP on one port and TCP on each listed
 * port. Each session is a TRecord keyed by "U" plus the public address for UDP or "T" plus the
 * connection number for TCP, so a client that reaches the relay both ways has two separate
 * sessions. Handle sets up a sealed channel on a handshake request, unseals commands for
 * HandleText and forwards peer datagrams between mutual partners. HandleText logs every command in
 * Commands and answers the hello, connect, ping, pin, unpin and bye commands. The Silent, Forward,
 * AnnounceTransport, PinnedIds and AnswerPins flags switch parts of this behaviour.
 */
#include "SimRelay.h"

#include "protocol/RelayCommands.h"

namespace kelvo::sim {

TSimRelay::TSimRelay(TSimNet& ANet, const std::string& AIP, std::uint16_t AUdpPort,
                     std::vector<std::uint16_t> ATcpPorts)
    : FNet(ANet), FIP(AIP), FUdpPort(AUdpPort), FTcpPorts(std::move(ATcpPorts)),
      FKey(TEcdsaKey::CreateNew()) {
  // Realm 0 makes the relay a public host.
  FNet.AddHost(0, AIP, this);
  for (std::uint16_t p : FTcpPorts) FNet.AddTcpListener(AIP, p, this);
}

int TSimRelay::Count(const std::string& APrefix) const {
  int n = 0;
  for (const std::string& c : Commands)
    if (c.rfind(APrefix, 0) == 0) ++n;
  return n;
}

std::string TSimRelay::KeyOf(const TEndpoint& AFrom, int AConn) {
  return AConn ? "T" + std::to_string(AConn) : "U" + AFrom.Text();
}

// Ids are decimal numbers counting up from 512000001.
std::string TSimRelay::NewId() { return std::to_string(512000001 + FNextId++); }

void TSimRelay::OnDatagram(const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData) {
  // Silent drops every datagram unanswered.
  if (ATo.Port != FUdpPort || Silent) return;
  Handle(KeyOf(AFrom, 0), AFrom, 0, AData);
}

void TSimRelay::OnTcpOpen(int AConn, const TEndpoint& AFrom) {
  FReaders[AConn] = std::make_unique<TFrameReader>(KMaxRelayTcpFrame);
  FConnFrom[AConn] = AFrom;
}

void TSimRelay::OnTcpData(int AConn, const TBytes& AData) {
  auto reader = FReaders.find(AConn);
  if (reader == FReaders.end() || Silent) return;
  reader->second->Feed(AData);
  TBytes frame;
  while (true) {
    TFrameStatus status = reader->second->Next(frame);
    if (status == TFrameStatus::fsNeedMore) break;
    if (status == TFrameStatus::fsBadLength) {
      // The fault the client must never provoke: the connection is closed.
      Commands.push_back("TCP CLOSED BAD FRAME");
      FNet.TcpServerClose(AConn);
      // Called directly because TcpServerClose never notifies the listener.
      OnTcpClosed(AConn);
      return;
    }
    Handle(KeyOf({}, AConn), FConnFrom[AConn], AConn, frame);
  }
}

void TSimRelay::CloseTcp() {
  std::vector<int> conns;
  // Keys are copied first because OnTcpClosed erases from FReaders inside the loop.
  for (const auto& [conn, reader] : FReaders) conns.push_back(conn);
  for (int conn : conns) {
    FNet.TcpServerClose(conn);
    OnTcpClosed(conn);
  }
}

void TSimRelay::OnTcpClosed(int AConn) {
  FReaders.erase(AConn);
  Forget(KeyOf({}, AConn));
}

void TSimRelay::Forget(const std::string& AKey) {
  auto it = FRecords.find(AKey);
  if (it == FRecords.end()) return;
  std::string partner = it->second.Partner;
  std::string id = it->second.Id;
  FRecords.erase(it);
  auto p = FRecords.find(partner);
  // The partner is told, with the forgotten record's id, only if it still points back at this key.
  if (p != FRecords.end() && p->second.Partner == AKey) {
    p->second.Partner.clear();
    SendText(partner, BuildPartnerGone(id));
  }
}

void TSimRelay::Send(const std::string& AKey, const TBytes& AData) {
  auto it = FRecords.find(AKey);
  if (it == FRecords.end()) return;
  // TCP sessions get length-framed data; UDP sessions get the raw datagram from the relay's UDP
  // port to the recorded public endpoint.
  if (it->second.Conn)
    FNet.TcpServerSend(it->second.Conn, FrameDatagram(AData));
  else
    FNet.SendUdp(0, TEndpoint{FIP, FUdpPort}, it->second.Public, AData);
}

void TSimRelay::SendText(const std::string& AKey, const std::string& AText) {
  auto it = FRecords.find(AKey);
  // Records without a channel get nothing; each text sent is logged with the record's id.
  if (it == FRecords.end() || !it->second.Channel) return;
  Sent.emplace_back(it->second.Id, AText);
  Send(AKey, it->second.Channel->Seal(Utf8Bytes(AText)));
}

void TSimRelay::SendTo(const std::string& AId, const std::string& AText) {
  for (auto& [key, rec] : FRecords)
    if (rec.Id == AId) {
      SendText(key, AText);
      return;
    }
}

void TSimRelay::SendToAll(const std::string& AText) {
  for (auto& [key, rec] : FRecords) SendText(key, AText);
}

void TSimRelay::Handle(const std::string& AKey, const TEndpoint& AFrom, int AConn,
                       const TBytes& AData) {
  if (AData.empty()) return;
  switch (AData[0]) {
    case KDgHandshakeRequest: {
      auto req = ParseHandshakeRequest(AData);
      if (!req) return;
      TEcdhKey eph;
      TBytes secret;
      try {
        secret = eph.SharedSecret(req->ClientEcdhPublic);
      } catch (const EKelvoCrypto&) {
        return;
      }
      TBytes sig = FKey->Sign(RelayTranscript(req->ClientEcdhPublic, req->ClientRandom,
                                              eph.PublicKey(), FKey->PublicKey()));
      // FRecords[AKey] reuses an existing record, so a repeated handshake replaces the channel and
      // address but keeps Id, Hello and Partner.
      TRecord& rec = FRecords[AKey];
      rec.Public = AFrom;
      rec.Conn = AConn;
      TRelayKeys keys = RelaySessionKeys(secret, req->ClientRandom);
      rec.Channel = std::make_unique<TSecureChannel>(KRelayPacketType, keys.S2C, keys.C2S,
                                                     KLabelRelayToClient, KLabelClientToRelay);
      rec.BadInRow = 0;
      Send(AKey, BuildHandshakeReply(THandshakeReply{eph.PublicKey(), FKey->PublicKey(), sig}));
      return;
    }
    case KDgSealedCommand: {
      auto it = FRecords.find(AKey);
      // With no session for this key there is no record to send through, so the one-byte
      // new-session reply goes straight back to the sender.
      if (it == FRecords.end() || !it->second.Channel) {
        TBytes one{KDgNewSession};
        if (AConn)
          FNet.TcpServerSend(AConn, FrameDatagram(one));
        else
          FNet.SendUdp(0, TEndpoint{FIP, FUdpPort}, AFrom, one);
        return;
      }
      TBytes plain;
      if (!it->second.Channel->Open(AData, plain)) {
        // From the third bad datagram in a row, each further bad one sends another new-session
        // request until one opens.
        if (++it->second.BadInRow >= 3) Send(AKey, TBytes{KDgNewSession});
        return;
      }
      it->second.BadInRow = 0;
      HandleText(AKey, BytesToString(plain));
      return;
    }
    case KDgRelayed: {
      // Only peer datagrams within the size limit are forwarded, and only between records that
      // name each other as partner.
      if (!Forward || AData.size() < 2 || AData[1] != KDgPeer || AData.size() > KMaxRelayedDatagram)
        return;
      auto it = FRecords.find(AKey);
      if (it == FRecords.end() || it->second.Partner.empty()) return;
      auto p = FRecords.find(it->second.Partner);
      if (p == FRecords.end() || p->second.Partner != AKey) return;
      ++Forwarded;
      Send(p->first, AData);
      return;
    }
    default:
      return;
  }
}

void TSimRelay::HandleText(const std::string& AKey, const std::string& AText) {
  Commands.push_back(AText);
  std::vector<std::string> w = SplitCommandWords(AText);
  if (w.empty()) return;
  TRecord& rec = FRecords[AKey];
  const std::string& k = w[0];
  if (k == KCmdHello && w.size() >= 5) {
    rec.LanIP = w[2];
    rec.LanPort = static_cast<std::uint16_t>(std::stoul(w[3]));
    rec.KeyHex = w[4];
    // The id survives repeated hellos; ports and brand go out only on the first.
    if (rec.Id.empty()) rec.Id = NewId();
    if (!rec.Hello) {
      rec.Hello = true;
      SendText(AKey, BuildPorts(FUdpPort, FTcpPorts));
      SendText(AKey, BuildBrand("-", 0, "-"));
    }
    SendText(AKey, BuildIdReply(rec.Id, 600));
  } else if (k == KCmdConnect && w.size() == 5) {
    std::string target;
    for (auto& [key, r] : FRecords)
      if (r.Hello && r.Id == w[1]) target = key;
    if (target.empty()) return SendText(AKey, BuildErr(KErrUnknownId));
    if (target == AKey) return SendText(AKey, BuildErr(KErrSelf));
    rec.LanIP = w[2];
    rec.LanPort = static_cast<std::uint16_t>(std::stoul(w[3]));
    rec.KeyHex = w[4];
    TRecord& t = FRecords[target];
    auto peer = [this](const TRecord& r) {
      std::string text = BuildPeer(r.Public.IP, r.Public.Port, r.LanIP, r.LanPort, r.KeyHex, r.Id,
                                   r.Conn != 0);
      if (!AnnounceTransport) {
        auto words = SplitCommandWords(text);
        text.clear();
        // Without AnnounceTransport only the first seven words are kept, dropping what BuildPeer
        // appends after them.
        for (std::size_t i = 0; i < 7; ++i) text += (i ? " " : "") + words[i];
      }
      return text;
    };
    SendText(AKey, peer(t));
    SendText(target, peer(rec));
    // Unless PinnedIds, the target gets a fresh id after every connect to it.
    if (!PinnedIds) {
      t.Id = NewId();
      SendText(target, BuildIdReply(t.Id, 600));
    }
    // Partnering overwrites any earlier partners without telling them.
    rec.Partner = target;
    t.Partner = AKey;
  } else if (k == KCmdPing && w.size() == 2) {
    SendText(AKey, BuildPong(w[1], FRecords.size(), "00:00:05"));
  } else if (k == KCmdPin && w.size() == 3 && AnswerPins) {
    // A pin before hello is refused; otherwise the record takes the requested id.
    if (!rec.Hello) return SendText(AKey, BuildErr(KErrPin, KErrPinNotReady));
    rec.Id = w[1];
    SendText(AKey, BuildPinOk(w[1]));
    SendText(AKey, BuildIdPinned(w[1]));
  } else if (k == KCmdUnpin) {
    SendText(AKey, BuildUnpinOk());
  } else if (k == KCmdBye) {
    Forget(AKey);
  }
}

}  // namespace kelvo::sim
