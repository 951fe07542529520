#pragma once
// TForm2: the main window of the GUI. It owns the relay client (through IKelvoLink), the current
// session, the saved PCs and the tray icon; it shows the own ID ("Get help"), the partner-ID box
// ("Deliver help"), the relay state and the session card.
#include <QColor>
#include <QMainWindow>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/TickClock.h"
#include "client/shell/KelvoBrand.h"
#include "client/shell/KelvoEventLog.h"
#include "client/shell/KelvoLink.h"
#include "client/shell/KelvoProgramLog.h"
#include "client/shell/KelvoSavedPCs.h"
#include "client/shell/KelvoSessionHost.h"
#include "client/shell/KelvoSessionTabs.h"
#include "client/shell/KelvoSettings.h"

class QLabel;
class QLineEdit;
class QAction;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QMenu;

namespace kelvo {

class TAdminSupportCheck;
class TElevatedRelaunch;
class THelperLink;
class TLogoImage;

namespace ui {
class TUiBubble;
class TUiButton;
class TUiCard;
class TUiField;
class TUiLogoTile;
class TUiPill;
class TUiSegmented;
class TUiStatusBar;
class TUiToggle;
class TThemeFollower;
}  // namespace ui

using TLinkFactory =
    std::function<std::unique_ptr<IKelvoLink>(const std::string& AHost, std::uint16_t APort, const std::string& AKey)>;

struct TForm2Options {
  bool Tray = false;       // tray icon; closing hides the window
  bool Show = false;       // with Tray: show the window at start all the same
  bool Minimized = false;  // start minimised
  std::string Build = "?";
  std::string ProgramFolder;
  bool LocalRelayInstalled = false;
  // Asks for a relay host when none is configured (an input box); empty when cancelled.
  std::function<std::string()> AskRelayHost;
  // Unattended access needs a password: whether one is stored, and asking for one when none is
  // (false: cancelled or not available, unattended access stays off).
  std::function<bool()> HasUnattendedPassword;
  std::function<bool(QWidget* AParent)> EnsureUnattendedPassword;
  // Stores a new unattended-access password typed in the settings dialog; false on failure.
  std::function<bool(const std::string& APassword)> StoreUnattendedPassword;
  // The program file (for the autostart entry and a restart).
  std::string ProgramPath;
  // "Restart now?" after a new relay server; the restart itself.
  std::function<bool(QWidget* AParent)> AskRestart;
  std::function<void()> Restart;
  // Warnings (a message box unless a test replaces it).
  std::function<void(QWidget* AParent, const QString& AText)> ShowWarning;
  // Yes/no questions (a message box unless a test replaces it).
  std::function<bool(QWidget* AParent, const QString& AText)> AskYesNo;
  // Admin support: whether this process runs as administrator (empty: not), and the desktop
  // broker's ping, run off the GUI thread (empty: no broker to ask).
  std::function<bool()> IsElevated;
  std::function<bool()> BrokerPing;
};

class TForm2 : public QMainWindow {
 public:
  TForm2(TKelvoConfig& AConfig, TProgramLog& ALog, TLinkFactory ALinks, TSessionFactory ASessions,
         const ITickClock& AClock, TForm2Options AOptions);
  ~TForm2() override;

  // Shows the window as the start options say (not at all in tray mode without Show).
  void ShowAtStart();
  // Step of the UI timer (every second); public so tests can run it on their own clock.
  void UiTick();
  // The Connect button or Enter in the partner-ID box.
  void ConnectClicked();
  void SetPartnerText(const QString& AText);
  // Copies the own ID to the clipboard (ID click or Copy).
  void CopyID();
  void SetKeepID(bool AOn);
  void SetUnattended(bool AOn);
  // The settings dialog (opened on the page with that caption) and applying a confirmed one.
  void ShowSettingsDialog(const std::string& APage = {});
  TKelvoSettings SettingsRecord() const;
  void ApplySettings(const TKelvoSettings& ABefore, TKelvoSettings AAfter, const std::string& ANewPassword);
  // Ends the process's window for real (tray Exit, setup quit message).
  void ReallyClose();
  // A setup asked every running copy to quit (before it replaces the program).
  void QuitRequested();
  void ShowAbout();
  // "Allow admin tasks": checks again, then tells, refuses or restarts as administrator.
  void AdminClicked();

  // Tabbed mode: docks a viewer of the session being created into a tab of its own; false when
  // viewers open as windows of their own.
  bool HostViewer(QWidget* AViewer, const std::string& ACaption, TTabViewerActions AActions);
  void SetTabbed(bool AOn);
  bool Tabbed() const { return FTabbed; }
  TSessionTabs* Tabs() const { return FTabs; }
  QTabWidget* Pages() const { return FPages; }
  QWidget* HomePage() const { return FPage; }
  // Additional helper sessions running now, and their targets.
  std::vector<std::string> LinkTargets() const;
  // The brand logo shown instead of the letter tile (empty when none loaded).
  QString LogoFile() const { return FLogoFile; }

