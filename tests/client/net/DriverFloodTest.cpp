// The socket driver under a datagram flood while its loop thread does not come round: what the
// reader copies stays within the client's receive-queue bound, and strangers' non-peer
// datagrams are never copied at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "client/net/KelvoNetDriver.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::uint16_t DeadUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(KelvoNetDriver, FloodWhileTheLoopIsBusyStaysWithinTheQueueBound) {
  SetTcpPortList("0");
  TKelvoNetDriver driver("127.0.0.1", DeadUdpPort(), "");
  driver.Start();
  long rssBefore = RssKiB();

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(driver.LocalPort());
  TBytes peer(1200, 0xC0), junk(1200, 0x00);
  constexpr int KEach = 30000;  // 72 MB offered in all
  int sent = 0;
  for (int i = 0; i < KEach; ++i) {
    for (const TBytes* d : {&peer, &junk})
      sent += sendto(fd, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // lets the reader keep up
  }
  close(fd);
  // Wait until the reader has taken what the kernel still held.
  TKelvoClient& c = driver.Client();
  std::uint64_t seen = 0;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(20ms);
    std::uint64_t now = c.RxDropped() + c.RxQueuedBytes();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  std::size_t queued = c.RxQueuedBytes();
  std::uint64_t dropped = c.RxDropped();
  long grown = RssKiB() - rssBefore;
  std::printf("flood: %d datagrams sent (half of them strangers' non-peer ones), %zu bytes queued, "
              "%llu dropped at the bound, RSS +%ld KiB\n",
              sent, queued, static_cast<unsigned long long>(dropped), grown);
  EXPECT_LE(queued, TKelvoClient::KMaxRxQueueBytes);
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(grown, 64 * 1024);  // the queue's bound and the allocator's slack, nothing like 72 MB

  driver.Step(0);
  EXPECT_EQ(c.RxQueuedBytes(), 0u);
  driver.Stop();
  SetTcpPortList("8443,443,80");
}

}  // namespace
}  // namespace kelvo
