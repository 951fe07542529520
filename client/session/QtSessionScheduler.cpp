/*
 * Runs the session's timers and queued work on the Qt event loop. Each timer is a QTimer owned by
 * its handle, so destroying the handle stops it, and Post queues work on FContext so that the
 * event loop of FContext's thread runs it later.
 */
#include "client/session/QtSessionScheduler.h"

#include <QMetaObject>
#include <QTimer>

namespace kelvo {

namespace {
class TQtTimer final : public ISessionTimer {
 public:
  TQtTimer(std::uint64_t APeriodMs, std::function<void()> AOnTick) {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(static_cast<int>(APeriodMs));
    // The timer is also the connection context, so the tick closure is dropped together with the
    // timer.
    QObject::connect(&FTimer, &QTimer::timeout, &FTimer, [f = std::move(AOnTick)] { f(); });
    FTimer.start();
  }

 private:
  QTimer FTimer;
};
}  // namespace

TQtSessionScheduler::TQtSessionScheduler() { FClock.start(); }

std::uint64_t TQtSessionScheduler::NowMs() { return static_cast<std::uint64_t>(FClock.elapsed()); }

std::unique_ptr<ISessionTimer> TQtSessionScheduler::StartTimer(std::uint64_t APeriodMs, std::function<void()> AOnTick) {
  return std::make_unique<TQtTimer>(APeriodMs, std::move(AOnTick));
}

void TQtSessionScheduler::Post(std::function<void()> AWork) {
  QMetaObject::invokeMethod(&FContext, [w = std::move(AWork)] { w(); }, Qt::QueuedConnection);
}

}  // namespace kelvo
