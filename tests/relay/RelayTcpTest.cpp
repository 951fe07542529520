// The TCP fallback port of the relay program: framing, limits, HTTP, slow readers, time-outs.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

using test::TRelayProcess;
using test::RawConnect;
using test::UniqueLoopback;

std::vector<std::string> Words(const std::optional<std::string>& AText) {
  return AText ? SplitCommandWords(*AText) : std::vector<std::string>{};
}

// True when the peer closed the connection within ATimeoutMs.
bool ClosedWithin(int AFd, int ATimeoutMs) {
  pollfd P{AFd, POLLIN, 0};
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (::poll(&P, 1, 100) > 0) {
      char Buf[4096];
      ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
      if (N <= 0) return true;
    }
  }
  return false;
}

class RelayTcpTest : public ::testing::Test {
 protected:
  std::unique_ptr<TRelayTestClient> TcpClient(std::string& AId) {
    auto C = TRelayTestClient::Tcp(Relay.TcpPort(), UniqueLoopback());
    EXPECT_NE(C, nullptr);
    AId = C->Register();
    EXPECT_EQ(AId.size(), 9u);
    return C;
  }
  TRelayProcess Relay;
};

TEST_F(RelayTcpTest, RegistersAndForwardsBetweenTcpAndUdp) {
  std::string TcpId, UdpId;
  auto T = TcpClient(TcpId);
  auto U = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  UdpId = U->Register();
  U->SendText(BuildConnect(TcpId, "10.0.0.1", 1, U->Core().PeerKeyHex()));
  auto Peer = Words(U->NextText());
  ASSERT_EQ(Peer.size(), 9u);
  EXPECT_EQ(Peer[8], "T") << "the target is on TCP";
  EXPECT_EQ(Words(T->NextText())[8], "U");
  TcpId = Words(T->NextText())[1];  // the used-up ID was replaced
  const TBytes Big = RelayedPayload(4096, 0x31);
  U->SendRaw(Big);
  EXPECT_EQ(T->NextOther(), Big);
  T->SendRaw(Big);
  EXPECT_EQ(U->NextOther(), Big);
  // Closing the TCP connection removes the record at once and tells the partner.
  T.reset();
  EXPECT_EQ(U->NextText(), "PARTNER GONE " + TcpId);
}

TEST_F(RelayTcpTest, CoalescedAndSplitFramesAreHandled) {
  auto C = TRelayTestClient::Tcp(Relay.TcpPort(), UniqueLoopback());
  ASSERT_TRUE(C->Handshake());
  // Two commands in one write.
  TBytes Both = ConcatBytes({FrameDatagram(C->Core().Seal("PING 00000001")), FrameDatagram(C->Core().Seal("PING 00000002"))});
  ASSERT_EQ(::send(C->Fd(), Both.data(), Both.size(), 0), static_cast<ssize_t>(Both.size()));
  EXPECT_EQ(Words(C->NextText())[1], "00000001");
  EXPECT_EQ(Words(C->NextText())[1], "00000002");
  // One command in three pieces, the length itself split.
  TBytes One = FrameDatagram(C->Core().Seal("PING 00000003"));
  for (std::size_t Cut : {std::size_t{1}, std::size_t{7}}) {
    static std::size_t Sent = 0;
    ::send(C->Fd(), One.data() + Sent, Cut - Sent, 0);
    Sent = Cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Cut == 7) {
      EXPECT_FALSE(C->NextText(200)) << "incomplete frame";
      ::send(C->Fd(), One.data() + 7, One.size() - 7, 0);
    }
  }
  EXPECT_EQ(Words(C->NextText())[1], "00000003");
  // A 2000-byte frame that is not relayed data is skipped; the connection stays.
  TBytes Skip = FrameDatagram(TBytes(2000, KDgSealedCommand));
  ::send(C->Fd(), Skip.data(), Skip.size(), 0);
  C->SendText("PING 00000004");
  EXPECT_EQ(Words(C->NextText())[1], "00000004");
}