  // What the window shows (for tests and the tray).
  QString IDText() const;
  QString StateLine() const;
  QString HintText() const;
  QColor HintColor() const { return FHintInk; }
  QString StatusText() const;
  QString SessTitle() const { return FSessTitle; }
  QString SessDetail() const { return FSessDetail; }
  QColor SessColor() const { return FSessColor; }
  QString ConnectCaption() const;
  bool ReconnectPending() const { return !FReconnectID.empty(); }
  bool TrayMode() const { return FTrayMode; }
  QSystemTrayIcon* Tray() const { return FTray; }
  IKelvoLink* Link() const { return FClient.get(); }
  const TSavedPCs& SavedPCs() const { return FRecent; }
  QString ProductName() const { return FProductName; }
  ui::TUiSegmented* ThemeSwitch() const { return FThemeSwitch; }
  ui::TUiBubble* Bubble() const { return FBubble; }
  // Admin support: the button, the hint under "Get help", the card, and whether a check runs.
  ui::TUiButton* AdminButton() const { return FAdmin; }
  QString GetHelpHint() const;
  QWidget* GetHelpCard() const;
  bool AdminChecking() const;
  bool Elevated() const { return FElevated; }

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  void BuildLayout();
  void BuildMenus();
  void BuildTray();
  void ApplyBrand();
  void LayoutCards();
  void TabsCountChanged(int ACount);
  void StartAdditional(const std::string& ATyped);
  // Shows why a typed partner ID cannot be helped (not nine digits, or our own); true when it can.
  bool PartnerIDUsable(const std::string& AID, bool AWellFormed);
  void LinkGone(THelperLink* ALink);
  void resizeEvent(QResizeEvent* AEvent) override;

  // Client events.
  void ClientID();
  void ClientConnected();
  void ClientDisconnected();
  void ClientFailed(const std::string& AReason);
  void ClientRelayStatus(const std::string& AText);
  void ClientPin(bool AKept, const std::string& AText);

  void StartOutgoing(const std::string& AID);
  void SetCard(const QColor& AColor, const QString& ATitle, const QString& ACheck, const QString& ADetail);
  void Notice(const QString& AText, const QColor& AColor);
  void RefreshHint();
  void RefreshStateLine();
  void RefreshStatusPill(const QString& AText, const QColor& AColor);
  void ShowFromTray();
  void ThemeChosen(int ASegment);
  QString WindowCaption() const;
  void ShowAdminState(bool AReady);
  void AdminAnswered(bool AReady);
  void ContinueAdminClick(bool AReady);
  void RelaunchAsAdministrator();
  void RelaunchPoll();
  void LogText(const std::string& AText) { FLog.Log(AText); }
  void Event(const std::string& ALine);
  void SaveRecent();
  std::uint64_t Now() const { return FClock.TickMs(); }

  TKelvoConfig& FConfig;
  TProgramLog& FLog;
  TLinkFactory FLinkFactory;
  TSessionFactory FSessionFactory;
  const ITickClock& FClock;
  TForm2Options FOptions;
  std::unique_ptr<TEventLog> FEvents;

  std::unique_ptr<IKelvoLink> FClient;
  std::unique_ptr<IKelvoSession> FSession;
  bool FIsViewer = false;
  TSavedPCs FRecent;
  std::unique_ptr<TServerBrand> FServerBrand;
  std::string FRelayHost;
  int FRelayPort = KDefaultRelayPort;
  std::string FRelayKeyHex;
  std::string FServerText;
  std::string FServerResult;
  QColor FSessColor;
  QString FSessTitle, FSessDetail, FSessCheck;
  std::string FLastPartnerID, FReconnectID;
  std::uint64_t FReconnectNext = 0;
  bool FTrayMode = false;
  bool FReallyExit = false;
  bool FUnattended = false;
  bool FSettingKeepID = false;
  int FThemeMode = 0;
  QColor FHintInk;
  QString FHintText;
  bool FHintNotice = false;
  std::uint64_t FHintUntil = 0;
  QString FProductName;
  QString FStatusText;
  bool FClosing = false;
  void Warn(const QString& AText);

  // Viewer tabs and additional helper sessions.
  bool FTabbed = true;
  TSessionTabs* FTabs = nullptr;
  QTabWidget* FPages = nullptr;
  bool FGrown = false;
  QRect FHomeBounds;
  std::string FHostPartner;  // the partner of the session whose viewer is being made
  std::vector<std::unique_ptr<THelperLink>> FLinks;
  QTimer* FLinkTimer = nullptr;
  QAction* FTabsItem = nullptr;
  QString FLogoFile;

  // Admin support.
  bool FElevated = false;
  TAdminSupportCheck* FAdminCheck = nullptr;
  bool FAdminClickPending = false;
  std::unique_ptr<TElevatedRelaunch> FRelaunch;
  QTimer* FRelaunchTimer = nullptr;

  // Controls (owned by the window).
  QWidget* FPage = nullptr;
  ui::TUiLogoTile* FLogo = nullptr;
  TLogoImage* FLogoImage = nullptr;
  QLabel* FTitle = nullptr;
  QLabel* FSubtitle = nullptr;
  ui::TUiPill* FStatusPill = nullptr;
  ui::TUiSegmented* FThemeSwitch = nullptr;
  ui::TUiBubble* FBubble = nullptr;
  ui::TUiCard* FGetHelp = nullptr;
  ui::TUiButton* FAdmin = nullptr;
  QLabel* FGetHelpHint = nullptr;
  ui::TUiCard* FDeliverHelp = nullptr;
  QLabel* FIDLabel = nullptr;
  ui::TUiButton* FCopy = nullptr;
  QLabel* FStateLine = nullptr;
  ui::TUiToggle* FKeepID = nullptr;
  ui::TUiToggle* FUnattendedToggle = nullptr;
  QLabel* FHint = nullptr;
  ui::TUiField* FPartnerField = nullptr;
  QLineEdit* FPartner = nullptr;
  ui::TUiButton* FConnect = nullptr;
  ui::TUiStatusBar* FStatusBar = nullptr;
  QSystemTrayIcon* FTray = nullptr;
  QMenu* FTrayMenu = nullptr;
  QTimer* FUiTimer = nullptr;
  ui::TThemeFollower* FFollower = nullptr;
};

// "Build <text>": the program file's modification time as "yyyymmdd.hhnn", "?" when unknown.
std::string ProgramBuildText(const std::string& AProgramPath);

}  // namespace kelvo
