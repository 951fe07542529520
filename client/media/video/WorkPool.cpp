/*
 * Runs a numbered batch of calls on fixed worker threads plus the calling thread. ParallelFor
 * publishes the work pointer and counters under FLock and wakes the workers. Every thread then
 * claims the next index through RunOne until FNext reaches FCount, and the last call to finish
 * signals FDone. FCallLock lets only one batch use the shared counters at a time.
 */
#include "client/media/video/WorkPool.h"

#include <algorithm>

namespace kelvo {

TWorkPool::TWorkPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) FThreads.emplace_back([this] { WorkerLoop(); });
}

TWorkPool::~TWorkPool() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
}

TWorkPool& TWorkPool::Shared() {
  // With 8 reported processors this makes 7 workers; a report of 0 or 1 still gives max(2, n) - 1
  // = 1 worker.
  static TWorkPool pool(std::max(2u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

bool TWorkPool::RunOne(std::unique_lock<std::mutex>& lock) {
  if (!FWork || FNext >= FCount) return false;
  const std::size_t index = FNext++;
  const auto* work = FWork;
  // The lock is released during the call so that other threads can claim indices meanwhile.
  lock.unlock();
  (*work)(index);
  lock.lock();
  if (++FFinished == FCount) FDone.notify_all();
  return true;
}

void TWorkPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FWake.wait(lock, [this] { return FStop || (FWork && FNext < FCount); });
    if (FStop) return;
    while (RunOne(lock)) {
    }
  }
}

void TWorkPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  if (count == 1 || FThreads.empty()) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::lock_guard<std::mutex> call(FCallLock);
  std::unique_lock<std::mutex> lock(FLock);
  FWork = &work;
  FNext = 0;
  FCount = count;
  FFinished = 0;
  FWake.notify_all();
  while (RunOne(lock)) {
  }
  // Waits for calls that workers claimed and are still running.
  FDone.wait(lock, [this] { return FFinished == FCount; });
  FWork = nullptr;
  FCount = 0;
}

}  // namespace kelvo
