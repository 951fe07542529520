/*
 * Implements the loop. Timers live in a map and posted work in a queue, both guarded by FLock.
 * RunPending runs the work posted so far, then each timer due on the injected clock, always
 * calling handlers with the lock released. RunUntil alternates RunPending with a wait on FWake
 * that is timed to the nearest due timer or the end tick; Schedule, Post, Quit and Wake cut that
 * wait short. Call catches handler exceptions and passes their text to the error callback.
 */
#include "base/EventLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

namespace kelvo {

TEventLoop::TEventLoop(const ITickClock& AClock) : FClock(AClock) {}

TTimerId TEventLoop::Schedule(std::uint64_t ADelayMs, bool AOnce, std::function<void()> AHandler) {
  TTimer t;
  // A period of at least 1 means a re-armed timer always falls due later than now, so it cannot
  // run again in the same pass.
  t.Period = std::max<std::uint64_t>(ADelayMs, 1);
  t.Due = FClock.TickMs() + t.Period;
  t.Once = AOnce;
  // Shared, so RunPending can call the handler after unlocking even if the timer is removed
  // meanwhile.
  t.Handler = std::make_shared<std::function<void()>>(std::move(AHandler));
  TTimerId id;
  {
    std::lock_guard<std::mutex> g(FLock);
    id = FNextId++;
    FTimers.emplace(id, std::move(t));
  }
  FWake.notify_all();
  return id;
}

TTimerId TEventLoop::AddTimer(std::uint64_t APeriodMs, std::function<void()> AOnTimer) {
  return Schedule(APeriodMs, false, std::move(AOnTimer));
}

TTimerId TEventLoop::PostDelayed(std::uint64_t ADelayMs, std::function<void()> AWork) {
  return Schedule(ADelayMs, true, std::move(AWork));
}

bool TEventLoop::RemoveTimer(TTimerId AId) {
  std::lock_guard<std::mutex> g(FLock);
  return FTimers.erase(AId) > 0;
}

void TEventLoop::Post(std::function<void()> AWork) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FPosted.push_back(std::move(AWork));
  }
  FWake.notify_all();
}

void TEventLoop::Quit() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FQuit = true;
  }
  FWake.notify_all();
}

void TEventLoop::Wake() {
  // Taking the lock orders this with a Run that is about to wait, so the wake is not lost.
  { std::lock_guard<std::mutex> g(FLock); }
  FWake.notify_all();
}

void TEventLoop::SetOnError(std::function<void(const std::string&)> AOnError) {
  std::lock_guard<std::mutex> g(FLock);
  FOnError = std::move(AOnError);
}

void TEventLoop::Call(const std::function<void()>& AFn) {
  std::string error;
  try {
    AFn();
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  // Copied under the lock and called outside it, so the callback itself can call SetOnError.
  std::function<void(const std::string&)> onError;
  {
    std::lock_guard<std::mutex> g(FLock);
    onError = FOnError;
  }
  if (onError) {
    try {
      onError(error);
    } catch (...) {
    }
  } else {
    std::fprintf(stderr, "event loop: handler failed: %s\n", error.c_str());
  }
}

void TEventLoop::RunPending() {
  std::deque<std::function<void()>> posted;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Swapping takes only the work posted so far; work posted by these handlers waits for the next
    // pass.
    posted.swap(FPosted);
  }
  for (auto& work : posted) Call(work);

  // Each timer that is due now runs once; a handler that adds, removes or re-arms timers
  // only affects what happens after it.
  const std::uint64_t now = FClock.TickMs();
  std::vector<TTimerId> due;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& [id, t] : FTimers)
      if (t.Due <= now) due.push_back(id);
    // Earliest due first; timers due at the same tick run in the order they were created.
    std::sort(due.begin(), due.end(), [&](TTimerId a, TTimerId b) {
      const auto &ta = FTimers.at(a), &tb = FTimers.at(b);
      return ta.Due != tb.Due ? ta.Due < tb.Due : a < b;
    });
  }
  for (TTimerId id : due) {
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard<std::mutex> g(FLock);
      auto it = FTimers.find(id);
      if (it == FTimers.end() || it->second.Due > now) continue;  // removed meanwhile
      auto& t = it->second;
      handler = t.Handler;
      if (t.Once) {
        FTimers.erase(it);
      } else {
        // Missed periods are skipped. Period 100, due 1000, now 1350: 1100 is still past, so the
        // timer is due at 1450.
        t.Due += t.Period;
        if (t.Due <= now) t.Due = now + t.Period;
      }
    }
    Call(*handler);
  }
}

void TEventLoop::RunUntil(std::uint64_t AEndTick) {
  for (;;) {
    RunPending();
    std::unique_lock<std::mutex> g(FLock);
    if (FQuit) {
      // The flag is consumed, so a later Run waits again.
      FQuit = false;
      return;
    }
    const std::uint64_t now = FClock.TickMs();
    if (now >= AEndTick) return;
    // Handlers just posted more work, so the loop goes round again without waiting.
    if (!FPosted.empty()) continue;
    std::uint64_t next = AEndTick;
    for (const auto& [id, t] : FTimers) next = std::min(next, t.Due);
    if (next <= now) continue;
    // Wait in real time for what the loop's clock says is left; a moved manual clock wakes
    // us through Wake, and real clocks simply agree.
    const std::uint64_t wait = std::min<std::uint64_t>(next - now, 24ull * 3600 * 1000);
    FWake.wait_for(g, std::chrono::milliseconds(wait));
  }
}

void TEventLoop::Run() { RunUntil(std::numeric_limits<std::uint64_t>::max()); }

void TEventLoop::RunFor(std::uint64_t AMs) {
  const std::uint64_t now = FClock.TickMs();
  // now + AMs would wrap around, so the end tick is clamped to the maximum.
  RunUntil(AMs > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                 : now + AMs);
}

// FLoop is declared before FThread, so the loop exists before the thread starts running it.
TEventLoopThread::TEventLoopThread(const ITickClock& AClock) : FLoop(AClock), FThread([this] { FLoop.Run(); }) {}

TEventLoopThread::~TEventLoopThread() {
  // Quit comes first; even if Run has not started yet, it returns at once and join completes.
  FLoop.Quit();
  FThread.join();
}

}  // namespace kelvo
