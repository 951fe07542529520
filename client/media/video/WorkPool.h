#pragma once
// A small process-wide pool of worker threads that runs the bands of a picture in parallel
// and returns when all of them are done.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo {

class TWorkPool {
 public:
  explicit TWorkPool(unsigned workers);
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // Runs work(0) … work(count - 1), the caller's thread taking part; returns when every call
  // has finished. Calls must not throw.
  void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& work);

  // The shared pool (one worker fewer than the processors, at least one).
  static TWorkPool& Shared();

 private:
  void WorkerLoop();
  bool RunOne(std::unique_lock<std::mutex>& lock);

  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FDone;
  const std::function<void(std::size_t)>* FWork = nullptr;
  std::size_t FNext = 0;
  std::size_t FCount = 0;
  std::size_t FFinished = 0;
  bool FStop = false;
  std::mutex FCallLock;  // one ParallelFor at a time
  std::vector<std::thread> FThreads;
};

}  // namespace kelvo
