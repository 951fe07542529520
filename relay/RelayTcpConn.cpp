#include "relay/RelayTcpConn.h"

#include <arpa/inet.h>

namespace kelvo {

std::string IPv4Text(std::uint32_t AIp) {
  return std::to_string(AIp >> 24) + "." + std::to_string((AIp >> 16) & 255) + "." +
         std::to_string((AIp >> 8) & 255) + "." + std::to_string(AIp & 255);
}

TRelayTcpConn::TRelayTcpConn(std::uint64_t ASerial, std::uint32_t AIp, std::uint16_t APort,
                             std::uint64_t AStarted)
    : FSerial(ASerial), FIp(AIp), FPort(APort), FStarted(AStarted), FIpText(IPv4Text(AIp)) {
  FEndpoint = "tcp:" + FIpText + ":" + std::to_string(APort);
}

bool TRelayTcpConn::Enqueue(TByteView APayload, bool ADroppable) {
  if (APayload.empty() || APayload.size() > 65535) return false;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FClosing.load(std::memory_order_relaxed)) return false;
    std::size_t After = FOutbox.size() + APayload.size();
    if (ADroppable && After > KDropAbove) return false;
    if (After > KCloseAbove) {
      FClosing.store(true, std::memory_order_release);
    } else {
      FOutbox.push_back(static_cast<std::uint8_t>(APayload.size() >> 8));
      FOutbox.push_back(static_cast<std::uint8_t>(APayload.size() & 0xFF));
      FOutbox.insert(FOutbox.end(), APayload.begin(), APayload.end());
    }
  }
  if (OnWake) OnWake();
  return !Closing();
}

TBytes TRelayTcpConn::TakeAll() {
  std::lock_guard<std::mutex> Guard(FLock);
  TBytes Out;
  Out.swap(FOutbox);
  return Out;
}

void TRelayTcpConn::MarkClosing() {
  FClosing.store(true, std::memory_order_release);
  if (OnWake) OnWake();
}

std::size_t TRelayTcpConn::Queued() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FOutbox.size();
}

}  // namespace kelvo
