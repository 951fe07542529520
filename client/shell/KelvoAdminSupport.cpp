#include "client/shell/KelvoAdminSupport.h"

#include <QMetaObject>

namespace kelvo {

TAdminSupportCheck::TAdminSupportCheck(QObject* AParent, std::function<bool()> APing, const ITickClock& AClock)
    : QObject(AParent), FPing(std::move(APing)), FClock(AClock) {}

TAdminSupportCheck::~TAdminSupportCheck() {
  // A ping under way ends within its own time-outs; its posted answer goes with this object.
  if (FThread.joinable()) FThread.join();
}

void TAdminSupportCheck::Start() {
  if (FBusy || !FPing) return;
  // The previous ping has posted its answer, so its thread has ended or is just returning.
  if (FThread.joinable()) FThread.join();
  FBusy = true;
  FThread = std::thread([this] {
    bool ready = false;
    try {
      ready = FPing();
    } catch (...) {
      ready = false;
    }
    QMetaObject::invokeMethod(this, [this, ready] { Answered(ready); }, Qt::QueuedConnection);
  });
}

void TAdminSupportCheck::Tick() {
  if (FClock.TickMs() >= FNext) Start();
}

void TAdminSupportCheck::Answered(bool AReady) {
  FBusy = false;
  FReady = AReady;
  FNext = FClock.TickMs() + (AReady ? KAdminCheckReadyMs : KAdminCheckNotReadyMs);
  if (OnAnswer) OnAnswer(AReady);
}

}  // namespace kelvo
