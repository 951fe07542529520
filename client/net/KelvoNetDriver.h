#pragma once
// TKelvoNetDriver: runs one TKelvoClient on real sockets. It owns the UDP socket (bound to
// 0.0.0.0:0) with a reader thread that only queues, the TCP fallback link, a resolver that
// never blocks the loop thread, and the loop step that drains the queue and runs the client's
// timers. The owner calls Step from one thread (the loop thread) or drives Step from its own
// event loop; every client call and event happens on that thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/net/KelvoNet.h"
#include "client/net/KelvoNetHost.h"

namespace kelvo {

class TCheckNumberWorker;
class TRelayTcpLink;

class TKelvoNetDriver final : public IKelvoNetHost {
 public:
  TKelvoNetDriver(const std::string& ARelayHost, std::uint16_t ARelayPort,
                  const std::string& ARelayKeyHex);
  ~TKelvoNetDriver() override;
  TKelvoNetDriver(const TKelvoNetDriver&) = delete;
  TKelvoNetDriver& operator=(const TKelvoNetDriver&) = delete;

  TKelvoClient& Client() { return *FClient; }

  // Opens the socket, starts the reader and then the client. Throws std::runtime_error when
  // the socket cannot be opened.
  void Start();
  // Runs the client: drains received datagrams and due steps, then waits at most AMaxWaitMs
  // (less when a step is due, and it wakes early when a datagram arrives).
  void Step(int AMaxWaitMs = 5);
  // The client says goodbye, a TCP link gets 50 ms to write, then everything stops.
  void Stop();

  // Sizes the kernel granted for the socket buffers (read back after setting them).
  int ReceiveBufferSize() const { return FRcvBuf; }
  int SendBufferSize() const { return FSndBuf; }

  // IKelvoNetHost
  std::uint64_t NowMs() override;
  std::string LocalTimeText() override;
  std::uint16_t LocalPort() override { return FLocalPort; }
  std::string LocalIPv4() override;
  void SendUdp(const std::string& AIP, std::uint16_t APort, TByteView AData) override;
  void ResolveAsync(const std::string& AHost) override;
  void TcpStart(const std::string& AIP, std::uint16_t APort, const std::string& AFromIP,
                std::uint16_t AFromPort) override;
  TTcpLinkState TcpState(std::string& AError) override;
  bool TcpSend(TByteView AData, bool ADroppable) override;
  void TcpStop() override;
  void DeriveCheckNumber(std::uint64_t ATicket, TByteView AMyPublic, TByteView APeerPublic) override;

 private:
  struct TResolveBox;
  void ReaderLoop();
  void Queue(TRxPacket APacket);
  void WakeLoop();

  std::unique_ptr<TKelvoClient> FClient;
  int FSocket = -1;
  int FStopFd = -1;  // eventfd that ends the reader
  int FLoopFd = -1;  // eventfd that wakes the loop
  std::uint16_t FLocalPort = 0;
  int FRcvBuf = 0;
  int FSndBuf = 0;
  std::thread FReader;
  std::mutex FSendLock;  // every send, and the FTcp reference
  std::unique_ptr<TRelayTcpLink> FTcp;
  std::shared_ptr<TResolveBox> FResolve;
  std::unique_ptr<TCheckNumberWorker> FCheck;  // made on the first request
  bool FStopped = false;
};

// The first IPv4 address of this PC that is not a loopback address; "0.0.0.0" when none.
std::string FirstLocalIPv4();

}  // namespace kelvo
