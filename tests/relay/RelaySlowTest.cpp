// Time-outs of the relay program that take real time: the 60-second sweep and the 30-second
// limit for TCP connections without a handshake.
#include <gtest/gtest.h>
#include <poll.h>

#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

using test::TRelayProcess;
using test::RawConnect;
using test::UniqueLoopback;

// Milliseconds until the peer closes AFd, or -1 when it stays open until ATimeoutMs.
long MsUntilClosed(int AFd, int ATimeoutMs) {
  auto Start = std::chrono::steady_clock::now();
  pollfd P{AFd, POLLIN, 0};
  while (std::chrono::steady_clock::now() - Start < std::chrono::milliseconds(ATimeoutMs)) {
    if (::poll(&P, 1, 200) > 0) {
      char Buf[512];
      if (::recv(AFd, Buf, sizeof Buf, 0) <= 0)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
    }
  }
  return -1;
}

TEST(RelaySlowTest, SilentClientsGoAfterAMinuteAndTheirPartnerIsTold) {
  TRelayProcess Relay;
  auto A = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  auto B = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  const std::string AId = A->Register(), BId = B->Register();
  A->SendText(BuildConnect(BId, "10.0.0.1", 1, A->Core().PeerKeyHex()));
  ASSERT_EQ(SplitCommandWords(*A->NextText())[0], "PEER");
  ASSERT_EQ(SplitCommandWords(*B->NextText())[0], "PEER");
  ASSERT_EQ(SplitCommandWords(*B->NextText())[0], "ID");

  // The TCP side in parallel: a silent connection is closed after 30 s, one that shook hands stays.
  int Silent = RawConnect(Relay.TcpPort());
  auto Shaken = TRelayTestClient::Tcp(Relay.TcpPort(), UniqueLoopback());
  ASSERT_TRUE(Shaken->Handshake());
  // A rejected handshake (wrong version) does not count as one.
  int Rejected = RawConnect(Relay.TcpPort());
  TBytes Bad = Shaken->Core().StartHandshake();
  Bad[1] = 2;
  TBytes Frame = FrameDatagram(Bad);
  ::send(Rejected, Frame.data(), Frame.size(), 0);

  long SilentMs = MsUntilClosed(Silent, 40000);
  EXPECT_GE(SilentMs, 28000);
  EXPECT_LE(SilentMs, 33000);
  EXPECT_GE(MsUntilClosed(Rejected, 3000), 0) << "closed like a silent connection";
  EXPECT_TRUE(Shaken->Connected());
  ::close(Silent);
  ::close(Rejected);

  // B keeps its HELLO cadence, A says nothing: A is dropped after 60 s.
  auto Start = std::chrono::steady_clock::now();
  std::optional<std::string> Gone;
  while (!Gone && std::chrono::steady_clock::now() - Start < std::chrono::seconds(75)) {
    B->SendText(B->Hello(BId));
    for (auto T = B->NextText(5000); T; T = B->NextText(100))
      if (T->rfind("PARTNER GONE", 0) == 0) Gone = T;
  }
  EXPECT_EQ(Gone, "PARTNER GONE " + AId);
  A->SendText("PING 00000000");
  EXPECT_EQ(A->NextOther(), TBytes{0x13}) << "A's record is gone";
  Relay.Stop();
  EXPECT_NE(Relay.ReadFile("KelvoRelay.log").find("offline (no answer for 60 s)"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
