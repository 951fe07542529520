#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "relay/RelayUdp.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kelvo {

namespace {
// One generic-segmentation send carries at most this many datagrams and bytes (the kernel's
// limits: 64 segments, one IP packet's worth of payload).
constexpr std::size_t KMaxRun = 64;
constexpr std::size_t KMaxRunBytes = 65507;
}  // namespace

// One socket, its thread and its batch buffers. Only the reader's own thread touches the
// buffers; the socket is shared with senders on other threads (the kernel serialises them).
struct TRelayUdpServer::TReader {
  std::size_t Index = 0;
  int Fd = -1;
  std::thread Thread;
  std::vector<std::uint8_t> InData = std::vector<std::uint8_t>(KBatch * KSlot);
  std::vector<std::uint8_t> OutData = std::vector<std::uint8_t>(KBatch * KSlot);
  // The batch being collected: a send fills in the address and the data of its slot.
  std::size_t OutCount = 0;
  sockaddr_in OutAddrs[KBatch]{};
  iovec OutIov[KBatch]{};
  // What goes to sendmmsg: the batch's datagrams for one address, in their order, become one
  // message that the kernel cuts into datagrams (UDP_SEGMENT), so a run of datagrams to one
  // partner passes the stack once; a datagram alone is a message of its own.
  iovec SendIov[KBatch]{};
  mmsghdr SendMsgs[KBatch]{};
  alignas(cmsghdr) std::uint8_t SendControl[KBatch][CMSG_SPACE(sizeof(std::uint16_t))]{};

  TReader() = default;
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;
  void Flush();

 private:
  std::size_t Gather();
  void SendEach(const msghdr& AMessage);
};

namespace {

// The reader whose batch the current thread is handling (set only on reader threads).
thread_local TRelayUdpServer* GBatchServer = nullptr;
thread_local void* GBatchReader = nullptr;

sockaddr_in AddressOf(std::uint32_t AIp, std::uint16_t APort) {
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(APort);
  Addr.sin_addr.s_addr = htonl(AIp);
  return Addr;
}

// A bound socket, or -1 with AError set.
int BindSocket(std::uint16_t APort, bool AShared, std::string& AError) {
  int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    AError = std::strerror(errno);
    return -1;
  }
  int On = 1;
  if (AShared && ::setsockopt(Fd, SOL_SOCKET, SO_REUSEPORT, &On, sizeof On) != 0) {
    AError = std::strerror(errno);
    ::close(Fd);
    return -1;
  }
  // Room for bursts: the forced sizes pass the system's maximum when running as root.
  int Size = 8 * 1024 * 1024;
  if (::setsockopt(Fd, SOL_SOCKET, SO_RCVBUFFORCE, &Size, sizeof Size) != 0)
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  if (::setsockopt(Fd, SOL_SOCKET, SO_SNDBUFFORCE, &Size, sizeof Size) != 0)
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  sockaddr_in Addr = AddressOf(INADDR_ANY, APort);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
    AError = std::strerror(errno);
    ::close(Fd);
    return -1;
  }
  // The reader blocks in recvmmsg; the time-out lets it notice a stop request.
  timeval Wait{0, 200000};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
  return Fd;
}

std::uint16_t BoundPort(int AFd) {
  sockaddr_in Addr{};
  socklen_t Len = sizeof Addr;
  ::getsockname(AFd, reinterpret_cast<sockaddr*>(&Addr), &Len);
  return ntohs(Addr.sin_port);
}

}  // namespace

std::size_t DefaultUdpReaders() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, TRelayUdpServer::KMaxReaders);
}

TRelayUdpServer::TRelayUdpServer() = default;

TRelayUdpServer::~TRelayUdpServer() { Stop(); }

