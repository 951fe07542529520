// Fuzz target for the relay core. Every input gets a fresh relay with two registered clients:
// A over UDP and B over a TCP fallback connection, so introductions, sessions, pins and the
// forwarding between partners are all within reach of a short input. The input is a list of
// records, each a control byte, a length byte L and L bytes (L of 128 and more stands for
// 128 + (L - 128) * 32 bytes, up to the largest relayed datagram):
//
//   control & 0x07  what the bytes are:
//                   0 a command sealed by A      1 a command sealed by B
//                   2 a raw datagram from A      3 a raw frame on B's connection
//                   4 a raw datagram from a stranger (0x08: on A's address, another port)
//                   5 relayed data from A        6 relayed data from B (0x14 0xC0 put in front)
//                   7 a new handshake, by A or (0x08) by B on a new connection, the old one closed
//   control & 0x70  how far the clock moves first (0 ms up to an hour, see KSteps)
//   control & 0x80  the once-a-second housekeeping runs afterwards
//
// In sealed commands "$A" and "$B" stand for the clients' current IDs and "$K" for a session key
// in hex, so that CONNECT, PIN and SESSION can name real clients.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "relay/RelayCore.h"
#include "tools/relay-load/RelayTestClient.h"

namespace {

using namespace kelvo;

constexpr std::uint32_t KIpA = 0x0A000001, KIpB = 0x0A000002, KIpStranger = 0x0A000009;
constexpr std::uint16_t KPortA = 40001, KPortB = 40002;
constexpr std::uint64_t KSteps[8] = {0, 10, 1000, 5000, 20000, 61000, 600001, 3600000};

class TLastTransport : public IRelayTransport {
 public:
  bool HasUdp() const override { return true; }
  void SendUdp(std::uint32_t, std::uint16_t, TByteView AData) override { Last.assign(AData.begin(), AData.end()); }
  TBytes Last;
};

// The first framed packet of a TCP connection's queue (two bytes of length, big-endian).
TBytes FirstFrame(const TBytes& AQueue) {
  if (AQueue.size() < 2) return {};
  const std::size_t Len = (std::size_t{AQueue[0]} << 8) | AQueue[1];
  if (AQueue.size() - 2 < Len) return {};
  return TBytes(AQueue.begin() + 2, AQueue.begin() + 2 + static_cast<std::ptrdiff_t>(Len));
}

std::string Replace(std::string AText, std::string_view AWhat, const std::string& AWith) {
  for (std::size_t At = AText.find(AWhat); At != std::string::npos; At = AText.find(AWhat, At + AWith.size()))
    AText.replace(At, AWhat.size(), AWith);
  return AText;
}

struct TWorld {
  // Made once: a key pair per input would cost more than the relay's work.
  static const TEcdsaKey& RelayKey() {
    static const std::unique_ptr<TEcdsaKey> Key = TEcdsaKey::CreateNew();
    return *Key;
  }

  // The clients' session keys are made once too; every world gives them new channels.
  static TRelayClientCore& Client(int AWhich) {
    static TRelayClientCore Clients[2];
    return Clients[AWhich];
  }

  static std::function<void(const std::string&)> TraceEcho() {
    if (!std::getenv("KELVO_FUZZ_TRACE")) return {};
    return [](const std::string& ALine) { std::fprintf(stderr, "%s\n", ALine.c_str()); };
  }

  TLastTransport Net;
  // KELVO_FUZZ_TRACE=1 prints the relay's events while an input is replayed.
  TRelayEventLog Events{"", RealTickClock(), TraceEcho()};
  TRelay Relay{RelayKey(), Net, Events, {}, 1000};
  TRelayClientCore& A = Client(0);
  TRelayClientCore& B = Client(1);
  std::shared_ptr<TRelayTcpConn> BConn;
  std::uint64_t Serial = 0;
  std::uint64_t Now = 1000;

