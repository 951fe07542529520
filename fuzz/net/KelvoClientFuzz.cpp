// Fuzz target for the relay client core. Every input starts a fresh client on a manual clock,
// lets it finish a real handshake with an in-process relay stand-in and register, then plays
// records chosen by the input: command texts sealed with the relay's channel, raw datagrams
// from the relay's address or elsewhere, PEER introductions with real partner keys, texts and
// data sealed with the partner's channel (relayed or direct), user actions, TCP link changes
// and the passing of time. Besides the sanitizers, a few rules of the client are checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Hex.h"
#include "client/net/KelvoNet.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"

namespace {

using namespace kelvo;

constexpr const char* KRelayIP = "198.51.100.1";
constexpr std::uint16_t KRelayPort = 47800;
constexpr const char* KPartnerIP = "203.0.113.9";
constexpr std::uint16_t KPartnerPort = 4000;
constexpr const char* KPartnerID = "512000099";
constexpr const char* KMyID = "512000001";

[[noreturn]] void Broken(const char* AWhat) {
  std::fprintf(stderr, "client rule broken: %s\n", AWhat);
  std::abort();
}

struct TOut {
  std::string IP;
  std::uint16_t Port;
  TBytes Data;
};

class TFuzzHost final : public IKelvoNetHost {
 public:
  std::uint64_t Now = 1000000;
  TTcpLinkState Tcp = TTcpLinkState::tlNone;
  std::vector<TOut> Out;

  std::uint64_t NowMs() override { return Now; }
  std::string LocalTimeText() override { return "2026-01-02 03:04"; }
  std::uint16_t LocalPort() override { return 40001; }
  std::string LocalIPv4() override { return "10.0.0.2"; }
  void SendUdp(const std::string& AIP, std::uint16_t APort, TByteView AData) override {
    Out.push_back(TOut{AIP, APort, TBytes(AData.begin(), AData.end())});
  }
  void ResolveAsync(const std::string&) override {}
  void TcpStart(const std::string&, std::uint16_t, const std::string&, std::uint16_t) override {
    Tcp = TTcpLinkState::tlConnecting;
  }
  TTcpLinkState TcpState(std::string& AError) override {
    if (Tcp == TTcpLinkState::tlDone) AError = "closed by the fuzzer";
    return Tcp;
  }
  bool TcpSend(TByteView AData, bool) override {
    if (Tcp != TTcpLinkState::tlConnected) return Tcp != TTcpLinkState::tlNone;
    Out.push_back(TOut{KRelayIP, KRelayPort, TBytes(AData.begin(), AData.end())});
    return true;
  }
  void TcpStop() override { Tcp = TTcpLinkState::tlNone; }
  void DeriveCheckNumber(std::uint64_t, TByteView, TByteView) override {}
};

// Keys that outlive the inputs: making them is the slow part.
struct TKeys {
  std::unique_ptr<TEcdsaKey> Relay = TEcdsaKey::CreateNew();
  TEcdhKey Partner[2];
};

class TWorld {
 public:
  explicit TWorld(TKeys& AKeys) : FKeys(AKeys) {
    SetTcpPortList("8443,443,80");
    ClearTcpPortsChanged();
    SetLastLinkText("");
    Client = std::make_unique<TKelvoClient>(Host, KRelayIP, KRelayPort,
                                            BytesToHex(FKeys.Relay->PublicKey()));
    TKelvoClient& c = *Client;
    // KELVO_FUZZ_TRACE=1 prints what the client says while an input is replayed.
    if (std::getenv("KELVO_FUZZ_TRACE"))
      c.OnLog = [](TKelvoClient& s, const std::string& t) {
        std::fprintf(stderr, "[state %d] %s\n", static_cast<int>(s.State()), t.c_str());
      };
    c.OnConnected = [](TKelvoClient& s) {
      if (s.State() != rsConnected) Broken("OnConnected outside a session");
    };
    c.OnMessage = [](TKelvoClient& s, const std::string& t) {
      if (s.State() != rsConnected) Broken("OnMessage outside a session");
      if (std::getenv("KELVO_FUZZ_TRACE")) std::fprintf(stderr, "message: %s\n", t.c_str());
    };
    c.OnData = [](TKelvoClient& s, TByteView d) {
      if (s.State() != rsConnected) Broken("OnData outside a session");
      if (d.empty() || d[0] < 0x80) Broken("OnData with a control kind");
    };
    c.Start();
    Settle();
  }

