/*
 * Holds the outgoing queue of one TCP fallback connection between the relay core, which calls
 * Enqueue, and the server thread, which calls TakeAll and then Written. Packets are framed with a
 * two-byte big-endian length. Bytes count against the limits from Enqueue until Written. The
 * optional shared counter is raised and lowered by the same amounts across every connection that
 * holds it. FLock guards the queue, the in-flight count and the wake callback.
 */
#include "relay/RelayTcpConn.h"

#include <arpa/inet.h>

#include <algorithm>

namespace kelvo {

std::string IPv4Text(std::uint32_t AIp) {
  // The most significant byte is printed first.
  return std::to_string(AIp >> 24) + "." + std::to_string((AIp >> 16) & 255) + "." +
         std::to_string((AIp >> 8) & 255) + "." + std::to_string(AIp & 255);
}

TRelayTcpConn::TRelayTcpConn(std::uint64_t ASerial, std::uint32_t AIp, std::uint16_t APort, std::uint64_t AStarted,
                             std::shared_ptr<std::atomic<std::size_t>> AShared, std::size_t ASharedLimit)
    : FSerial(ASerial),
      FIp(AIp),
      FPort(APort),
      FStarted(AStarted),
      FIpText(IPv4Text(AIp)),
      FShared(std::move(AShared)),
      FSharedLimit(ASharedLimit) {
  FEndpoint = "tcp:" + FIpText + ":" + std::to_string(APort);
}

TRelayTcpConn::~TRelayTcpConn() {
  // Bytes this connection still holds, queued or taken, are returned to the shared budget so other
  // connections are not starved.
  if (FShared) FShared->fetch_sub(FOutbox.size() + FInFlight);
}

bool TRelayTcpConn::Enqueue(TByteView APayload, bool ADroppable) {
  // The two-byte length prefix limits a payload to 1 to 65535 bytes.
  if (APayload.empty() || APayload.size() > 65535) return false;
  std::lock_guard<std::mutex> Guard(FLock);
  if (FClosing.load(std::memory_order_relaxed)) return false;
  const std::size_t After = FOutbox.size() + FInFlight + APayload.size();
  if (ADroppable && After > KDropAbove) return false;
  if (ADroppable && FShared && FShared->load(std::memory_order_relaxed) + APayload.size() > FSharedLimit) return false;
  // A packet that would push the queue past KCloseAbove is not queued. The connection is marked
  // closing and the call returns false.
  if (After > KCloseAbove) {
    FClosing.store(true, std::memory_order_release);
  } else {
    FOutbox.push_back(static_cast<std::uint8_t>(APayload.size() >> 8));
    FOutbox.push_back(static_cast<std::uint8_t>(APayload.size() & 0xFF));
    FOutbox.insert(FOutbox.end(), APayload.begin(), APayload.end());
    // The shared counter includes the two framing bytes, matching what Written and the destructor
    // subtract.
    if (FShared) FShared->fetch_add(APayload.size() + 2);
  }
  // The wake only signals the server's event descriptor; it is called under the lock so that
  // the server can detach it safely.
  if (FOnWake) FOnWake();
  return !FClosing.load(std::memory_order_relaxed);
}

TBytes TRelayTcpConn::TakeAll() {
  std::lock_guard<std::mutex> Guard(FLock);
  TBytes Out;
  Out.swap(FOutbox);
  // Taken bytes stay counted as in flight until the server reports them through Written.
  FInFlight += Out.size();
  return Out;
}

void TRelayTcpConn::Written(std::size_t ABytes) {
  std::lock_guard<std::mutex> Guard(FLock);
  // An over-report is capped at FInFlight, so neither count can wrap below zero.
  ABytes = std::min(ABytes, FInFlight);
  FInFlight -= ABytes;
  if (FShared) FShared->fetch_sub(ABytes);
}

void TRelayTcpConn::MarkClosing() {
  std::lock_guard<std::mutex> Guard(FLock);
  FClosing.store(true, std::memory_order_release);
  if (FOnWake) FOnWake();
}

void TRelayTcpConn::SetOnWake(std::function<void()> AOnWake) {
  std::lock_guard<std::mutex> Guard(FLock);
  FOnWake = std::move(AOnWake);
}

std::size_t TRelayTcpConn::Queued() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FOutbox.size() + FInFlight;
}

}  // namespace kelvo
