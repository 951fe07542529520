#pragma once
// A small event loop for programs without a GUI: periodic timers, work posted from other
// threads, and quitting. Timers follow the injected clock, so tests can drive a loop on a
// TManualTickClock with RunPending.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/TickClock.h"

namespace kelvo {

using TTimerId = std::uint64_t;

class TEventLoop {
 public:
  // AClock must outlive the loop.
  explicit TEventLoop(const ITickClock& AClock = RealTickClock());
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Calls AOnTimer every APeriodMs (at least 1), the first time one period from now. When the
  // loop falls behind, missed calls are skipped rather than made in a burst. Callable from
  // any thread and from inside handlers.
  TTimerId AddTimer(std::uint64_t APeriodMs, std::function<void()> AOnTimer);
  // Calls AWork once after ADelayMs.
  TTimerId PostDelayed(std::uint64_t ADelayMs, std::function<void()> AWork);
  // The timer is not called again once this returns (unless it is running right now on the
  // loop's thread). False when there was no such timer.
  bool RemoveTimer(TTimerId AId);

  // Runs AWork on the loop's thread, in the order posted. Callable from any thread.
  void Post(std::function<void()> AWork);

  // Runs until Quit; a Quit made before Run makes it return at once.
  void Run();
  // Runs until Quit or until AMs have passed on the loop's clock.
  void RunFor(std::uint64_t AMs);
  // Runs the posted work and the timers that are due now, without waiting.
  void RunPending();
  // Makes Run return after the handler that is running; callable from any thread.
  void Quit();
  // Wakes a waiting Run so that it looks at the clock again (after a manual clock moved).
  void Wake();

  // Exceptions that escape handlers are caught; their text goes here (default: stderr).
  void SetOnError(std::function<void(const std::string&)> AOnError);

 private:
  struct TTimer {
    std::uint64_t Due = 0;
    std::uint64_t Period = 0;
    bool Once = false;
    std::shared_ptr<std::function<void()>> Handler;
  };
  TTimerId Schedule(std::uint64_t ADelayMs, bool AOnce, std::function<void()> AHandler);
  void Call(const std::function<void()>& AFn);
  void RunUntil(std::uint64_t AEndTick);

  const ITickClock& FClock;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FPosted;
  std::map<TTimerId, TTimer> FTimers;
  TTimerId FNextId = 1;
  bool FQuit = false;
  std::function<void(const std::string&)> FOnError;
};

// An event loop running on a thread of its own; the destructor quits it and waits.
class TEventLoopThread {
 public:
  explicit TEventLoopThread(const ITickClock& AClock = RealTickClock());
  ~TEventLoopThread();
  TEventLoopThread(const TEventLoopThread&) = delete;
  TEventLoopThread& operator=(const TEventLoopThread&) = delete;
  TEventLoop& Loop() { return FLoop; }

 private:
  TEventLoop FLoop;
  std::thread FThread;
};

}  // namespace kelvo
