#pragma once
// The desktop broker's thread: owns the session's broker socket, serves one checked client at a
// time, and captures and drives the display the seat shows for it while that client allows it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/TickClock.h"
#include "client/broker/BrokerProtocol.h"
#include "platform/LocalSocket.h"

namespace kelvo {

inline constexpr int KBrokerExchangeTimeoutMs = 5000;
inline constexpr std::uint64_t KBrokerLogSpacingMs = 10000;

// "<folder>/KelvoDesktop-<session id>".
std::string BrokerSocketPath(const std::string& AFolder, const std::string& ASessionId);

struct TBrokerThreadSetup {
  std::string SessionId;
  uid_t SessionUid = 0;         // the only user whose GUI is served
  std::string SocketFolder;     // /run/kelvo
  std::string Program;          // the installed program file a client must run
  std::function<std::unique_ptr<IBrokerDesktop>()> CreateDesktop;
  std::function<void(const std::string&)> Log;
  const ITickClock* Clock = &RealTickClock();
};

class TPrivilegedDesktopThread {
 public:
  explicit TPrivilegedDesktopThread(TBrokerThreadSetup ASetup);
  ~TPrivilegedDesktopThread();
  TPrivilegedDesktopThread(const TPrivilegedDesktopThread&) = delete;
  TPrivilegedDesktopThread& operator=(const TPrivilegedDesktopThread&) = delete;

  void Start();
  // False once the thread has ended by itself or was stopped.
  bool Running() const { return FStarted && !FFinished; }
  // Asks the thread to end, wakes it wherever it waits, and waits for it.
  void Stop();

 private:
  void Execute();
  // Waits for AFd (and new connections on the listener, when AServing) until ATimeoutMs; false
  // when stopped or on error or time-out.
  bool WaitReadable(int AFd, bool AServing, int ATimeoutMs);
  bool CheckClient(const TLocalSocket& AClient, std::string& AReason) const;
  void Serve(TLocalSocket& AClient, IBrokerDesktop& ADesktop);
  void LogSpaced(std::uint64_t& ALast, bool& AHasLast, const std::string& AText);

  TBrokerThreadSetup FSetup;
  TLocalListener FListener;
  bool FAllowed = false;
  int FStopFd = -1;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FStarted = false;
  std::uint64_t FLastCreateLog = 0;
  bool FHasCreateLog = false;
  std::uint64_t FLastRejectLog = 0;
  bool FHasRejectLog = false;
  std::thread FThread;
};

}  // namespace kelvo
