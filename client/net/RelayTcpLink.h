#pragma once
// TRelayTcpLink: one TCP connection to a relay fallback port on its own thread. It connects
// (5 s time-out), writes queued datagrams as frames, reads frames and hands each one to its
// sink as a datagram from the relay's UDP address. It never retries; the client decides.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Bytes.h"
#include "client/net/KelvoNet.h"

namespace kelvo {

class TRelayTcpLink {
 public:
  using TSink = std::function<void(TRxPacket APacket)>;

  // Starts the thread at once.
  TRelayTcpLink(TSink ASink, const std::string& AHost, std::uint16_t APort,
                const std::string& AFromIP, std::uint16_t AFromPort,
                std::uint64_t AConnectTimeoutMs = 5000);
  // Stops the thread, even while it waits for a connect, and joins it.
  ~TRelayTcpLink();
  TRelayTcpLink(const TRelayTcpLink&) = delete;
  TRelayTcpLink& operator=(const TRelayTcpLink&) = delete;

  // Frames and queues one datagram (any thread). Empty datagrams and ones above the relay's
  // frame limit are not sent; a droppable one is dropped while KMaxQueuedDroppable bytes wait
  // to be written, any other while KMaxQueued do (a relay that reads nothing for so long has
  // lost the link anyway; the client notices by its keep-alive). Bytes count until they are
  // written. False when the datagram was not queued.
  bool Send(TByteView AData, bool ADroppable);
  std::size_t Queued();
  std::uint64_t Dropped();

  bool Connected() const { return FConnected; }
  bool Done() const { return FDone; }
  std::string Error() const;
  std::uint16_t Port() const { return FPort; }

  static constexpr std::size_t KMaxQueuedDroppable = 2 * 1024 * 1024;
  static constexpr std::size_t KMaxQueued = 4 * 1024 * 1024;
  // Bytes read from the socket in one go before the frames in them are handed on.
  static constexpr std::size_t KReadChunk = 64 * 1024;

 private:
  void Execute();
  void Run();
  bool ConnectSocket();
  void WriteAll(TByteView AData);
  bool ReadAvailable();  // true when the server closed the connection
  void Wake();

  TSink FSink;
  std::string FHost;
  std::uint16_t FPort;
  std::string FFromIP;
  std::uint16_t FFromPort;
  std::uint64_t FConnectTimeoutMs;

  std::mutex FLock;
  std::vector<TBytes> FOutbox;
  std::size_t FQueued = 0;  // queued and taken but not yet written
  std::uint64_t FDropped = 0;
  mutable std::mutex FErrorLock;
  std::string FError;
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FDone{false};
  std::atomic<bool> FStop{false};
  int FSocket = -1;
  int FWakeFd = -1;  // eventfd: new frames queued or stop requested
  TBytes FReadBuffer;
  std::thread FThread;
};

}  // namespace kelvo