  TFuzzHost Host;
  std::unique_ptr<TKelvoClient> Client;

  // Lets the client run its due steps and the stand-in answer, a few rounds at most.
  void Settle() {
    for (int round = 0; round < 4; ++round) {
      Client->Poll();
      if (Host.Out.empty()) break;
      std::vector<TOut> out;
      out.swap(Host.Out);
      for (const TOut& o : out) Inspect(o);
    }
    Check();
  }

  // Moves the clock to ATarget, stopping at every step that falls due on the way (at most a
  // few hundred of them, so that long jumps stay cheap).
  void Advance(std::uint64_t ATarget) {
    for (int i = 0; i < 400; ++i) {
      std::uint64_t due = Client->NextDueMs();
      if (due > ATarget) break;
      Host.Now = std::max(Host.Now, due);
      Settle();
    }
    Host.Now = std::max(Host.Now, ATarget);
    Settle();
  }

  // A relay that ignores handshake requests (the client then turns to the TCP fallback).
  bool Silent = false;

  void FromRelay(TByteView AData) { Deliver(KRelayIP, KRelayPort, AData); }

  void Deliver(const std::string& AIP, std::uint16_t APort, TByteView AData) {
    Client->QueueDatagram(TRxPacket{TBytes(AData.begin(), AData.end()), AIP, APort});
    Settle();
  }

  void Command(const std::string& AText) {
    if (!FRelayChannel) return;
    FromRelay(FRelayChannel->Seal(Utf8Bytes(AText)));
  }

  // A PEER with one of the partner keys; the partner channel follows the client's current key.
  void Introduce(unsigned AKey, char ATransport, bool ALanSame) {
    if (FClientKeyHex.empty()) return;
    TEcdhKey& partner = FKeys.Partner[AKey & 1];
    TBytes mine = HexToBytes(FClientKeyHex);
    try {
      TBytes secret = partner.SharedSecret(mine);
      TPeerKeys keys = PeerSessionKeys(secret, partner.PublicKey(), mine);
      FPeerChannel = std::make_unique<TSecureChannel>(KPeerPacketType, keys.SendKey, keys.RecvKey,
                                                      keys.SendLabel, keys.RecvLabel);
    } catch (const EKelvoCrypto&) {
      return;
    }
    std::string text = BuildPeer(KPartnerIP, KPartnerPort, ALanSame ? KPartnerIP : "10.9.9.9",
                                 KPartnerPort, BytesToHex(partner.PublicKey()), KPartnerID,
                                 ATransport == 'T');
    if (ATransport == '-') {
      // An older relay: the seven words only.
      auto words = SplitCommandWords(text);
      text.clear();
      for (std::size_t i = 0; i < 7 && i < words.size(); ++i) text += (i ? " " : "") + words[i];
    }
    Command(text);
  }

  void PeerPacket(TByteView APlain, bool ARelayed) {
    if (!FPeerChannel) return;
    TBytes sealed = FPeerChannel->Seal(APlain);
    if (ARelayed)
      FromRelay(WrapRelayed(sealed));
    else
      Deliver(KPartnerIP, KPartnerPort, sealed);
  }

 private:
  // What the client sent: the stand-in answers handshakes and the first HELLO, and notes the
  // client's session key; the rules on outgoing datagrams are checked here.
  void Inspect(const TOut& AOut) {
    if (AOut.Data.empty()) Broken("empty datagram sent");
    if (AOut.Data.size() > 65507) Broken("datagram above the UDP maximum");
    if (AOut.IP != KRelayIP || AOut.Port != KRelayPort) return;
    if (AOut.Data.size() > TKelvoClient::KMaxRelayBound) Broken("datagram the relay would refuse");
    switch (AOut.Data[0]) {
      case KDgHandshakeRequest:
        if (!Silent) AnswerHandshake(AOut.Data);
        break;
      case KDgSealedCommand: {
        TBytes plain;
        if (!FRelayChannel || !FRelayChannel->Open(AOut.Data, plain))
          Broken("a sealed command the relay cannot open");
        Heard(BytesToString(plain));
        break;
      }
      default:
        break;
    }
  }

