#pragma once
// The TCP fallback server: listeners on the configured ports and one epoll loop that reads
// frames, hands their packets to the core, writes queued output and closes connections that
// stay silent, break the framing, overflow their queue or ask for HTTP. One address holds at most
// KMaxPerAddress connections, at most KMaxSilentPerAddress of them without a handshake; when
// more than half of all places are taken, a connection without a handshake gets only
// KBusyHandshakeWaitMs. The output queues of all connections share one budget.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/RelayCore.h"

namespace kelvo {

class TRelayTcpServer {
 public:
  static constexpr std::size_t KMaxConnections = 3000;
  static constexpr std::uint64_t KHandshakeWaitMs = 30000;
  static constexpr std::uint64_t KBusyHandshakeWaitMs = 5000;
  static constexpr std::size_t KMaxPerAddress = 16;
  static constexpr std::size_t KMaxSilentPerAddress = 4;
  static constexpr std::size_t KOutputBudget = 256ull * 1024 * 1024;

  TRelayTcpServer(TRelay& ARelay, std::function<std::uint64_t()> ANow);
  ~TRelayTcpServer();

  // Tries every port; returns the ports that listen. AOnFailure(port, error) for the others.
  std::vector<std::uint16_t> Listen(const std::vector<std::uint16_t>& APorts,
                                    const std::function<void(std::uint16_t, const std::string&)>& AOnFailure);
  void Start();
  void Stop();  // closes every connection (each record is removed) and the listeners
  std::size_t Count() const { return FCount.load(); }

 private:
  struct TConn;
  void Run();
  void Accept(int AListenFd);
  void OnReadable(TConn& AConn);
  void Process(TConn& AConn);
  void FlushOutput(TConn& AConn);
  void Close(int AFd);
  void Wake();
  struct TAddressCount {
    std::size_t Open = 0, Silent = 0;
  };

  TRelay& FRelay;
  std::function<std::uint64_t()> FNow;
  std::vector<int> FListeners;
  int FEpoll = -1;
  int FWakeFd = -1;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FWoken{false};
  std::atomic<std::size_t> FCount{0};
  std::thread FThread;
  std::unordered_map<int, std::unique_ptr<TConn>> FConns;
  std::uint64_t FSerial = 0;
  std::unordered_map<std::uint32_t, TAddressCount> FPerAddress;
  std::shared_ptr<std::atomic<std::size_t>> FOutput = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kelvo