  TWorld() {
    Relay.WallClock = [this] { return static_cast<std::int64_t>(1700000000 + Now / 1000); };
    Relay.OnSessionLogged = [](const TClientRec&, std::uint64_t) {};
    Relay.OnAskReport = [](TClientRec&, std::uint64_t, std::int64_t, std::int64_t) {};
    ShakeA();
    ShakeB();
    SendA(BuildHello("0", "192.168.7.9", 5000, A.PeerKeyHex(), "10.0.0.250", false));
    SendB(BuildHello("0", "192.168.7.10", 5001, B.PeerKeyHex(), "10.0.0.250", true));
  }

  void ShakeA() {
    A.DropChannel();
    Relay.HandleUdp(KIpA, KPortA, A.StartHandshake(), Now);
    A.AcceptReply(Net.Last);
  }
  void ShakeB() {
    if (BConn) Relay.TcpClosed(*BConn, Now);
    BConn = std::make_shared<TRelayTcpConn>(++Serial, KIpB, KPortB, Now);
    B.DropChannel();
    Relay.HandleTcp(BConn, B.StartHandshake(), Now);
    B.AcceptReply(FirstFrame(BConn->TakeAll()));
  }
  void SendA(const std::string& AText) {
    if (A.HasChannel()) Relay.HandleUdp(KIpA, KPortA, A.Seal(AText), Now);
  }
  void SendB(const std::string& AText) {
    if (B.HasChannel()) Relay.HandleTcp(BConn, B.Seal(AText), Now);
  }

  std::string Expand(std::string AText) {
    if (AText.find('$') == std::string::npos) return AText;
    std::string IdA = "0", IdB = "0";
    for (const TClientRow& Row : Relay.Snapshot(Now).Rows) {
      if (Row.Endpoint == BConn->Endpoint()) IdB = Row.ID;
      else if (Row.Endpoint == IPv4Text(KIpA) + ":" + std::to_string(KPortA)) IdA = Row.ID;
    }
    AText = Replace(std::move(AText), "$A", IdA);
    AText = Replace(std::move(AText), "$B", IdB);
    return Replace(std::move(AText), "$K", A.PeerKeyHex());
  }

  void Record(std::uint8_t AControl, TByteView AData) {
    Now += KSteps[(AControl >> 4) & 7];
    const bool Variant = AControl & 0x08;
    const std::string Text(reinterpret_cast<const char*>(AData.data()), AData.size());
    TBytes Relayed{KDgRelayed, KDgPeer};
    Relayed.insert(Relayed.end(), AData.begin(), AData.end());
    switch (AControl & 7) {
      case 0: SendA(Expand(Text)); break;
      case 1: SendB(Expand(Text)); break;
      case 2: if (!AData.empty()) Relay.HandleUdp(KIpA, KPortA, AData, Now); break;
      case 3: Relay.HandleTcp(BConn, AData, Now); break;
      case 4:
        if (!AData.empty()) Relay.HandleUdp(Variant ? KIpA : KIpStranger, Variant ? KPortA + 7 : 7, AData, Now);
        break;
      case 5: Relay.HandleUdp(KIpA, KPortA, Relayed, Now); break;
      case 6: Relay.HandleTcp(BConn, Relayed, Now); break;
      case 7: Variant ? ShakeB() : ShakeA(); break;
    }
    if (AControl & 0x80) Relay.Tick(Now);
    BConn->TakeAll();  // the server's writer would send it
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  TWorld World;
  std::size_t Pos = 0;
  while (Pos + 2 <= ASize) {
    const std::uint8_t Control = AData[Pos];
    const std::size_t L = AData[Pos + 1];
    const std::size_t Len = std::min<std::size_t>(L < 128 ? L : 128 + (L - 128) * 32, ASize - Pos - 2);
    World.Record(Control, kelvo::TByteView(AData + Pos + 2, Len));
    Pos += 2 + Len;
  }
  return 0;
}
