#pragma once
// The relay's end of the control socket: a Unix stream socket in the data folder, served one
// connection at a time on its own thread. A connection carries one request (the bytes until the
// client half-closes) and one reply (the bytes until the relay closes). Only root and the
// relay's own user are served.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelvo {

class ERelayPipeBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRelayPipeServer {
 public:
  using THandler = std::function<std::string(const std::string& ARequest)>;
  // How long a client may take to send its request, and the relay to hand over its reply.
  static constexpr int KReceiveTimeoutMs = 3000;
  static constexpr int KSendTimeoutMs = 5000;

  // Binds the socket at ASocketPath and starts the thread. The caller holds the data-folder
  // lock, so a socket file left there is stale and is replaced; throws ERelayPipeBusy when a
  // process nevertheless answers on it, std::runtime_error when the socket cannot be made.
  TRelayPipeServer(std::string ASocketPath, THandler AHandler);
  ~TRelayPipeServer();
  TRelayPipeServer(const TRelayPipeServer&) = delete;
  TRelayPipeServer& operator=(const TRelayPipeServer&) = delete;

  // Wakes the thread (also in the middle of a connection), waits for it and removes the socket.
  void Shutdown();

  // A refused peer or a failed connection, for the event log (called on the server's thread).
  std::function<void(const std::string&)> OnProblem;

 private:
  void Run();
  void Serve(int AFd);
  bool WaitFor(int AFd, short AEvents, std::uint64_t ADeadline);

  std::string FPath;
  THandler FHandler;
  int FListenFd = -1;
  int FWakeFd = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace kelvo
