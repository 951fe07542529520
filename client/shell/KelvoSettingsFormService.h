#pragma once
// The "Service" page of the settings dialog: the service-mode box, the service's state, and
// installing or removing the service. Every change runs one switch of the program with
// administrator rights through the desktop's permission prompt, without blocking the window
// (at most 15 s); where no prompt answers, the page shows the command to run by hand.
#include <QWidget>

#include <functional>
#include <string>

#include "client/host/KelvoServiceHost.h"
#include "client/shell/KelvoSettings.h"
#include "platform/Elevation.h"

class QCheckBox;
class QLabel;
class QProcess;
class QPushButton;
class QTimer;

namespace kelvo {

class TServicePage : public QWidget {
 public:
  TServicePage(QWidget* AParent, TKelvoSettings& ARecord);
  ~TServicePage() override;

  // Reads the service's state and sets the controls (and the record) from it.
  void Refresh();
  // True while a switch runs.
  bool Busy() const { return FProcess != nullptr; }

  // What the page reads and runs; tests replace them before Refresh.
  std::function<TServiceState()> QueryService;
  std::string Program;  // the program file whose switches run with administrator rights
  int TimeoutMs = KElevationTimeoutMs;
  // Service mode was switched (the main window also keeps the ID then).
  std::function<void(bool AOn)> OnServiceModeChanged;

  QCheckBox* ServiceMode = nullptr;
  QLabel* StateText = nullptr;
  QPushButton* Install = nullptr;
  QPushButton* Remove = nullptr;
  QLabel* Notice = nullptr;    // the outcome of the last change
  QLabel* NotInstalled = nullptr;

 private:
  void SwitchServiceMode(bool AOn);
  void RunSwitch(const std::string& ASwitch, std::function<void(const TElevatedOutcome&)> ADone);
  void Finish(const TElevatedOutcome& AOutcome);
  void ShowNotice(const QString& AText, bool AGood);
  void ShowNoticeInk(const QString& AText, unsigned AInk);
  // The notice for a run that did not get as far as the switch; empty when it did.
  QString PermissionProblem(const TElevatedOutcome& AOutcome, const std::string& ASwitch) const;

  TKelvoSettings& FRecord;
  TServiceState FState;
  QProcess* FProcess = nullptr;
  QTimer* FTimer = nullptr;
  bool FTimedOut = false;
  std::function<void(const TElevatedOutcome&)> FDone;
};

}  // namespace kelvo
