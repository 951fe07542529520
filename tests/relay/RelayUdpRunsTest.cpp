// The relay's UDP readers send the datagrams of one batch that go to one address as one
// segmented send: every datagram still arrives, whole and in its order, and a run a path
// cannot carry in one piece goes out datagram by datagram.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "relay/RelayUdp.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kelvo {
namespace {

struct TSocket {
  int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t Port = 0;
  explicit TSocket(bool AGro = false) {
    int Size = 4 << 20, On = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
    if (AGro) ::setsockopt(Fd, SOL_UDP, UDP_GRO, &On, sizeof On);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
    Port = ntohs(A.sin_port);
  }
  ~TSocket() { ::close(Fd); }
};

// One planned datagram: where the relay sends it and how long it is.
struct TPlanned {
  int To;  // 0: the receiver that takes runs whole, 1: the plain one
  std::size_t Size;
};

TBytes Body(std::size_t AIndex, std::size_t ASize) {
  TBytes D(ASize);
  for (std::size_t k = 0; k < ASize; ++k) D[k] = static_cast<std::uint8_t>(AIndex * 31 + k);
  D[0] = static_cast<std::uint8_t>(AIndex);
  return D;
}

// What one receiver got: its datagrams, runs cut back at their segment size, and how many
// reads that took.
struct TReceived {
  std::vector<TBytes> Datagrams;
  std::vector<std::size_t> PerRead;  // datagrams in each read
};

TReceived Drain(int AFd, std::size_t AExpected) {
  TReceived R;
  std::vector<std::uint8_t> Buf(1 << 17);
  while (R.Datagrams.size() < AExpected) {
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, 3000) <= 0) break;
    iovec Iov{Buf.data(), Buf.size()};
    alignas(cmsghdr) std::uint8_t Control[64];
    msghdr M{};
    M.msg_iov = &Iov;
    M.msg_iovlen = 1;
    M.msg_control = Control;
    M.msg_controllen = sizeof Control;
    const ssize_t N = ::recvmsg(AFd, &M, 0);
    if (N < 0) break;
    std::size_t Segment = static_cast<std::size_t>(N);
    for (cmsghdr* C = CMSG_FIRSTHDR(&M); C; C = CMSG_NXTHDR(&M, C))
      if (C->cmsg_level == SOL_UDP && C->cmsg_type == UDP_GRO) {
        int Size = 0;
        std::memcpy(&Size, CMSG_DATA(C), sizeof Size);
        Segment = static_cast<std::size_t>(Size);
      }
    const std::size_t Before = R.Datagrams.size();
    for (std::size_t At = 0; At < static_cast<std::size_t>(N); At += Segment)
      R.Datagrams.emplace_back(Buf.begin() + static_cast<std::ptrdiff_t>(At),
                               Buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(At + Segment, N)));
    R.PerRead.push_back(R.Datagrams.size() - Before);
  }
  return R;
}

// Sends APlan to a relay reader in one burst that waits in its socket before the reader starts,
// so the reader takes it as one batch and passes each datagram on to its receiver.
void RunPlan(const std::vector<TPlanned>& APlan, std::vector<TReceived>& AGot) {
  ASSERT_LE(APlan.size(), TRelayUdpServer::KBatch);
  TSocket Receivers[2] = {TSocket(true), TSocket(false)};
  TSocket Sender;
  TRelayUdpServer Server;
  Server.Open(0, 1);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Server.Port());
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < APlan.size(); ++i) {
    const TBytes D = Body(i, APlan[i].Size);
    ASSERT_EQ(::sendto(Sender.Fd, D.data(), D.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To),
              static_cast<ssize_t>(D.size()));
  }
  Server.Start(
      [&](std::size_t, std::uint32_t, std::uint16_t, TByteView AData, std::uint64_t) {
        const auto& P = APlan[AData[0]];
        Server.SendUdp(INADDR_LOOPBACK, Receivers[P.To].Port, AData);
      },
      [] { return std::uint64_t{0}; });
  std::size_t Expected[2] = {0, 0};
  for (const auto& P : APlan) ++Expected[P.To];
  AGot = {Drain(Receivers[0].Fd, Expected[0]), Drain(Receivers[1].Fd, Expected[1])};
  Server.Stop();
}

