#pragma once
// The relay's UDP port, read by one or more reader threads. With several readers every reader
// has its own socket bound to the same port (SO_REUSEPORT): the kernel hashes each sender's
// address and port to one socket, so all datagrams of one sender are read, in order, by one
// thread, and every reply leaves from the port the client knows. Each reader takes datagrams in
// batches (recvmmsg) and hands each to the core; what the core sends on a reader thread is
// collected and sent in one sendmmsg after the batch, in order. Sends from other threads go out
// at once through the first socket.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/RelayTransport.h"

namespace kelvo {

class TRelayUdpServer : public IRelayTransport {
 public:
  static constexpr std::size_t KBatch = 64;
  static constexpr std::size_t KSlot = 4096;
  static constexpr std::size_t KMaxReaders = 64;

  TRelayUdpServer();
  ~TRelayUdpServer() override;

  // Binds 0.0.0.0:APort with AReaders sockets (at least 1, at most KMaxReaders); throws
  // std::runtime_error with the socket error, also when another program holds the port.
  void Open(std::uint16_t APort, std::size_t AReaders = 1);
  std::size_t Readers() const { return FReaders.size(); }
  std::uint16_t Port() const { return FPort; }
  // The reader's index, sender address and port (host order), the datagram, and the tick of its
  // batch.
  using TDatagramHandler = std::function<void(std::size_t, std::uint32_t, std::uint16_t, TByteView, std::uint64_t)>;
  // Starts the reader threads; AOnDatagram is called for every datagram on the reader's thread.
  void Start(TDatagramHandler AOnDatagram, std::function<std::uint64_t()> AClock);
  void Stop();  // stops the threads and closes the sockets

  bool HasUdp() const override { return FOpen; }
  void SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) override;

 private:
  struct TReader;
  void Run(TReader& AReader);

  std::vector<std::unique_ptr<TReader>> FReaders;
  std::uint16_t FPort = 0;
  std::atomic<bool> FOpen{false};
  std::atomic<bool> FStop{false};
  TDatagramHandler FOnDatagram;
  std::function<std::uint64_t()> FClock;
};

// Reader threads when the setting asks for none: one per core, at most KMaxReaders.
std::size_t DefaultUdpReaders();

}  // namespace kelvo
