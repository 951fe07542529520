#pragma once
// One accepted TCP fallback connection as the relay core sees it: its endpoint, the queue of
// framed packets waiting to be written, and the closing and handshake marks. The socket itself
// belongs to the TCP server, which writes what TakeAll returns. Bytes taken but not yet written
// still count against the limits until the server reports them written. All connections of
// one server may share an output budget: past it, droppable packets are refused everywhere.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Bytes.h"

namespace kelvo {

class TRelayTcpConn {
 public:
  static constexpr std::size_t KDropAbove = 1048576;   // droppable packets refused above this
  static constexpr std::size_t KCloseAbove = 4194304;  // the connection is closed above this

  // AShared: the output bytes of all connections together, with ASharedLimit; may be null.
  TRelayTcpConn(std::uint64_t ASerial, std::uint32_t AIp, std::uint16_t APort, std::uint64_t AStarted,
                std::shared_ptr<std::atomic<std::size_t>> AShared = nullptr, std::size_t ASharedLimit = 0);
  ~TRelayTcpConn();

  // Frames and queues one packet; false when refused (see the limits above).
  bool Enqueue(TByteView APayload, bool ADroppable);
  // Everything queued, in order; the queue is empty afterwards, but the bytes stay counted
  // until Written reports them sent.
  TBytes TakeAll();
  void Written(std::size_t ABytes);
  void MarkClosing();
  bool Closing() const { return FClosing.load(std::memory_order_acquire); }
  std::size_t Queued() const;  // queued and taken but not yet written
  // Called after a packet was queued or closing was set (wakes the writer); null to detach.
  void SetOnWake(std::function<void()> AOnWake);

  std::uint64_t Serial() const { return FSerial; }
  std::uint32_t IP() const { return FIp; }  // host byte order
  std::uint16_t Port() const { return FPort; }
  std::uint64_t Started() const { return FStarted; }
  const std::string& Endpoint() const { return FEndpoint; }
  const std::string& IPText() const { return FIpText; }

  // Set once a handshake on this connection has been accepted.
  std::atomic<bool> Shook{false};

 private:
  std::uint64_t FSerial;
  std::uint32_t FIp;
  std::uint16_t FPort;
  std::uint64_t FStarted;
  std::string FIpText;
  std::string FEndpoint;
  mutable std::mutex FLock;
  TBytes FOutbox;
  std::size_t FInFlight = 0;
  std::function<void()> FOnWake;
  std::shared_ptr<std::atomic<std::size_t>> FShared;
  std::size_t FSharedLimit = 0;
  std::atomic<bool> FClosing{false};
};

std::string IPv4Text(std::uint32_t AIp);  // host byte order in

}  // namespace kelvo