// Every receiver got exactly its planned datagrams, in order, byte for byte.
void ExpectDelivered(const std::vector<TPlanned>& APlan, const std::vector<TReceived>& AGot) {
  for (int To = 0; To < 2; ++To) {
    std::vector<TBytes> Want;
    for (std::size_t i = 0; i < APlan.size(); ++i)
      if (APlan[i].To == To) Want.push_back(Body(i, APlan[i].Size));
    ASSERT_EQ(AGot[static_cast<std::size_t>(To)].Datagrams.size(), Want.size()) << "receiver " << To;
    for (std::size_t k = 0; k < Want.size(); ++k)
      EXPECT_EQ(AGot[static_cast<std::size_t>(To)].Datagrams[k], Want[k]) << "receiver " << To << ", datagram " << k;
  }
}

std::vector<TPlanned> Mixed() {
  std::vector<TPlanned> Plan;
  // A run of eight equal datagrams to receiver 0 with others to receiver 1 in between.
  for (int i = 0; i < 12; ++i) Plan.push_back({i % 3 == 2 ? 1 : 0, 1000});
  Plan.push_back({0, 700});   // a shorter one ends the run
  Plan.push_back({0, 1000});  // and a new one starts
  Plan.push_back({0, 1400});  // a longer one cannot join it
  Plan.push_back({0, 1000});
  // More than 64 KiB to receiver 1.
  for (int i = 0; i < 48; ++i) Plan.push_back({i % 8 == 0 ? 0 : 1, 1800});
  return Plan;
}

TEST(RelayUdpRuns, ARunToOneAddressLeavesAsOneSendAndArrivesInOrder) {
  const auto Plan = Mixed();
  std::vector<TReceived> Got;
  RunPlan(Plan, Got);
  ExpectDelivered(Plan, Got);
  // Receiver 0 takes runs whole: the first run (eight datagrams and the shorter one) came in one
  // read, and the 17 datagrams in four.
  ASSERT_FALSE(Got[0].PerRead.empty());
  EXPECT_EQ(Got[0].PerRead[0], 9u);
  EXPECT_EQ(Got[0].PerRead.size(), 4u);
  // Receiver 1 reads every datagram on its own, as any client does.
  EXPECT_EQ(Got[1].PerRead.size(), Got[1].Datagrams.size());
}

// In a network of its own whose loopback carries at most 1 300 bytes per packet, runs of
// 1 400- and 1 800-byte datagrams cannot be segmented: they are sent one by one (and
// fragmented), the run of smaller ones still goes out whole.
TEST(RelayUdpRuns, DatagramsAboveThePathsMtuGoOutOneByOne) {
  std::vector<TReceived> Got;
  const auto Plan = Mixed();
  std::string Skip;
  std::thread Isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      Skip = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq Req{};
    std::strcpy(Req.ifr_name, "lo");
    Req.ifr_mtu = 1300;
    const bool Mtu = ::ioctl(Fd, SIOCSIFMTU, &Req) == 0;
    ::ioctl(Fd, SIOCGIFFLAGS, &Req);
    Req.ifr_flags = static_cast<short>(Req.ifr_flags | IFF_UP);
    const bool Up = ::ioctl(Fd, SIOCSIFFLAGS, &Req) == 0;
    ::close(Fd);
    if (!Mtu || !Up) {
      Skip = "loopback of the new network could not be set up";
      return;
    }
    RunPlan(Plan, Got);
  });
  Isolated.join();
  if (!Skip.empty()) GTEST_SKIP() << Skip;
  ExpectDelivered(Plan, Got);
  ASSERT_FALSE(Got[0].PerRead.empty());
  EXPECT_EQ(Got[0].PerRead[0], 9u) << "the run of 1 000-byte datagrams was not sent whole";
}

}  // namespace
}  // namespace kelvo
