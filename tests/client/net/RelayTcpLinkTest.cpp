// TRelayTcpLink against small TCP servers on loopback written here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/net/RelayTcpLink.h"
#include "protocol/RelayWire.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

class TListener {
 public:
  explicit TListener(int ABacklog = 8) {
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FFd, ABacklog);
    socklen_t l = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &l);
    FPort = ntohs(a.sin_port);
  }
  ~TListener() { close(FFd); }
  std::uint16_t Port() const { return FPort; }
  int Accept() { return accept(FFd, nullptr, nullptr); }

 private:
  int FFd;
  std::uint16_t FPort;
};

// Collects what the link hands over.
struct TSink {
  std::mutex Lock;
  std::condition_variable Cv;
  std::vector<TRxPacket> Got;
  TRelayTcpLink::TSink Fn() {
    return [this](TRxPacket p) {
      std::lock_guard<std::mutex> l(Lock);
      Got.push_back(std::move(p));
      Cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> l(Lock);
    return Cv.wait_for(l, 5s, [&] { return Got.size() >= n; });
  }
};

bool WaitDone(const TRelayTcpLink& ALink, std::chrono::milliseconds AMax) {
  auto end = std::chrono::steady_clock::now() + AMax;
  while (!ALink.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return ALink.Done();
}

TBytes ReadExactly(int AFd, std::size_t AN) {
  TBytes out(AN);
  std::size_t got = 0;
  while (got < AN) {
    ssize_t n = recv(AFd, out.data() + got, AN - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST(RelayTcpLink, CarriesFramesBothWaysInOrder) {
  TListener server;
  TSink sink;
  TRelayTcpLink link(sink.Fn(), "127.0.0.1", server.Port(), "192.0.2.9", 47800);
  // Queued before the connection is up: both go out, in order.
  EXPECT_TRUE(link.Send(TBytes{0x10, 1, 2}, false));
  EXPECT_TRUE(link.Send(TBytes{0x12, 3}, false));
  int conn = server.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(ReadExactly(conn, 9), (TBytes{0, 3, 0x10, 1, 2, 0, 2, 0x12, 3}));
  EXPECT_TRUE(link.Connected());

  // Two frames in one segment, then one frame split over two segments.
  TBytes two{0, 2, 0x12, 7, 0, 3, 0x14, 0xC0, 1};
  send(conn, two.data(), two.size(), 0);
  TBytes split{0, 4, 0x12, 9, 9, 9};
  send(conn, split.data(), 3, 0);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> l(sink.Lock);
    EXPECT_EQ(sink.Got.size(), 2u);
  }
  send(conn, split.data() + 3, 3, 0);
  ASSERT_TRUE(sink.WaitFor(3));
  EXPECT_EQ(sink.Got[0].Data, (TBytes{0x12, 7}));
  EXPECT_EQ(sink.Got[1].Data, (TBytes{0x14, 0xC0, 1}));
  EXPECT_EQ(sink.Got[2].Data, (TBytes{0x12, 9, 9, 9}));
  EXPECT_EQ(sink.Got[2].IP, "192.0.2.9");
  EXPECT_EQ(sink.Got[2].Port, 47800);

  // The relay closes on frames above 4096 bytes, so none is ever written.
  EXPECT_FALSE(link.Send(TBytes(4097, 0x14), true));
  EXPECT_FALSE(link.Send(TBytes{}, false));
  EXPECT_TRUE(link.Send(TBytes(4096, 0x14), true));
  TBytes big = ReadExactly(conn, 4098);
  ASSERT_EQ(big.size(), 4098u);
  EXPECT_EQ(GetU16BE(big.data()), 4096);

  close(conn);
  ASSERT_TRUE(WaitDone(link, 2000ms));
  EXPECT_FALSE(link.Error().empty());
  EXPECT_FALSE(link.Connected());
}

// A relay that stops reading: bytes being written count until they are out, so what the link
// holds stays bounded however long the writer is stuck.
TEST(RelayTcpLink, AServerThatReadsNothingCannotMakeTheQueueGrow) {
  TListener server;
  TSink sink;
  TRelayTcpLink link(sink.Fn(), "127.0.0.1", server.Port(), "192.0.2.9", 47800);
  int conn = server.Accept();
  ASSERT_GE(conn, 0);
  TBytes chunk(4000, 0x12);
  std::size_t most = 0;
  int refused = 0;
  // Far more than the kernel's buffers and the link's bound together.
  for (int i = 0; i < 12000 && refused < 200; ++i) {
    if (!link.Send(chunk, i % 2 == 0)) {
      ++refused;
      std::this_thread::sleep_for(1ms);
    }
    most = std::max(most, link.Queued());
  }
  EXPECT_EQ(refused, 200);
  EXPECT_LE(most, TRelayTcpLink::KMaxQueued);
  EXPECT_GE(link.Dropped(), 200u);
  close(conn);
}

TEST(RelayTcpLink, ZeroLengthFrameEndsTheLink) {
  TListener server;
  TSink sink;
  TRelayTcpLink link(sink.Fn(), "127.0.0.1", server.Port(), "192.0.2.9", 47800);
  int conn = server.Accept();
  TBytes bad{0, 1, 0x12, 0, 0};
  send(conn, bad.data(), bad.size(), 0);
  ASSERT_TRUE(WaitDone(link, 2000ms));
  EXPECT_EQ(link.Error(), "bad data from the server");
  ASSERT_TRUE(sink.WaitFor(1));  // the good frame before it still arrived
  close(conn);
}

TEST(RelayTcpLink, RefusedConnectEndsWithTheSocketError) {
  std::uint16_t port;
  {
    TListener gone;
    port = gone.Port();
  }
  TSink sink;
  TRelayTcpLink link(sink.Fn(), "127.0.0.1", port, "192.0.2.9", 47800);
  ASSERT_TRUE(WaitDone(link, 5500ms));
  EXPECT_NE(link.Error().find("refused"), std::string::npos) << link.Error();
}

TEST(RelayTcpLink, PendingConnectTimesOutAndStopsAtOnce) {
  // A listener whose accept queue is full drops further connection attempts, so they hang.
  TListener server(0);
  int filler[4];
  for (int& f : filler) {
    f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.Port());
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::this_thread::sleep_for(50ms);
  TSink sink;
  {
    auto link = std::make_unique<TRelayTcpLink>(sink.Fn(), "127.0.0.1", server.Port(), "192.0.2.9",
                                                47800, 800);
    // While connecting, droppable data is bounded at 2 MiB; commands are always queued.
    TBytes chunk(4000, 0x14);
    std::size_t queued = 0;
    while (link->Send(chunk, true)) queued += chunk.size() + 2;
    EXPECT_LE(queued, TRelayTcpLink::KMaxQueuedDroppable);
    EXPECT_GT(queued + 4002, TRelayTcpLink::KMaxQueuedDroppable);
    EXPECT_TRUE(link->Send(TBytes(100, 0x12), false));
    // Commands are bounded too, only higher.
    while (link->Send(chunk, false)) queued += chunk.size() + 2;
    EXPECT_LE(link->Queued(), TRelayTcpLink::KMaxQueued);
    EXPECT_GT(link->Queued() + 4002, TRelayTcpLink::KMaxQueued);
    EXPECT_GE(link->Dropped(), 2u);
    ASSERT_TRUE(WaitDone(*link, 3000ms));
    EXPECT_EQ(link->Error(), "Connect timed out");
  }
  auto link = std::make_unique<TRelayTcpLink>(sink.Fn(), "127.0.0.1", server.Port(), "192.0.2.9",
                                              47800);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  link.reset();  // closing never waits for the 5 s connect time-out
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  for (int f : filler) close(f);
}

}  // namespace
}  // namespace kelvo
