#pragma once
// TManagerForm, the relay manager's main window: the header with the relay's state, the
// overview with its clients and sessions, the relay's log, and the server and port settings.
// Everything it knows about the relay comes from the control socket once a second.
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "manager/ManagerLog.h"
#include "manager/ManagerService.h"
#include "manager/ManagerStatus.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QThread;
class QTimer;
class QTreeWidget;

namespace kelvo {

enum TRelaySwitch { swNone, swToConsole, swToService };

class TManagerForm : public QMainWindow {
  Q_OBJECT

 public:
  // The time-out of ordinary requests; long ones (backups, mail, archives) pass their own.
  static constexpr int KRequestTimeoutMs = 3000;
  static constexpr int KLongRequestTimeoutMs = 600000;
  static constexpr int KProbeTimeoutMs = 300;
  static constexpr std::uint64_t KProbeEveryMs = 3000;

  explicit TManagerForm(bool ATrayMode, QWidget* AParent = nullptr);
  ~TManagerForm() override;

  // One refresh, as the 1 s timer runs it.
  void Tick();
  // Sends a request and returns its reply; an "ERR\t" reply or a failed call throws
  // ERelayPipe with the message for the user.
  std::string Request(const std::string& ARequest, int ATimeoutMs = KRequestTimeoutMs);

  // A long request (backups, mail, archives): sent on a worker thread with its own time-out
  // while a busy indicator shows and the tick leaves the relay alone; ADone gets the reply, or
  // the error message with AFailed set.
  void RequestInBackground(const std::string& ARequest, int ATimeoutMs,
                           std::function<void(const std::string& AReply, bool AFailed)> ADone);
  bool Busy() const { return FBusy; }

  QString HeaderText() const;
  // Settings > Your brand: takes a picture file as the logo to send with the next Save.
  void ChooseLogoFile(const QString& APath);
  const TManagerLog& Log() const { return FLog; }

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  QWidget* BuildOverview();
  QWidget* BuildLogTab();
  QWidget* BuildSettings();
  QWidget* BuildServerSheet();
  QWidget* BuildPortsSheet();
  QWidget* BuildBrandSheet();
  void LoadBrand();
  void SaveBrand();
  void BuildTray();

  void ReadService();
  void DetectConsole(std::uint64_t ANow);
  void ShowHeader();
  void SetHeader(const QString& AText, const char* AColour);
  void RefreshFromRelay();
  void ShowStatus(const std::string& AText);
  void ShowEvents(const std::string& AReply);
  void AppendLogLines(const std::vector<std::string>& ALines);
  void RefilterLog();
  void CheckSwitchAndWatch(std::uint64_t ANow);

  void StartService();
  void StopService();
  void RestartService();
  void SwitchToConsole();
  void SwitchToService();
  void OpenDataFolder();
  void LoadPorts();
  void SavePortsAndRestart();
  void CheckPorts();
  void SaveLogAndClear();
  void ShowSavedLogs();
  void Info(const QString& AText);

  // Runs AJob on a worker thread with the relay left alone meanwhile, then ADone here.
  void RunJob(const QString& AWhat, std::function<std::string()> AJob, std::function<void(const std::string&)> ADone);
  void WriteEventLog(const std::string& ALine);

  std::string FDataDir;
  std::string FSocketPath;
  TManagerLog FLog;
  TStatusReport FStatus;
  TServiceInfo FService;
  bool FConsoleMode = false;
  pid_t FConsoleProcess = 0;
  std::uint64_t FNextProbe = 0;
  TRelaySwitch FSwitch = swNone;
  std::uint64_t FSwitchDeadline = 0;
  std::uint64_t FStartWatchUntil = 0;
  bool FPendingStart = false;
  bool FInTick = false;
  bool FBusy = false;
  QString FBusyJob;
  QPointer<QThread> FJob;
  bool FTrayMode = false;
  bool FReallyExit = false;
  QString FNotAnswering;
  std::string FLastHeader;
  std::size_t FLastClientCount = static_cast<std::size_t>(-1);

  QLabel* FDot = nullptr;
  QLabel* FHeader = nullptr;
  QLabel* FSummary = nullptr;
  QTabWidget* FTabs = nullptr;
  QTreeWidget* FOverview = nullptr;
  QLabel* FWarnings = nullptr;
  QTreeWidget* FClients = nullptr;
  QTreeWidget* FSessions = nullptr;
  QLineEdit* FFilter = nullptr;
  QCheckBox* FFollow = nullptr;
  QPlainTextEdit* FLogView = nullptr;
  QPushButton* FStart = nullptr;
  QPushButton* FStop = nullptr;
  QPushButton* FRestart = nullptr;
  QPushButton* FToConsole = nullptr;
  QPushButton* FToService = nullptr;
  QLabel* FServerInfo = nullptr;
  QLineEdit* FUdpPort = nullptr;
  QLineEdit* FTcpPorts = nullptr;
  QLabel* FPortsInfo = nullptr;
  QTabWidget* FSettings = nullptr;
  int FBrandSheet = -1;
  bool FBrandChecked = false;
  QLineEdit* FBrandName = nullptr;
  QLabel* FBrandLogo = nullptr;
  QLabel* FBrandInfo = nullptr;
  std::string FPendingLogo;  // Base64 of a new picture, "-" to remove it, empty to keep it
  QSystemTrayIcon* FTray = nullptr;
  QTimer* FTimer = nullptr;
  QProgressBar* FBusyBar = nullptr;
};

}  // namespace kelvo
