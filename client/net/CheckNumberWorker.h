#pragma once
// TCheckNumberWorker: computes the check numbers of peer links (a memory-hard function, a good
// tenth of a second each) on its own thread, so that the loop thread never waits for one. One
// computation runs at a time; a request that has not started yet is replaced by a newer one,
// since only the current link's number is wanted.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/Bytes.h"

namespace kelvo {

class TCheckNumberWorker {
 public:
  struct TResult {
    std::uint64_t Ticket = 0;
    std::string Number;  // empty when the computation failed
    std::string Error;
  };

  // AReady is called on the worker thread each time a result is waiting (to wake the loop).
  explicit TCheckNumberWorker(std::function<void()> AReady);
  // Waits for a computation under way, then ends the thread.
  ~TCheckNumberWorker();
  TCheckNumberWorker(const TCheckNumberWorker&) = delete;
  TCheckNumberWorker& operator=(const TCheckNumberWorker&) = delete;

  void Request(std::uint64_t ATicket, TByteView AMyPublic, TByteView APeerPublic);
  // The newest finished result, if any (taken out).
  std::optional<TResult> Take();

 private:
  struct TJob {
    std::uint64_t Ticket;
    TBytes My;
    TBytes Peer;
  };
  void Run();

  std::function<void()> FReady;
  std::mutex FLock;
  std::condition_variable FWake;
  std::optional<TJob> FJob;
  std::optional<TResult> FResult;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace kelvo