  void AnswerHandshake(TByteView AData) {
    auto req = ParseHandshakeRequest(AData);
    if (!req) Broken("malformed handshake request");
    TEcdhKey eph;
    TBytes secret = eph.SharedSecret(req->ClientEcdhPublic);
    TBytes sig = FKeys.Relay->Sign(RelayTranscript(req->ClientEcdhPublic, req->ClientRandom,
                                                   eph.PublicKey(), FKeys.Relay->PublicKey()));
    TRelayKeys keys = RelaySessionKeys(secret, req->ClientRandom);
    FRelayChannel = std::make_unique<TSecureChannel>(KRelayPacketType, keys.S2C, keys.C2S,
                                                     KLabelRelayToClient, KLabelClientToRelay);
    Client->QueueDatagram(TRxPacket{
        BuildHandshakeReply(THandshakeReply{eph.PublicKey(), FKeys.Relay->PublicKey(), sig}),
        KRelayIP, KRelayPort});
  }

  void Heard(const std::string& AText) {
    auto w = SplitCommandWords(AText);
    if (w.empty()) return;
    if ((w[0] == KCmdHello && w.size() >= 5) || (w[0] == KCmdConnect && w.size() >= 5))
      FClientKeyHex = w[4];
    if (w[0] == KCmdHello && !FRegistered) {
      FRegistered = true;
      Client->QueueDatagram(
          TRxPacket{FRelayChannel->Seal(Utf8Bytes(BuildIdReply(KMyID, 600))), KRelayIP, KRelayPort});
    }
  }

  void Check() {
    TKelvoClient& c = *Client;
    if (c.MyID() != "0" && !IsIdWord(c.MyID())) Broken("an ID that is no ID");
    if (c.IDSecondsLeft() < 0) Broken("negative ID lifetime");
    if (c.State() == rsConnected && c.PartnerID().empty()) Broken("a session without a partner");
  }

  TKeys& FKeys;
  std::unique_ptr<TSecureChannel> FRelayChannel;
  std::unique_ptr<TSecureChannel> FPeerChannel;
  std::string FClientKeyHex;
  bool FRegistered = false;
};

// Words that open the peer texts the client knows, so that short inputs reach them.
const char* const KPeerWords[] = {"", "PUNCH ", "PUNCHACK", "MSG ", "BYE", "PING"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static TKeys Keys;
  TWorld world(Keys);
  TKelvoClient& c = *world.Client;
  std::size_t pos = 0;
  while (pos + 2 <= ASize) {
    const std::uint8_t op = AData[pos];
    // Bit 0x80 makes the record sixteen times longer (large peer data and commands).
    std::size_t len = AData[pos + 1] * ((op & 0x80) ? 16u : 1u);
    len = std::min(len, ASize - pos - 2);
    const std::uint8_t* part = AData + pos + 2;
    TByteView bytes(part, len);
    std::string text(reinterpret_cast<const char*>(part), len);
    pos += 2 + len;
    const unsigned arg = (op >> 4) & 0x07;
    switch (op & 0x0F) {
      case 0:
      case 1:
        world.Command(text);
        break;
      case 2:
        world.FromRelay(bytes);
        break;
      case 3:
        world.Deliver(arg & 1 ? KPartnerIP : "192.0.2.77", arg & 2 ? KPartnerPort : 5000, bytes);
        break;
      case 4:
        world.Introduce(arg, "-UT"[arg % 3], arg & 4);
        break;
      case 5:
      case 6: {
        std::string plain = KPeerWords[arg % 6] + text;
        world.PeerPacket(Utf8Bytes(plain), (op & 0x0F) == 5);
        break;
      }
      case 7: {
        TBytes data(bytes.begin(), bytes.end());
        if (data.empty() || data[0] < 0x80) data.insert(data.begin(), 0x80 | arg);
        world.PeerPacket(data, arg & 1);
        break;
      }
      case 8: {
        std::uint64_t step = len ? part[0] : 1;
        world.Advance(world.Host.Now + (arg & 4 ? step * 1000 : step * 10 + 1));
        break;
      }
      case 9:
        switch (arg) {
          case 0: c.ConnectTo(text.empty() ? KPartnerID : text); break;
          case 1: c.Disconnect(); break;
          case 2: c.SendText(text); break;
          case 3: c.SendData(bytes); break;
          case 4: c.TestRelay(); break;
          case 5: c.PinID(text, std::string(64, 'a')); break;
          case 6: c.UnpinID(); break;
          default: c.Close(); break;
        }
        world.Settle();
        break;
      case 10:
        world.Host.Tcp = static_cast<TTcpLinkState>(arg & 3);
        world.Settle();
        break;
      case 11:
        world.Silent = arg & 1;
        break;
      default:
        break;
    }
  }
  return 0;
}
