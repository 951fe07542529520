#pragma once
// One accepted TCP fallback connection as the relay core sees it: its endpoint, the queue of
// framed packets waiting to be written, and the closing and handshake marks. The socket itself
// belongs to the TCP server, which writes what TakeAll returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/Bytes.h"

namespace kelvo {

class TRelayTcpConn {
 public:
  static constexpr std::size_t KDropAbove = 1048576;   // droppable packets refused above this
  static constexpr std::size_t KCloseAbove = 4194304;  // the connection is closed above this

  TRelayTcpConn(std::uint64_t ASerial, std::uint32_t AIp, std::uint16_t APort, std::uint64_t AStarted);

  // Frames and queues one packet; false when refused (see the limits above).
  bool Enqueue(TByteView APayload, bool ADroppable);
  // Everything queued, in order; the queue is empty afterwards.
  TBytes TakeAll();
  void MarkClosing();
  bool Closing() const { return FClosing.load(std::memory_order_acquire); }
  std::size_t Queued() const;

  std::uint64_t Serial() const { return FSerial; }
  std::uint32_t IP() const { return FIp; }  // host byte order
  std::uint16_t Port() const { return FPort; }
  std::uint64_t Started() const { return FStarted; }
  const std::string& Endpoint() const { return FEndpoint; }
  const std::string& IPText() const { return FIpText; }

  // Set once a handshake on this connection has been accepted.
  std::atomic<bool> Shook{false};
  // Called after a packet was queued or closing was set (wakes the writer).
  std::function<void()> OnWake;

 private:
  std::uint64_t FSerial;
  std::uint32_t FIp;
  std::uint16_t FPort;
  std::uint64_t FStarted;
  std::string FIpText;
  std::string FEndpoint;
  mutable std::mutex FLock;
  TBytes FOutbox;
  std::atomic<bool> FClosing{false};
};

std::string IPv4Text(std::uint32_t AIp);  // host byte order in

}  // namespace kelvo
