// The relay program reading its UDP port with several threads: each pair's datagrams arrive
// complete and in order in both directions while other pairs run at the same time (one of them
// to a TCP fallback client), and routes follow a client that asks for a new partner.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "protocol/RelayCommands.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

constexpr std::size_t KSize = 200;

TBytes Numbered(std::uint32_t ASeq, std::uint8_t APair) {
  TBytes D = RelayedPayload(KSize);
  D[2] = static_cast<std::uint8_t>(ASeq >> 24);
  D[3] = static_cast<std::uint8_t>(ASeq >> 16);
  D[4] = static_cast<std::uint8_t>(ASeq >> 8);
  D[5] = static_cast<std::uint8_t>(ASeq);
  D[6] = APair;
  return D;
}

std::uint32_t SeqOf(const TBytes& AData) {
  return static_cast<std::uint32_t>(AData[2]) << 24 | static_cast<std::uint32_t>(AData[3]) << 16 |
         static_cast<std::uint32_t>(AData[4]) << 8 | AData[5];
}

struct TPair {
  std::unique_ptr<TRelayTestClient> A, B;
  std::string AId, BId;
};

// A asks for B; both get their PEER line.
bool Introduce(TRelayTestClient& AFrom, const std::string& AToId, TRelayTestClient& ATo) {
  AFrom.SendText(BuildConnect(AToId, "127.0.0.1", 1, AFrom.Core().PeerKeyHex()));
  auto Mine = AFrom.NextText(), Theirs = ATo.NextText();
  return Mine && Mine->rfind("PEER", 0) == 0 && Theirs && Theirs->rfind("PEER", 0) == 0;
}

// A registration lost on a loaded machine (sanitizer builds next to other work) is tried again.
std::string RegisterOf(TRelayTestClient& AClient) {
  std::string Id;
  for (int Try = 0; Id.empty() && Try < 3; ++Try) Id = AClient.Register();
  return Id;
}

std::string Relayed(int AReaders) { return "UdpThreads=" + std::to_string(AReaders) + "\r\n"; }

