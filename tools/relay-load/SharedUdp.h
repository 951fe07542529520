#pragma once
// Many loopback clients on one UDP socket: the socket is bound to every local address on one
// port, each client sends from its own 127.x address (IP_PKTINFO picks the source) and a reply
// is told apart by the address it was sent to. The relay sees each client as its own endpoint,
// while the kernel keeps only a handful of sockets to search when it delivers a reply: with one
// socket per client, finding the receiver among a hundred thousand sockets costs the relay's
// sending thread more than the relay's own work, which a relay on a real network never pays.
#include <cstdint>
#include <optional>

#include "base/Bytes.h"

namespace kelvo {

class TSharedUdpSocket {
 public:
  // A socket on an ephemeral port of every local address; Fd() < 0 when it cannot be made.
  TSharedUdpSocket();
  ~TSharedUdpSocket();
  TSharedUdpSocket(const TSharedUdpSocket&) = delete;
  TSharedUdpSocket& operator=(const TSharedUdpSocket&) = delete;

  int Fd() const { return FFd; }
  std::uint16_t Port() const { return FPort; }
  // Sends from AFromIp (host byte order, a loopback address) to 127.0.0.1:AToPort.
  bool Send(std::uint32_t AFromIp, std::uint16_t AToPort, TByteView AData);
  // The next waiting datagram and the local address it was sent to; nothing when none waits.
  struct TReceived {
    std::uint32_t ToIp = 0;  // host byte order
    std::size_t Length = 0;
  };
  std::optional<TReceived> Receive(std::uint8_t* ABuffer, std::size_t ASize);

 private:
  int FFd = -1;
  std::uint16_t FPort = 0;
};

}  // namespace kelvo
