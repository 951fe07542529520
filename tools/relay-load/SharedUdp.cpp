/*
 * Wraps one UDP socket shared by many loopback clients. The constructor binds it to every address
 * on an ephemeral port with IP_PKTINFO on. Send picks each datagram's source address through a
 * control message, and Receive reads the destination address from the matching control message, so
 * the caller can route each reply to its client.
 */
#include "tools/relay-load/SharedUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kelvo {

TSharedUdpSocket::TSharedUdpSocket() {
  FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) return;
  int On = 1;
  int Size = 4 * 1024 * 1024;
  ::setsockopt(FFd, IPPROTO_IP, IP_PKTINFO, &On, sizeof On);
  // SO_RCVBUFFORCE can exceed the system limit but needs privilege; when it fails, SO_RCVBUF is
  // tried, and the kernel caps that value.
  if (::setsockopt(FFd, SOL_SOCKET, SO_RCVBUFFORCE, &Size, sizeof Size) != 0)
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t Len = sizeof Local;
  // Port 0 lets bind pick the port, and getsockname reads it back; either failure leaves Fd() at
  // -1.
  if (::bind(FFd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0 ||
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Local), &Len) != 0) {
    ::close(FFd);
    FFd = -1;
    return;
  }
  FPort = ntohs(Local.sin_port);
}

TSharedUdpSocket::~TSharedUdpSocket() {
  if (FFd >= 0) ::close(FFd);
}

bool TSharedUdpSocket::Send(std::uint32_t AFromIp, std::uint16_t AToPort, TByteView AData) {
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(AToPort);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  iovec Iov{const_cast<std::uint8_t*>(AData.data()), AData.size()};
  alignas(cmsghdr) std::uint8_t Control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  msghdr Msg{};
  Msg.msg_name = &To;
  Msg.msg_namelen = sizeof To;
  Msg.msg_iov = &Iov;
  Msg.msg_iovlen = 1;
  Msg.msg_control = Control;
  Msg.msg_controllen = sizeof Control;
  cmsghdr* C = CMSG_FIRSTHDR(&Msg);
  C->cmsg_level = IPPROTO_IP;
  C->cmsg_type = IP_PKTINFO;
  C->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo Info{};
  // ipi_spec_dst sets the source address while ipi_ifindex 0 leaves routing to the kernel.
  // Example: AFromIp 0x7F000005 sends from 127.0.0.5.
  Info.ipi_spec_dst.s_addr = htonl(AFromIp);
  std::memcpy(CMSG_DATA(C), &Info, sizeof Info);
  return ::sendmsg(FFd, &Msg, MSG_NOSIGNAL) == static_cast<ssize_t>(AData.size());
}

std::optional<TSharedUdpSocket::TReceived> TSharedUdpSocket::Receive(std::uint8_t* ABuffer, std::size_t ASize) {
  for (;;) {
    iovec Iov{ABuffer, ASize};
    alignas(cmsghdr) std::uint8_t Control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr Msg{};
    Msg.msg_iov = &Iov;
    Msg.msg_iovlen = 1;
    Msg.msg_control = Control;
    Msg.msg_controllen = sizeof Control;
    // Non-blocking: nullopt means nothing is waiting or an error occurred, and a zero-length
    // datagram also ends the call.
    const ssize_t N = ::recvmsg(FFd, &Msg, MSG_DONTWAIT);
    if (N <= 0) return std::nullopt;
    // The first IP_PKTINFO header gives the address the datagram was sent to, converted to host
    // byte order.
    for (cmsghdr* C = CMSG_FIRSTHDR(&Msg); C; C = CMSG_NXTHDR(&Msg, C)) {
      if (C->cmsg_level != IPPROTO_IP || C->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo Info{};
      std::memcpy(&Info, CMSG_DATA(C), sizeof Info);
      return TReceived{ntohl(Info.ipi_addr.s_addr), static_cast<std::size_t>(N)};
    }
    // Without the address the datagram belongs to nobody: skip it.
  }
}

}  // namespace kelvo
