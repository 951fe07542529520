/*
 * Polls the desktop colour scheme on a repeating timer that the follower owns. When the answer
 * differs from the current night flag, it switches the look and then calls OnChange.
 */
#include "client/shell/KelvoThemeFollower.h"

#include <QTimer>

#include "client/shell/KelvoTheme.h"

namespace kelvo::ui {

TThemeFollower::TThemeFollower(QObject* AParent, int AIntervalMs) : QObject(AParent), FTimer(new QTimer(this)) {
  FTimer->setInterval(AIntervalMs);
  QObject::connect(FTimer, &QTimer::timeout, this, [this] { Check(); });
}

void TThemeFollower::SetEnabled(bool AEnabled) {
  if (AEnabled)
    FTimer->start();
  else
    FTimer->stop();
}

bool TThemeFollower::Enabled() const { return FTimer->isActive(); }

bool TThemeFollower::Check() {
  const bool night = FScheme.PrefersDark();
  // Comparing with IsNight also catches a look that was set elsewhere.
  if (night == IsNight()) return false;
  SetNightLook(night);
  if (OnChange) OnChange(night);
  return true;
}

}  // namespace kelvo::ui
