#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "relay/RelayUdp.h"

namespace kelvo {

TRelayUdpServer::TRelayUdpServer()
    : FOutData(KBatch * KSlot), FInData(KBatch * KSlot), FOutAddrs(KBatch * sizeof(sockaddr_in)), FOutLens(KBatch) {}

TRelayUdpServer::~TRelayUdpServer() { Stop(); }

void TRelayUdpServer::Open(std::uint16_t APort) {
  int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::runtime_error(std::strerror(errno));
  int Size = 4 * 1024 * 1024;
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(APort);
  Addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
    std::string Error = std::strerror(errno);
    ::close(Fd);
    throw std::runtime_error(Error);
  }
  FFd = Fd;
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void TRelayUdpServer::Start(std::function<void(std::uint32_t, std::uint16_t, TByteView)> AOnDatagram) {
  FOnDatagram = std::move(AOnDatagram);
  FThread = std::thread([this] { Run(); });
}

void TRelayUdpServer::Stop() {
  FStop = true;
  if (FWakeFd >= 0) {
    std::uint64_t One = 1;
    ssize_t Ignored = ::write(FWakeFd, &One, sizeof One);
    (void)Ignored;
  }
  if (FThread.joinable()) FThread.join();
  if (FFd >= 0) ::close(FFd);
  if (FWakeFd >= 0) ::close(FWakeFd);
  FFd = FWakeFd = -1;
}

void TRelayUdpServer::SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) {
  if (FFd < 0 || AData.empty()) return;
  if (FInBatch && std::this_thread::get_id() == FReaderId && AData.size() <= KSlot) {
    if (FOutCount == KBatch) Flush();
    auto* Addr = reinterpret_cast<sockaddr_in*>(FOutAddrs.data() + FOutCount * sizeof(sockaddr_in));
    *Addr = sockaddr_in{};
    Addr->sin_family = AF_INET;
    Addr->sin_port = htons(APort);
    Addr->sin_addr.s_addr = htonl(AIp);
    std::memcpy(FOutData.data() + FOutCount * KSlot, AData.data(), AData.size());
    FOutLens[FOutCount++] = AData.size();
    return;
  }
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(APort);
  Addr.sin_addr.s_addr = htonl(AIp);
  ::sendto(FFd, AData.data(), AData.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr);
}

void TRelayUdpServer::Flush() {
  mmsghdr Msgs[KBatch];
  iovec Iov[KBatch];
  for (std::size_t i = 0; i < FOutCount; ++i) {
    Iov[i] = {FOutData.data() + i * KSlot, FOutLens[i]};
    Msgs[i] = mmsghdr{};
    Msgs[i].msg_hdr.msg_name = FOutAddrs.data() + i * sizeof(sockaddr_in);
    Msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    Msgs[i].msg_hdr.msg_iov = &Iov[i];
    Msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t Done = 0;
  while (Done < FOutCount) {
    int N = ::sendmmsg(FFd, Msgs + Done, static_cast<unsigned>(FOutCount - Done), MSG_NOSIGNAL);
    if (N < 0) {
      if (errno == EINTR) continue;
      ++Done;  // a datagram that cannot be sent (unreachable address, ...) is dropped
      continue;
    }
    Done += static_cast<std::size_t>(N);
  }
  FOutCount = 0;
}

void TRelayUdpServer::Run() {
  FReaderId = std::this_thread::get_id();
  mmsghdr Msgs[KBatch];
  iovec Iov[KBatch];
  sockaddr_in From[KBatch];
  while (!FStop) {
    pollfd Fds[2] = {{FFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    if (::poll(Fds, 2, 1000) <= 0) continue;
    if (FStop) break;
    if (!(Fds[0].revents & POLLIN)) continue;
    for (std::size_t i = 0; i < KBatch; ++i) {
      Iov[i] = {FInData.data() + i * KSlot, KSlot};
      Msgs[i] = mmsghdr{};
      Msgs[i].msg_hdr.msg_name = &From[i];
      Msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      Msgs[i].msg_hdr.msg_iov = &Iov[i];
      Msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int N = ::recvmmsg(FFd, Msgs, KBatch, MSG_DONTWAIT, nullptr);
    if (N <= 0) continue;
    FInBatch = true;
    for (int i = 0; i < N; ++i) {
      std::size_t Len = Msgs[i].msg_len;
      // A truncated datagram is longer than any the relay accepts: mark it as such.
      if (Msgs[i].msg_hdr.msg_flags & MSG_TRUNC) Len = KSlot + 1;
      if (Len > KSlot) continue;  // oversized: ignored, as the core would

      FOnDatagram(ntohl(From[i].sin_addr.s_addr), ntohs(From[i].sin_port),
                  TByteView(FInData.data() + i * KSlot, Len));
    }
    FInBatch = false;
    if (FOutCount > 0) Flush();
  }
}

}  // namespace kelvo
