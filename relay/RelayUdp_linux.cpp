#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "relay/RelayUdp.h"

namespace kelvo {

TRelayUdpServer::TRelayUdpServer()
    : FOutData(KBatch * KSlot),
      FInData(KBatch * KSlot),
      FOutAddrs(KBatch * sizeof(sockaddr_in)),
      FOutLens(KBatch),
      FOutPtrs(KBatch) {}

TRelayUdpServer::~TRelayUdpServer() { Stop(); }

void TRelayUdpServer::Open(std::uint16_t APort) {
  int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::runtime_error(std::strerror(errno));
  // Room for bursts: the forced sizes pass the system's maximum when running as root.
  int Size = 8 * 1024 * 1024;
  if (::setsockopt(Fd, SOL_SOCKET, SO_RCVBUFFORCE, &Size, sizeof Size) != 0)
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  if (::setsockopt(Fd, SOL_SOCKET, SO_SNDBUFFORCE, &Size, sizeof Size) != 0)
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
  // The reader blocks in recvmmsg; the time-out lets it notice a stop request.
  timeval Wait{0, 200000};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
  FFd = Fd;
}

void TRelayUdpServer::Start(TDatagramHandler AOnDatagram, std::function<std::uint64_t()> AClock) {
  FOnDatagram = std::move(AOnDatagram);
  FClock = std::move(AClock);
  FThread = std::thread([this] { Run(); });
}

void TRelayUdpServer::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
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
    // Forwarded datagrams still sit in the receive buffers, which live until the batch is sent:
    // they go out from there without a copy. Anything else is copied into the slot.
    const std::uint8_t* In = FInData.data();
    if (AData.data() >= In && AData.data() + AData.size() <= In + FInData.size()) {
      FOutPtrs[FOutCount] = AData.data();
    } else {
      std::memcpy(FOutData.data() + FOutCount * KSlot, AData.data(), AData.size());
      FOutPtrs[FOutCount] = FOutData.data() + FOutCount * KSlot;
    }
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
    Iov[i] = {const_cast<std::uint8_t*>(FOutPtrs[i]), FOutLens[i]};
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
    for (std::size_t i = 0; i < KBatch; ++i) {
      Iov[i] = {FInData.data() + i * KSlot, KSlot};
      Msgs[i] = mmsghdr{};
      Msgs[i].msg_hdr.msg_name = &From[i];
      Msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      Msgs[i].msg_hdr.msg_iov = &Iov[i];
      Msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int N = ::recvmmsg(FFd, Msgs, KBatch, MSG_WAITFORONE, nullptr);
    if (N <= 0) continue;
    const std::uint64_t Now = FClock();
    FInBatch = true;
    for (int i = 0; i < N; ++i) {
      std::size_t Len = Msgs[i].msg_len;
      // A truncated datagram is longer than any the relay accepts: mark it as such.
      if (Msgs[i].msg_hdr.msg_flags & MSG_TRUNC) Len = KSlot + 1;
      if (Len > KSlot) continue;  // oversized: ignored, as the core would

      FOnDatagram(ntohl(From[i].sin_addr.s_addr), ntohs(From[i].sin_port),
                  TByteView(FInData.data() + i * KSlot, Len), Now);
    }
    FInBatch = false;
    if (FOutCount > 0) Flush();
  }
}

}  // namespace kelvo
