#pragma once
// The session's timers and queue on the Qt event loop: precise timers, work queued to the
// GUI thread.
#include <QElapsedTimer>
#include <QObject>

#include "client/session/SessionPorts.h"

namespace kelvo {

class TQtSessionScheduler final : public ISessionScheduler {
 public:
  TQtSessionScheduler();
  std::uint64_t NowMs() override;
  std::unique_ptr<ISessionTimer> StartTimer(std::uint64_t APeriodMs, std::function<void()> AOnTick) override;
  void Post(std::function<void()> AWork) override;

 private:
  QElapsedTimer FClock;
  QObject FContext;
};

}  // namespace kelvo
