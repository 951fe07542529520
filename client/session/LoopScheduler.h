#pragma once
// The session's timers and queue on the event loop of base/ (the headless tool and the tests,
// where the loop runs on a manual clock).
#include "base/EventLoop.h"
#include "client/session/SessionPorts.h"

namespace kelvo {

class TLoopScheduler final : public ISessionScheduler {
 public:
  TLoopScheduler(TEventLoop& ALoop, const ITickClock& AClock) : FLoop(ALoop), FClock(AClock) {}
  std::uint64_t NowMs() override { return FClock.TickMs(); }
  std::unique_ptr<ISessionTimer> StartTimer(std::uint64_t APeriodMs, std::function<void()> AOnTick) override;
  void Post(std::function<void()> AWork) override { FLoop.Post(std::move(AWork)); }

 private:
  TEventLoop& FLoop;
  const ITickClock& FClock;
};

}  // namespace kelvo
