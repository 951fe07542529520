/*
 * Gives each timer started on the base event loop an owning handle whose destructor removes that
 * timer, so dropping the returned pointer stops its ticks.
 */
#include "client/session/LoopScheduler.h"

namespace kelvo {

namespace {
class TLoopTimer final : public ISessionTimer {
 public:
  TLoopTimer(TEventLoop& ALoop, TTimerId AId) : FLoop(ALoop), FId(AId) {}
  // The loop is held by reference, so it must outlive every timer handle created from it.
  ~TLoopTimer() override { FLoop.RemoveTimer(FId); }

 private:
  TEventLoop& FLoop;
  TTimerId FId;
};
}  // namespace

std::unique_ptr<ISessionTimer> TLoopScheduler::StartTimer(std::uint64_t APeriodMs, std::function<void()> AOnTick) {
  return std::make_unique<TLoopTimer>(FLoop, FLoop.AddTimer(APeriodMs, std::move(AOnTick)));
}

}  // namespace kelvo
