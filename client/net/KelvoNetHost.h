#pragma once
// What the relay client's protocol core needs from the world around it: the time, sending
// datagrams, the TCP fallback link and name resolution. The Linux driver implements it on real
// sockets; the tests implement it on a simulated network with virtual time.
#include <cstdint>
#include <string>

#include "base/Bytes.h"

namespace kelvo {

enum class TTcpLinkState { tlNone, tlConnecting, tlConnected, tlDone };

class IKelvoNetHost {
 public:
  virtual ~IKelvoNetHost() = default;

  // Monotonic milliseconds; all intervals are now minus a stamp.
  virtual std::uint64_t NowMs() = 0;
  // Local wall-clock time as "yyyy-mm-dd hh:nn" (for the last-link line).
  virtual std::string LocalTimeText() = 0;

  // The UDP socket: its local port and the PC's first non-loopback IPv4 address.
  virtual std::uint16_t LocalPort() = 0;
  virtual std::string LocalIPv4() = 0;
  // Sends one datagram from the socket (the send lock is the host's business).
  virtual void SendUdp(const std::string& AIP, std::uint16_t APort, TByteView AData) = 0;

  // Starts resolving AHost to an IPv4 address without blocking; the answer comes back through
  // TKelvoClient::ResolveDone on the loop thread.
  virtual void ResolveAsync(const std::string& AHost) = 0;

  // The TCP fallback link to the relay. Frames it receives are queued to the client as
  // datagrams from (AFromIP, AFromPort).
  virtual void TcpStart(const std::string& AIP, std::uint16_t APort, const std::string& AFromIP,
                        std::uint16_t AFromPort) = 0;
  // tlNone when no link exists; AError is the text that ended a link in state tlDone.
  virtual TTcpLinkState TcpState(std::string& AError) = 0;
  // Queues one datagram on the link; false when no link exists.
  virtual bool TcpSend(TByteView AData, bool ADroppable) = 0;
  // Stops and frees the link (never blocks on a pending connect for long).
  virtual void TcpStop() = 0;

  // Starts computing the check number of a peer link from the two public keys (PeerCheckNumber,
  // slow on purpose) away from the loop thread. The result comes back through
  // TKelvoClient::CheckNumberDone on the loop thread with the same ATicket, never from inside
  // this call. A host may drop a request whose ticket a newer one has replaced.
  virtual void DeriveCheckNumber(std::uint64_t ATicket, TByteView AMyPublic,
                                 TByteView APeerPublic) = 0;
};

}  // namespace kelvo
