#pragma once
// Follows the desktop's colour-scheme preference: asks once a second (cheap, see
// TDesktopColorScheme) and switches the look when the answer changes.
#include <QObject>

#include <functional>

#include "client/shell/KelvoColorScheme.h"

class QTimer;

namespace kelvo::ui {

class TThemeFollower : public QObject {
 public:
  explicit TThemeFollower(QObject* AParent, int AIntervalMs = 1000);
  // While enabled, a change calls SetNightLook and then OnChange.
  void SetEnabled(bool AEnabled);
  bool Enabled() const;
  // One check now; true when the look changed.
  bool Check();
  std::function<void(bool ANight)> OnChange;

 private:
  TDesktopColorScheme FScheme;
  QTimer* FTimer;
};

}  // namespace kelvo::ui