void TRelayUdpServer::Open(std::uint16_t APort, std::size_t AReaders) {
  AReaders = std::clamp<std::size_t>(AReaders, 1, KMaxReaders);
  std::string Error;
  std::uint16_t Port = APort;
  if (AReaders > 1) {
    // Shared binding would quietly join a group another process made with the same option:
    // first make sure nobody holds the port, with a socket that does not share.
    int Probe = BindSocket(APort, false, Error);
    if (Probe < 0) throw std::runtime_error(Error);
    Port = BoundPort(Probe);
    ::close(Probe);
  }
  std::vector<std::unique_ptr<TReader>> Readers;
  for (std::size_t i = 0; i < AReaders; ++i) {
    int Fd = BindSocket(Port, AReaders > 1, Error);
    if (Fd < 0) {
      for (auto& R : Readers) ::close(R->Fd);
      throw std::runtime_error(Error);
    }
    if (Port == 0) Port = BoundPort(Fd);
    auto R = std::make_unique<TReader>();
    R->Index = i;
    R->Fd = Fd;
    Readers.push_back(std::move(R));
  }
  FReaders = std::move(Readers);
  FPort = Port;
  FOpen = true;
}

void TRelayUdpServer::Start(TDatagramHandler AOnDatagram, std::function<std::uint64_t()> AClock) {
  FOnDatagram = std::move(AOnDatagram);
  FClock = std::move(AClock);
  for (auto& R : FReaders) {
    TReader* Reader = R.get();
    R->Thread = std::thread([this, Reader] { Run(*Reader); });
  }
}

void TRelayUdpServer::Stop() {
  FStop = true;
  for (auto& R : FReaders)
    if (R->Thread.joinable()) R->Thread.join();
  FOpen = false;
  for (auto& R : FReaders) ::close(R->Fd);
  FReaders.clear();
}

void TRelayUdpServer::SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) {
  if (!FOpen || AData.empty()) return;
  if (GBatchServer == this && AData.size() <= KSlot) {
    TReader& R = *static_cast<TReader*>(GBatchReader);
    if (R.OutCount == KBatch) R.Flush();
    const std::size_t i = R.OutCount++;
    R.OutAddrs[i] = AddressOf(AIp, APort);
    // Forwarded datagrams still sit in the receive buffers, which live until the batch is sent:
    // they go out from there without a copy. Anything else is copied into the slot.
    const std::uint8_t* In = R.InData.data();
    void* Data = const_cast<std::uint8_t*>(AData.data());
    if (AData.data() < In || AData.data() + AData.size() > In + R.InData.size()) {
      Data = R.OutData.data() + i * KSlot;
      std::memcpy(Data, AData.data(), AData.size());
    }
    R.OutIov[i] = {Data, AData.size()};
    return;
  }
  sockaddr_in Addr = AddressOf(AIp, APort);
  ::sendto(FReaders.front()->Fd, AData.data(), AData.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Addr),
           sizeof Addr);
}

// Turns the batch into messages: each takes the first datagram not yet taken and the later ones
// to the same address, in order, as long as they are as long as the first (the last one may be
// shorter) and within the kernel's limits. A datagram to that address that cannot join ends the
// run, so datagrams to one address still leave in the order they came.
std::size_t TRelayUdpServer::TReader::Gather() {
  bool Taken[KBatch]{};
  std::size_t Messages = 0, Used = 0;
  for (std::size_t i = 0; i < OutCount; ++i) {
    if (Taken[i]) continue;
    const sockaddr_in& To = OutAddrs[i];
    const std::size_t Segment = OutIov[i].iov_len;
    std::size_t Count = 1, Bytes = Segment;
    SendIov[Used] = OutIov[i];
    for (std::size_t j = i + 1; j < OutCount && Count < KMaxRun; ++j) {
      if (Taken[j] || OutAddrs[j].sin_addr.s_addr != To.sin_addr.s_addr || OutAddrs[j].sin_port != To.sin_port)
        continue;
      const std::size_t Len = OutIov[j].iov_len;
      if (Len > Segment || Bytes + Len > KMaxRunBytes) break;
      Taken[j] = true;
      SendIov[Used + Count++] = OutIov[j];
      Bytes += Len;
      if (Len < Segment) break;
    }
    msghdr& H = SendMsgs[Messages].msg_hdr;
    H = msghdr{};
    H.msg_name = &OutAddrs[i];
    H.msg_namelen = sizeof(sockaddr_in);
    H.msg_iov = &SendIov[Used];
    H.msg_iovlen = Count;
    if (Count > 1) {
      H.msg_control = SendControl[Messages];
      H.msg_controllen = sizeof SendControl[Messages];
      cmsghdr* C = CMSG_FIRSTHDR(&H);
      C->cmsg_level = SOL_UDP;
      C->cmsg_type = UDP_SEGMENT;
      C->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto Size = static_cast<std::uint16_t>(Segment);
      std::memcpy(CMSG_DATA(C), &Size, sizeof Size);
    }
    Used += Count;
    ++Messages;
  }
  return Messages;
}