TEST_F(RelayTcpTest, BadFrameLengthsClose) {
  for (std::uint16_t Len : {std::uint16_t{0}, std::uint16_t{4097}}) {
    auto C = TRelayTestClient::Tcp(Relay.TcpPort(), UniqueLoopback());
    ASSERT_TRUE(C->Handshake());
    std::uint8_t Head[2] = {static_cast<std::uint8_t>(Len >> 8), static_cast<std::uint8_t>(Len & 0xFF)};
    ::send(C->Fd(), Head, 2, 0);
    EXPECT_TRUE(ClosedWithin(C->Fd(), 3000)) << "length " << Len;
  }
}

TEST_F(RelayTcpTest, HttpGetIsAnswered404AndClosed) {
  std::string Cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                    std::to_string(Relay.TcpPort()) + "/kelvo/update.txt";
  FILE* P = ::popen(Cmd.c_str(), "r");
  char Buf[64] = {0};
  std::fgets(Buf, sizeof Buf, P);
  int Rc = ::pclose(P);
  if (WIFEXITED(Rc) && WEXITSTATUS(Rc) == 127) GTEST_SKIP() << "curl is not installed";
  EXPECT_STREQ(Buf, "404");
  // A lone "G" waits for more instead of being read as a frame length.
  int Fd = RawConnect(Relay.TcpPort());
  ::send(Fd, "G", 1, 0);
  EXPECT_FALSE(ClosedWithin(Fd, 500));
  const char Rest[] = "ET / HTTP/1.0\r\n\r\n";
  ::send(Fd, Rest, sizeof Rest - 1, 0);
  char Reply[256] = {0};
  pollfd Pf{Fd, POLLIN, 0};
  ASSERT_GT(::poll(&Pf, 1, 3000), 0);
  ::recv(Fd, Reply, sizeof Reply - 1, 0);
  EXPECT_EQ(std::string(Reply).rfind("HTTP/1.1 404", 0), 0u) << Reply;
  EXPECT_TRUE(ClosedWithin(Fd, 3000));
  ::close(Fd);
}

TEST_F(RelayTcpTest, ReaderThatNeverReadsLosesRelayedDataThenItsConnection) {
  std::string SlowId, FastId;
  auto Slow = TcpClient(SlowId);
  int Small = 4096;
  ::setsockopt(Slow->Fd(), SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  auto Fast = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  FastId = Fast->Register();
  Fast->SendText(BuildConnect(SlowId, "10.0.0.1", 1, Fast->Core().PeerKeyHex()));
  ASSERT_EQ(Words(Fast->NextText())[0], "PEER");
  ASSERT_EQ(Words(Slow->NextText())[0], "PEER");
  SlowId = Words(Slow->NextText())[1];
  // 16 MiB of relayed data toward a client that reads nothing: most is dropped, the link stays.
  const TBytes Big = RelayedPayload(4096);
  for (int i = 0; i < 4096; ++i) {
    Fast->SendRaw(Big);
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Fast->SendText("PING 0000000A");
  EXPECT_EQ(Words(Fast->NextText())[1], "0000000A");
  EXPECT_TRUE(Slow->Connected()) << "dropping relayed data keeps the connection";
  // Commands are never dropped: long PONGs pile up past 4 MiB and the relay closes the link.
  const std::string Token(990, 'B');
  bool Closed = false;
  for (int i = 0; i < 12000 && !Closed; ++i) {
    TBytes Frame = FrameDatagram(Slow->Core().Seal("PING " + Token));
    if (::send(Slow->Fd(), Frame.data(), Frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE) Closed = true;
    if (i % 500 == 499) {
      pollfd P{Slow->Fd(), POLLRDHUP, 0};
      Closed = ::poll(&P, 1, 0) > 0 && (P.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
  }
  // The record is gone with the connection: its partner is told.
  EXPECT_EQ(Fast->NextText(5000), "PARTNER GONE " + SlowId);
}

}  // namespace
}  // namespace kelvo
