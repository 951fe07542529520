#pragma once
// The relay's UDP socket: a reader thread that takes datagrams in batches (recvmmsg) and hands
// each to the core; answers made on the reader thread are collected and sent in one sendmmsg
// after the batch, in order; sends from other threads go out at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/RelayCore.h"

namespace kelvo {

class TRelayUdpServer : public IRelayTransport {
 public:
  static constexpr std::size_t KBatch = 64;
  static constexpr std::size_t KSlot = 4096;

  TRelayUdpServer();
  ~TRelayUdpServer() override;

  // Binds 0.0.0.0:APort; throws std::runtime_error with the socket error.
  void Open(std::uint16_t APort);
  // Sender address and port (host order), the datagram, and the tick of its batch.
  using TDatagramHandler = std::function<void(std::uint32_t, std::uint16_t, TByteView, std::uint64_t)>;
  // Starts the reader thread; AOnDatagram is called for every datagram on that thread.
  void Start(TDatagramHandler AOnDatagram, std::function<std::uint64_t()> AClock);
  void Stop();  // stops the thread and closes the socket

  bool HasUdp() const override { return FFd >= 0; }
  void SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) override;

 private:
  void Run();
  void Flush();

  int FFd = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::thread::id FReaderId;
  bool FInBatch = false;
  TDatagramHandler FOnDatagram;
  std::function<std::uint64_t()> FClock;
  std::vector<std::uint8_t> FOutData;
  std::vector<std::uint8_t> FInData;
  std::size_t FOutCount = 0;
  std::vector<unsigned char> FOutAddrs;  // sockaddr_in per slot
  std::vector<std::size_t> FOutLens;
  std::vector<const std::uint8_t*> FOutPtrs;
};

}  // namespace kelvo