TEST(RelayReaders, EveryPairStaysInOrderUnderSeveralReaders) {
  test::TRelayProcess Relay(true, false, Relayed(4));
  // The setting is taken (the log is written by its own thread: wait for the line).
  bool Logged = false;
  for (int i = 0; i < 100 && !Logged; ++i) {
    Logged = Relay.ReadFile("KelvoRelay.log").find("is read by 4 threads") != std::string::npos;
    if (!Logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Logged);
  constexpr int KPairs = 6;
  // Registration from several threads at once, each from its own address.
  std::vector<TPair> Pairs(KPairs);
  {
    std::vector<std::thread> Threads;
    for (int p = 0; p < KPairs; ++p)
      Threads.emplace_back([&, p] {
        const std::string Ip = test::UniqueLoopback();
        TPair& Pair = Pairs[static_cast<std::size_t>(p)];
        Pair.A = TRelayTestClient::Udp(Relay.UdpPort(), Ip);
        // The last pair's second client uses the TCP fallback.
        Pair.B = p == KPairs - 1 ? TRelayTestClient::Tcp(Relay.TcpPort(), Ip) : TRelayTestClient::Udp(Relay.UdpPort(), Ip);
        if (Pair.A) Pair.AId = RegisterOf(*Pair.A);
        if (Pair.B) Pair.BId = RegisterOf(*Pair.B);
      });
    for (auto& T : Threads) T.join();
  }
  std::set<std::string> Ids;
  for (auto& P : Pairs) {
    ASSERT_FALSE(P.AId.empty());
    ASSERT_FALSE(P.BId.empty());
    Ids.insert(P.AId);
    Ids.insert(P.BId);
  }
  EXPECT_EQ(Ids.size(), static_cast<std::size_t>(2 * KPairs)) << "every client has an ID of its own";
  for (auto& P : Pairs) ASSERT_TRUE(Introduce(*P.A, P.BId, *P.B));

  // Every pair sends windows of numbered datagrams both ways at once; each side must see the
  // numbers of its own partner, one after the other, with none missing.
  constexpr std::uint32_t KCount = 2000, KWindow = 50;
  std::vector<std::string> Faults(KPairs);
  std::vector<std::thread> Threads;
  for (int p = 0; p < KPairs; ++p)
    Threads.emplace_back([&, p] {
      TPair& Pair = Pairs[static_cast<std::size_t>(p)];
      const auto Tag = static_cast<std::uint8_t>(p);
      std::uint32_t NextA = 0, NextB = 0;  // the number each side expects next
      auto Take = [&](TRelayTestClient& AAt, std::uint32_t& ANext, const char* ASide) {
        auto D = AAt.NextOther(5000);
        if (!D) return "side " + std::string(ASide) + " lost datagram " + std::to_string(ANext);
        if (D->size() != KSize || (*D)[6] != Tag) return "side " + std::string(ASide) + " got another pair's datagram";
        if (SeqOf(*D) != ANext)
          return "side " + std::string(ASide) + " got " + std::to_string(SeqOf(*D)) + " for " + std::to_string(ANext);
        ++ANext;
        return std::string();
      };
      for (std::uint32_t Base = 0; Base < KCount && Faults[static_cast<std::size_t>(p)].empty(); Base += KWindow) {
        for (std::uint32_t i = Base; i < Base + KWindow; ++i) {
          Pair.A->SendRaw(Numbered(i, Tag));
          Pair.B->SendRaw(Numbered(i, Tag));
        }
        for (std::uint32_t i = 0; i < KWindow && Faults[static_cast<std::size_t>(p)].empty(); ++i) {
          std::string F = Take(*Pair.B, NextB, "B");
          if (F.empty()) F = Take(*Pair.A, NextA, "A");
          Faults[static_cast<std::size_t>(p)] = F;
        }
      }
    });
  for (auto& T : Threads) T.join();
  for (int p = 0; p < KPairs; ++p) EXPECT_EQ(Faults[static_cast<std::size_t>(p)], "") << "pair " << p;

  // Commands keep working next to the forwarding: a HELLO is still answered with the ID.
  Pairs[0].A->SendText(Pairs[0].A->Hello(Pairs[0].AId));
  bool Answered = false;
  for (int i = 0; i < 5 && !Answered; ++i) {
    auto T = Pairs[0].A->NextText();
    Answered = T && T->find(Pairs[0].AId) != std::string::npos;
  }
  EXPECT_TRUE(Answered);
}

TEST(RelayReaders, RoutesFollowANewPartner) {
  test::TRelayProcess Relay(false, false, Relayed(2));
  const std::string Ip = test::UniqueLoopback();
  auto A = TRelayTestClient::Udp(Relay.UdpPort(), Ip);
  auto B = TRelayTestClient::Udp(Relay.UdpPort(), Ip);
  auto C = TRelayTestClient::Udp(Relay.UdpPort(), Ip);
  ASSERT_TRUE(A && B && C);
  const std::string BId = RegisterOf(*B), CId = RegisterOf(*C);
  ASSERT_FALSE(RegisterOf(*A).empty());
  ASSERT_FALSE(BId.empty());
  ASSERT_FALSE(CId.empty());

  ASSERT_TRUE(Introduce(*A, BId, *B));
  A->SendRaw(Numbered(1, 0));
  auto AtB = B->NextOther();
  ASSERT_TRUE(AtB);
  EXPECT_EQ(SeqOf(*AtB), 1u);

  // A turns to C: its datagrams go there now, and B's have nowhere to go.
  ASSERT_TRUE(Introduce(*A, CId, *C));
  A->SendRaw(Numbered(2, 0));
  auto AtC = C->NextOther();
  ASSERT_TRUE(AtC);
  EXPECT_EQ(SeqOf(*AtC), 2u);
  B->SendRaw(Numbered(3, 0));
  C->SendRaw(Numbered(4, 0));
  auto AtA = A->NextOther();
  ASSERT_TRUE(AtA);
  EXPECT_EQ(SeqOf(*AtA), 4u) << "only the current partner reaches A";
  EXPECT_FALSE(B->NextOther(300)) << "the old partner gets nothing more";
  EXPECT_FALSE(A->NextOther(300));
}

}  // namespace
}  // namespace kelvo