// A run the kernel would not segment (a path whose MTU is below the datagrams' size, ...) goes
// out datagram by datagram, as a single send would.
void TRelayUdpServer::TReader::SendEach(const msghdr& AMessage) {
  for (std::size_t k = 0; k < AMessage.msg_iovlen; ++k)
    ::sendto(Fd, AMessage.msg_iov[k].iov_base, AMessage.msg_iov[k].iov_len, MSG_NOSIGNAL,
             static_cast<const sockaddr*>(AMessage.msg_name), AMessage.msg_namelen);
}

void TRelayUdpServer::TReader::Flush() {
  const std::size_t Messages = Gather();
  std::size_t Done = 0;
  while (Done < Messages) {
    int N = ::sendmmsg(Fd, SendMsgs + Done, static_cast<unsigned>(Messages - Done), MSG_NOSIGNAL);
    if (N < 0) {
      if (errno == EINTR) continue;
      // A run is tried once more datagram by datagram; a single datagram that cannot be sent
      // (unreachable address, ...) is dropped.
      if (SendMsgs[Done].msg_hdr.msg_iovlen > 1) SendEach(SendMsgs[Done].msg_hdr);
      ++Done;
      continue;
    }
    Done += static_cast<std::size_t>(N);
  }
  OutCount = 0;
}

void TRelayUdpServer::Run(TReader& AReader) {
  mmsghdr Msgs[KBatch]{};
  iovec Iov[KBatch];
  sockaddr_in From[KBatch];
  std::uint8_t* In = AReader.InData.data();
  for (std::size_t i = 0; i < KBatch; ++i) {
    Iov[i] = {In + i * KSlot, KSlot};
    Msgs[i].msg_hdr.msg_name = &From[i];
    Msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    Msgs[i].msg_hdr.msg_iov = &Iov[i];
    Msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (!FStop) {
    int N = ::recvmmsg(AReader.Fd, Msgs, KBatch, MSG_WAITFORONE, nullptr);
    if (N <= 0) continue;
    const std::uint64_t Now = FClock();
    GBatchServer = this;
    GBatchReader = &AReader;
    for (int i = 0; i < N; ++i) {
      std::size_t Len = Msgs[i].msg_len;
      // A truncated datagram is longer than any the relay accepts: mark it as such.
      if (Msgs[i].msg_hdr.msg_flags & MSG_TRUNC) Len = KSlot + 1;
      if (Len > KSlot) continue;  // oversized: ignored, as the core would
      FOnDatagram(AReader.Index, ntohl(From[i].sin_addr.s_addr), ntohs(From[i].sin_port), TByteView(In + i * KSlot, Len),
                  Now);
    }
    GBatchServer = nullptr;
    GBatchReader = nullptr;
    if (AReader.OutCount > 0) AReader.Flush();
    // The kernel wrote the sender's address length; the headers are otherwise reused as they are.
    for (int i = 0; i < N; ++i) Msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
}

}  // namespace kelvo
