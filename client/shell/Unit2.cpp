/*
 * TForm2 is the main window. Its home page holds a card for receiving help (own ID, keep-ID and
 * unattended toggles) and a card for giving help (partner ID and Connect), plus a status pill, a
 * day/night switch, a status bar and a tray icon. It owns the relay client made by the link
 * factory; the client's callbacks drive ClientID, ClientConnected, ClientDisconnected and
 * ClientFailed, which update the card through SetCard. A one-second UI timer expires notices,
 * retries reconnects and refreshes the ID countdown. In tabbed mode, further sessions run as
 * THelperLink objects ticked by their own timer and freed through queued LinkGone calls. Settings
 * writes that fail are logged or warned about and never thrown on.
 */
#include "client/shell/Unit2.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <ctime>

#include "base/Hex.h"
#include "base/TextForms.h"
#include "client/shell/KelvoAbout.h"
#include "client/shell/KelvoAdminSupport.h"
#include "client/shell/KelvoAutostart.h"
#include "client/shell/KelvoBrandLogo.h"
#include "client/shell/KelvoHelperLink.h"
#include "client/shell/KelvoPeerText.h"
#include "client/shell/KelvoSettingsForm.h"
#include "client/shell/KelvoSettingsFormService.h"
#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoThemeFollower.h"
#include "client/shell/KelvoUi.h"
#include "client/shell/KelvoUiFonts.h"
#include "crypto/KelvoCrypto.h"
#include "platform/Elevation.h"

namespace kelvo {
namespace {

using namespace kelvo::ui;

// Status colours: green for ready or connected, amber for in progress, red for errors (a red
// notice is also logged), grey for idle.
const QColor KGreen = Rgb(0x16A34A);
const QColor KAmber = Rgb(0xD97706);
const QColor KRed = Rgb(0xDC2626);
const QColor KGrey = Rgb(0x9CA3AF);
constexpr unsigned KTitleInk = 0x1F2937;
constexpr unsigned KSecondaryInk = 0x6B7280;
// A notice replaces the hint for 60 s; after a restart-requested disconnect the first reconnect
// comes 30 s later, and further attempts every 15 s.
constexpr std::uint64_t KNoticeMs = 60000;
constexpr std::uint64_t KFirstReconnectMs = 30000;
constexpr std::uint64_t KNextReconnectMs = 15000;
// Shown in place of a check number whenever none is known.
const char* KNoCheck = "--- ---";
constexpr int KRelaunchPollMs = 100;
constexpr int KCardHeight = 336;

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// Plain-text format keeps peer-supplied names from being read as rich text. The ink is set once
// through the palette without the night mapping; SetInk is the variant that applies it.
QLabel* MakeLabel(QWidget* AParent, const QString& AText, int APixels, bool ASemibold, unsigned AInk) {
  auto* label = new QLabel(AText, AParent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(KitFont(APixels, ASemibold));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, Rgb(AInk));
  label->setPalette(p);
  return label;
}

void SetInk(QLabel* ALabel, const QColor& AInk) {
  QPalette p = ALabel->palette();
  p.setColor(QPalette::WindowText, IsNight() ? NightText(AInk) : AInk);
  ALabel->setPalette(p);
}

// Keeps only ASCII digits, so "123 456-789" becomes "123456789" and "12a3" becomes "123"; the
// length is checked later.
std::string DigitsOnly(const std::string& AText) {
  std::string digits;
  for (char c : AText)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// Calls AOnResize when the watched widget changed its size.
class TResizeFilter : public QObject {
 public:
  TResizeFilter(QObject* AParent, std::function<void()> AOnResize) : QObject(AParent), FOnResize(std::move(AOnResize)) {}
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Resize) FOnResize();
    // Only observes: it always passes the event on, so the watched widget still handles it.
    return QObject::eventFilter(AWatched, AEvent);
  }

 private:
  std::function<void()> FOnResize;
};

QString HomeCaption(const QString& AProductName) { return QStringLiteral("  ") + AProductName + QStringLiteral("  "); }

// Calls AOnClick when the watched widget gets a left click.
class TClickFilter : public QObject {
 public:
  TClickFilter(QObject* AParent, std::function<void()> AOnClick) : QObject(AParent), FOnClick(std::move(AOnClick)) {}
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    // Acts on the left-button release rather than the press.
    if (AEvent->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(AEvent)->button() == Qt::LeftButton)
      FOnClick();
    return QObject::eventFilter(AWatched, AEvent);
  }

 private:
  std::function<void()> FOnClick;
};

// Uses the accent colour current at the time of the call, so the constructor sets the brand accent
// before any icon is built.
QIcon TrayIconPicture(const QString& ALetter) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Accent());
  p.drawRoundedRect(QRectF(0, 0, 64, 64), 18, 18);
  p.setPen(Qt::white);
  p.setFont(KitFont(34, true));
  p.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, ALetter);
  return QIcon(pixmap);
}

}  // namespace

std::string ProgramBuildText(const std::string& AProgramPath) {
  // Formats the program file's modification time, in local time, as year, month and day, a dot,
  // then hour and minute; returns "?" when the file cannot be stat'ed.
  struct stat st {};
  if (::stat(AProgramPath.c_str(), &st) != 0) return "?";
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

TForm2::TForm2(TKelvoConfig& AConfig, TProgramLog& ALog, TLinkFactory ALinks, TSessionFactory ASessions,
               const ITickClock& AClock, TForm2Options AOptions)
    : FConfig(AConfig),
      FLog(ALog),
      FLinkFactory(std::move(ALinks)),
      FSessionFactory(std::move(ASessions)),
      FClock(AClock),
      FOptions(std::move(AOptions)),
      FEvents(TEventLog::FromEnvironment()) {
  // Settings and the relay.
  TRelayServer relay = DecideRelayServer(FConfig, FOptions.LocalRelayInstalled);
  // The relay host is prompted for only when the decision asks for it and a prompt hook is set. An
  // empty answer is not saved, and a failed save is only logged, so the typed host is still used
  // for this run.
  if (relay.NeedsPrompt && FOptions.AskRelayHost) {
    relay.Host = TrimText(FOptions.AskRelayHost());
    if (!relay.Host.empty()) {
      try {
        FConfig.WriteString("Relay", "Host", relay.Host);
      } catch (const std::exception& e) {
        LogText("Could not save Host in " + FConfig.Paths().UserIni + ": " + e.what());
      }
    }
  }
  FRelayHost = relay.Host;
  FRelayPort = relay.Port;
  FRelayKeyHex = relay.Key;
  // Mode 0 is auto, 1 day and 2 night, as in ThemeChosen.
  FThemeMode = int(ThemeSetting(FConfig));
  std::uint32_t accent = 0;
  // Applied before any widget or tray icon is built, so all of them use the brand accent from the
  // start.
  if (ParseAccentColour(BrandAccentText(FConfig), accent)) SetAccent(Rgb(accent));
  // Unattended starts on only when both the setting and a stored password record exist; without a
  // hook it stays off.
  FUnattended = UnattendedSetting(FConfig) && FOptions.HasUnattendedPassword && FOptions.HasUnattendedPassword();

  FProductName = QStringLiteral("Kelvo Out");
  FElevated = FOptions.IsElevated && FOptions.IsElevated();
  setWindowTitle(WindowCaption());
  LogText("--- Kelvo Out started (build " + FOptions.Build + ") ---");

  FUiTimer = new QTimer(this);
  FUiTimer->setInterval(1000);
  QObject::connect(FUiTimer, &QTimer::timeout, this, [this] { UiTick(); });
  FFollower = new TThemeFollower(this);
  FTabbed = TabbedSessionsSetting(FConfig);

  // Admin support: an administrator window needs no broker, so it asks none.
  FAdminCheck = new TAdminSupportCheck(this, FElevated ? nullptr : FOptions.BrokerPing, FClock);
  FAdminCheck->OnAnswer = [this](bool AReady) { AdminAnswered(AReady); };
  FRelaunchTimer = new QTimer(this);
  FRelaunchTimer->setInterval(KRelaunchPollMs);
  QObject::connect(FRelaunchTimer, &QTimer::timeout, this, [this] { RelaunchPoll(); });

  // Order matters here. BuildLayout creates the widgets that SetCard, ApplyBrand and LayoutCards
  // use, and BuildTray must run before ApplyBrand because ApplyBrand sets the tray icon.
  BuildLayout();
  BuildMenus();
  FRecent.Load(FConfig.UserIni());
  FAdminCheck->Start();
  SetCard(KGrey, QStringLiteral("No active session"), Q(KNoCheck),
          QStringLiteral("Sessions are encrypted end to end with AES-256"));
  BuildTray();

  FServerBrand = std::make_unique<TServerBrand>(FConfig, FConfig.UserFolder());
  FServerBrand->Log = [this](const std::string& T) { LogText(T); };
  // The client is created further down, so the logo request checks for it and does nothing until
  // it exists.
  FServerBrand->SendLogoGet = [this] {
    if (FClient) FClient->SendRelayCommand("LOGOGET");
  };
  ApplyBrand();
  ApplyTheme(this);

  FServerText = FRelayHost + ":" + std::to_string(FRelayPort);
  RefreshStatusPill(QStringLiteral("Connecting to server..."), KAmber);
  LogText("Server " + FServerText + "; log file " + FLog.Path().string());

  // The tab host for viewers, and the check of additional sessions every 500 ms.
  FTabs = TSessionTabs::CreateTabs(this, FPage, FPages);
  FTabs->OnCountChanged = [this](TSessionTabs&, int ACount) { TabsCountChanged(ACount); };
  FLinkTimer = new QTimer(this);
  FLinkTimer->setInterval(THelperLink::KCheckMs);
  QObject::connect(FLinkTimer, &QTimer::timeout, this, [this] {
    for (std::size_t i = 0; i < FLinks.size(); ++i) FLinks[i]->Tick();
  });

  // The relay client and its events.
  FClient = FLinkFactory(FRelayHost, std::uint16_t(FRelayPort), FRelayKeyHex);
  FClient->OnID = [this] { ClientID(); };
  FClient->OnConnected = [this] { ClientConnected(); };
  FClient->OnDisconnected = [this] { ClientDisconnected(); };
  FClient->OnFailed = [this](const std::string& T) { ClientFailed(T); };
  FClient->OnMessage = [this](const std::string& T) { LogText("Partner says: " + PeerTextForLog(T)); };
  FClient->OnLog = [this](const std::string& T) { LogText(T); };
  FClient->OnRelayKeyPinned = [this](const std::string& AKey) {
    try {
      FConfig.WriteString("Relay", "Key", AKey);
    } catch (const std::exception& e) {
      LogText("Could not save Key in " + FConfig.Paths().UserIni + ": " + e.what());
    }
  };
  FClient->OnRelayStatus = [this](const std::string& T) { ClientRelayStatus(T); };
  FClient->OnNotice = [this](const std::string& T) {
    const QString text = Q(PeerTextForDisplay(T, 200));
    Notice(text, KRed);
    // Queued: the handler may run inside the client's step.
    QTimer::singleShot(0, this, [this, text] {
      QMessageBox box(QMessageBox::Warning, FProductName, text, QMessageBox::Ok, this);
      box.setTextFormat(Qt::PlainText);
      box.exec();
    });
  };
  FClient->OnPin = [this](bool AKept, const std::string& T) { ClientPin(AKept, T); };
  FClient->OnBrand = [this](const std::string& T) {
    if (FServerBrand->Handle(T, Now())) ApplyBrand();
  };
  FClient->SetUnattended(FUnattended);
  const std::string secret = FConfig.ReadUserString("ID", "Secret", "");
  const std::string pinned = FConfig.ReadUserString("ID", "Pinned", "");
  // A kept ID is asked for only when a 64-character secret and a 9-character ID are both stored.
  if (secret.size() == 64 && pinned.size() == 9) FClient->PinID(pinned, secret);
  // A failed start leaves the window open with a red pill and a log line instead of ending the
  // constructor with an exception.
  try {
    FClient->Start();
  } catch (const std::exception& e) {
    RefreshStatusPill(QStringLiteral("Could not start"), KRed);
    LogText(std::string("Could not start: ") + e.what());
  }
  FUiTimer->start();
  FPartner->setFocus();
}

TForm2::~TForm2() {
  // Stopping the timers first means no tick reaches objects that are about to be destroyed.
  FUiTimer->stop();
  FLinkTimer->stop();
  FRelaunchTimer->stop();
  FAdminCheck->OnAnswer = nullptr;
  // Sessions free their viewers before the tabs let go of what is still docked.
  FLinks.clear();
  FSession.reset();
  FTabs->DetachAll();
  // The ID, connection, failure and log handlers are cleared before Close, so closing cannot call
  // back into the window being destroyed.
  if (FClient) {
    FClient->OnID = nullptr;
    FClient->OnConnected = nullptr;
    FClient->OnDisconnected = nullptr;
    FClient->OnFailed = nullptr;
    FClient->OnLog = nullptr;
    FClient->Close();
  }
  FClient.reset();
}

// ---------------------------------------------------------------- layout
void TForm2::BuildLayout() {
  // Default window size in pixels; the children use fixed coordinates inside their 300-pixel-wide
  // cards, and LayoutCards only moves the cards themselves.
  resize(760, 576);
  // The page control: the home page's tab shows only while viewer tabs exist.
  FPages = new TSessionPages(this);
  setCentralWidget(FPages);
  FPage = new QWidget(FPages);
  FPage->setAutoFillBackground(true);
  QPalette pal = FPage->palette();
  pal.setColor(QPalette::Window, Rgb(0xEEF1F6));
  FPage->setPalette(pal);
  FPages->addTab(FPage, HomeCaption(FProductName));
  // The filter belongs to FPage, so it is freed with the page; every page resize lays out the
  // cards again.
  FPage->installEventFilter(new TResizeFilter(FPage, [this] { LayoutCards(); }));

  FLogo = new TUiLogoTile(FPage);
  FLogo->setGeometry(24, 16, 44, 44);
  FLogoImage = new TLogoImage(FPage);
  // The picture sits exactly over the letter tile, and ApplyBrand shows only one of the two.
  FLogoImage->setGeometry(FLogo->geometry());
  FTitle = MakeLabel(FPage, FProductName, 18, true, KTitleInk);
  FTitle->setGeometry(80, 14, 260, 26);
  FSubtitle = MakeLabel(FPage, QStringLiteral("Remote assistance, encrypted end to end"), 12, false, KSecondaryInk);
  FSubtitle->setGeometry(80, 40, 300, 18);
  FStatusPill = new TUiPill(FPage);
  FThemeSwitch = new TUiSegmented(FPage);
  FThemeSwitch->AddItem({}, QStringLiteral("\u2600"), KAmber, QStringLiteral("Day: always the light look"));
  FThemeSwitch->AddItem({}, {}, {},
                        QStringLiteral("Auto: follows the desktop, light or dark (its appearance settings)"),
                        QStringLiteral("Auto"));
  FThemeSwitch->AddItem({}, QStringLiteral("\u263E"), Rgb(0x2563EB), QStringLiteral("Night: always the dark look"));
  // Segments are 0 day, 1 auto and 2 night; mode 1 maps to 0, mode 2 to 2, and anything else to
  // auto.
  FThemeSwitch->SetItemIndex(FThemeMode == 1 ? 0 : FThemeMode == 2 ? 2 : 1);
  FThemeSwitch->SetOnChange([this] { ThemeChosen(FThemeSwitch->ItemIndex()); });
  // "Chat & files": shown only during a session; opens the session's chat-and-files window.
  auto* chat = new TUiButton(FPage, QStringLiteral("Chat & files"), TUiButtonKind::ubSecondary);
  // LayoutCards, ClientConnected and ClientDisconnected look the button up by this object name, so
  // the name must stay the same.
  chat->setObjectName(QStringLiteral("ChatAndFiles"));
  chat->setToolTip(QStringLiteral("Chat, clipboard and files with the other PC"));
  chat->OnClick = [this] {
    if (FSession) FSession->ShowTools();
  };
  chat->hide();

  // Get help.
  FGetHelp = new TUiCard(FPage);
  FGetHelp->resize(300, KCardHeight);
  MakeLabel(FGetHelp, QStringLiteral("Get help"), 15, true, KTitleInk)->setGeometry(24, 20, 250, 22);
  FAdmin = new TUiButton(FGetHelp, {}, TUiButtonKind::ubSecondary);
  FAdmin->setObjectName(QStringLiteral("AdminSupport"));
  // Two lines: the admin-support hints are longer than the plain one.
  FGetHelpHint = MakeLabel(FGetHelp, {}, 12, false, KSecondaryInk);
  FGetHelpHint->setGeometry(24, 88, 256, 32);
  FGetHelpHint->setWordWrap(true);
  FGetHelpHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Sets the admin button's caption, handler and geometry; it reads FGetHelp's width and writes
  // FGetHelpHint, so it must follow the creation of both.
  ShowAdminState(false);
  MakeLabel(FGetHelp, QStringLiteral("YOUR ID"), 11, true, KSecondaryInk)->setGeometry(24, 124, 200, 16);
  FIDLabel = MakeLabel(FGetHelp, QStringLiteral("--- --- ---"), 30, true, KTitleInk);
  FIDLabel->setGeometry(24, 140, 252, 40);
  FIDLabel->setCursor(Qt::PointingHandCursor);
  FIDLabel->installEventFilter(new TClickFilter(FIDLabel, [this] { CopyID(); }));
  FCopy = new TUiButton(FGetHelp, QStringLiteral("Copy"), TUiButtonKind::ubSecondary);
  FCopy->setGeometry(24, 186, 90, 32);
  FCopy->OnClick = [this] { CopyID(); };
  FStateLine = MakeLabel(FGetHelp, QStringLiteral("Waiting for the server..."), 12, false, KSecondaryInk);
  FStateLine->setGeometry(24, 224, 256, 36);
  FStateLine->setWordWrap(true);
  FKeepID = new TUiToggle(FGetHelp, QStringLiteral("Keep this ID (does not expire)"));
  FKeepID->setGeometry(20, 262, 260, 28);
  // Disabled until ClientID brings a valid ID.
  FKeepID->setEnabled(false);
  // The flag marks a change made by code; the toggle handlers check it and ignore such changes.
  FSettingKeepID = true;
  // Starts checked when a 64-character secret is stored, matching the PinID condition in the
  // constructor.
  FKeepID->SetChecked(FConfig.ReadUserString("ID", "Secret", "").size() == 64);
  FSettingKeepID = false;
  FKeepID->OnClick = [this] {
    if (!FSettingKeepID) SetKeepID(FKeepID->Checked());
  };
  FUnattendedToggle = new TUiToggle(FGetHelp, QStringLiteral("Unattended (no confirmation needed)"));
  FUnattendedToggle->setGeometry(20, 294, 260, 28);
  FUnattendedToggle->SetChecked(FUnattended);
  FUnattendedToggle->OnClick = [this] {
    // The same guard flag covers this toggle, so code that changes it wraps the call in
    // FSettingKeepID too.
    if (!FSettingKeepID) SetUnattended(FUnattendedToggle->Checked());
  };

  // Deliver help.
  FDeliverHelp = new TUiCard(FPage);
  FDeliverHelp->resize(300, KCardHeight);
  MakeLabel(FDeliverHelp, QStringLiteral("Deliver help"), 15, true, KTitleInk)->setGeometry(24, 20, 250, 22);
  FHint = MakeLabel(FDeliverHelp, {}, 12, false, KSecondaryInk);
  FHint->setGeometry(24, 44, 256, 48);
  FHint->setWordWrap(true);
  MakeLabel(FDeliverHelp, QStringLiteral("PARTNER ID"), 11, true, KSecondaryInk)->setGeometry(24, 100, 200, 16);
  FPartnerField = new TUiField(FDeliverHelp);
  FPartnerField->setGeometry(24, 120, 252, 44);
  FPartner = new QLineEdit(FPartnerField);
  FPartner->setFrame(false);
  FPartner->setGeometry(14, 8, 224, 28);
  FPartner->setFont(KitFont(18, true));
  FPartner->setPlaceholderText(QStringLiteral("123 456 789"));
  // Lets through a formatted or pasted ID with separators; DigitsOnly removes them later.
  FPartner->setMaxLength(40);
  QObject::connect(FPartner, &QLineEdit::returnPressed, this, [this] { ConnectClicked(); });
  FConnect = new TUiButton(FDeliverHelp, QStringLiteral("Connect"), TUiButtonKind::ubPrimary);
  FConnect->setGeometry(24, 180, 252, 38);
  FConnect->OnClick = [this] { ConnectClicked(); };
  // Enabled by ClientID once the server has given this PC an ID.
  FConnect->setEnabled(false);

  FStatusBar = new TUiStatusBar(FPage);
  FStatusBar->SetRight(Q("Build " + FOptions.Build), {}, {});
  FBubble = new TUiBubble(FPage);
  // FClient does not exist yet here, so the hint shows the "connecting" text.
  RefreshHint();
  LayoutCards();
}

void TForm2::LayoutCards() {
  // The resize filter can fire during BuildLayout before the status bar exists, so this returns
  // until then.
  if (!FPage || !FStatusBar) return;
  const int w = FPage->width(), h = FPage->height();
  // The pill's right edge keeps 16 px from the switch, and its x never goes below 360 so it stays
  // clear of the title. Example: width 760 and an ideal width of 200 give x = 760−24−138−16−200 =
  // 382.
  FStatusPill->setGeometry(std::max(360, w - 24 - 138 - 16 - FStatusPill->IdealWidth()), 24,
                           std::min(FStatusPill->IdealWidth(), 260), 28);
  FThemeSwitch->setGeometry(w - 24 - 138, 22, 138, 32);
  // "Chat & files" beside the status pill when the header has room, else under the day/night switch.
  if (auto* chat = FPage->findChild<TUiButton*>(QStringLiteral("ChatAndFiles"))) {
    const int x = FStatusPill->x() - 12 - 128;
    // Continuing the example, x = 382−12−128 = 242 is under 360, so the button moves below the
    // switch to (608, 62).
    if (x >= 360)
      chat->setGeometry(x, 22, 128, 32);
    else
      chat->setGeometry(w - 24 - 128, 62, 128, 32);
  }
  const int cardsW = 300 + 16 + 300;
  // Two 300-pixel cards with a 16-pixel gap are centred; at width 760 left = (760−616)/2 = 72, and
  // never less than 8.
  const int left = std::max(8, (w - cardsW) / 2);
  const int room = h - 28 - 76 - KCardHeight;
  // Spare height below the 76-pixel header is split, but the cards move down by at most 56 px.
  // Example: height 540 gives room = 100 and top = 126; a short page gives top = 76.
  const int top = 76 + std::clamp(room / 2, 0, 56);
  FGetHelp->move(left, top);
  FDeliverHelp->move(left + 316, top);
  FStatusBar->setGeometry(0, h - 28, w, 28);
}

void TForm2::resizeEvent(QResizeEvent* AEvent) {
  QMainWindow::resizeEvent(AEvent);
  LayoutCards();
}

void TForm2::BuildMenus() {
  QMenu* options = menuBar()->addMenu(QStringLiteral("&Options"));
  QAction* settings = options->addAction(QStringLiteral("&Settings..."), this, [this] { ShowSettingsDialog(); });
  settings->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
  FTabsItem = options->addAction(QStringLiteral("Show helped PCs as &tabs"));
  FTabsItem->setCheckable(true);
  FTabsItem->setChecked(FTabbed);
  QObject::connect(FTabsItem, &QAction::triggered, this, [this](bool AOn) { SetTabbed(AOn); });
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&About..."), this, [this] { ShowAbout(); });
}

void TForm2::ShowAbout() {
  // Without a loaded logo, the About box shows the brand letter tile instead.
  QPixmap icon = FLogoImage->Empty() ? TrayIconPicture(FProductName.left(1).toUpper()).pixmap(48, 48)
                                     : FLogoImage->Icon(48);
  TAboutForm about(this, FProductName, Q(FOptions.Build), icon, ProgramChanges());
  about.exec();
}

void TForm2::BuildTray() {
  FTrayMode = FOptions.Tray;
  FTray = new QSystemTrayIcon(this);
  FTray->setIcon(TrayIconPicture(QStringLiteral("K")));
  FTray->setToolTip(QStringLiteral("Kelvo Out"));
  FTrayMenu = new QMenu(this);
  QAction* open = FTrayMenu->addAction(QStringLiteral("&Open Kelvo Out"), this, [this] { ShowFromTray(); });
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);
  FTrayMenu->addAction(QStringLiteral("E&xit"), this, [this] { ReallyClose(); });
  FTray->setContextMenu(FTrayMenu);
  QObject::connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason AReason) {
    if (AReason == QSystemTrayIcon::Trigger || AReason == QSystemTrayIcon::DoubleClick) ShowFromTray();
  });
  // FTrayMode starts from the options and is turned off here when the desktop has no tray.
  if (FTrayMode && !QSystemTrayIcon::isSystemTrayAvailable()) {
    // Without a tray a hidden window would leave an invisible program online.
    LogText("No system tray on this desktop; showing the window minimised instead");
    FTrayMode = false;
    // Showing the window minimised keeps the running program visible in the taskbar.
    FOptions.Minimized = true;
    FOptions.Show = true;
  }
  if (FTrayMode) FTray->show();
}

void TForm2::ShowAtStart() {
  // In tray mode without an explicit show request, only the tray icon appears at start.
  if (FTrayMode && !FOptions.Show) return;
  if (FOptions.Minimized)
    showMinimized();
  else
    show();
}

void TForm2::ShowFromTray() {
  showNormal();
  raise();
  activateWindow();
}

// ---------------------------------------------------------------- branding
void TForm2::ApplyBrand() {
  // Name order: the Brand entry read through FConfig, then the server's brand (shortened to at
  // most 40 characters for display), then the built-in settings, then the default.
  std::string name = TrimText(FConfig.ReadString("Brand", "Name", ""));
  if (name.empty()) name = PeerTextForDisplay(FConfig.ReadUserString("ServerBrand", "Name", ""), 40);
  if (name.empty()) name = TrimText(FConfig.BuiltIn().ReadString("Brand", "Name", ""));
  if (name.empty()) name = "Kelvo Out";
  FProductName = Q(name);
  FTitle->setText(FProductName);
  FPages->setTabText(FPages->indexOf(FPage), HomeCaption(FProductName));
  FLogo->SetLetter(FProductName.left(1).toUpper());
  // The logo picture replaces the letter tile once its file loads.
  const std::string logo = BrandLogoFile(FConfig, FOptions.ProgramFolder, FConfig.UserFolder(),
                                         [this](const std::string& T) { LogText(T); });
  // FLogoFile is empty when the file fails to load, and the letter tile then stays visible.
  FLogoFile = FLogoImage->Load(Q(logo)) ? Q(logo) : QString();
  FLogoImage->setVisible(!FLogoImage->Empty());
  FLogo->setVisible(FLogoImage->Empty());
  // The tray shows the logo too, or the brand's letter.
  FTray->setIcon(FLogoImage->Empty() ? TrayIconPicture(FProductName.left(1).toUpper()) : QIcon(FLogoImage->Icon(48)));
  setWindowTitle(WindowCaption());
}

QString TForm2::WindowCaption() const {
  return FProductName + QStringLiteral(" - Remote assistance - build ") + Q(FOptions.Build) +
         (FElevated ? QStringLiteral(" (administrator)") : QString());
}

// ---------------------------------------------------------------- admin support
void TForm2::ShowAdminState(bool AReady) {
  // Three states: elevated, broker ready, or offering a restart. Only the last leaves the button
  // with a click handler.
  if (FElevated) {
    FAdmin->SetCaption(QStringLiteral("Admin mode on"));
    FAdmin->SetKind(TUiButtonKind::ubSuccess);
    FAdmin->setToolTip(
        QStringLiteral("Kelvo Out runs as administrator, so your helper can also work in admin windows"));
    FAdmin->OnClick = nullptr;
    FGetHelpHint->setText(QStringLiteral("Your helper can also work in admin windows"));
  } else if (AReady) {
    FAdmin->SetCaption(QStringLiteral("Admin support ready"));
    FAdmin->SetKind(TUiButtonKind::ubSuccess);
    FAdmin->setToolTip(QStringLiteral("Kelvo Support Agent is ready. After you allow a session, your helper can work "
                                      "with administrator prompts."));
    FAdmin->OnClick = nullptr;
    FGetHelpHint->setText(QStringLiteral("Admin support is on automatically. Allow the session when Kelvo asks"));
  } else {
    FAdmin->SetCaption(QStringLiteral("Allow admin tasks"));
    FAdmin->SetKind(TUiButtonKind::ubSecondary);
    FAdmin->setToolTip(
        QStringLiteral("Restart Kelvo with administrator rights, so your helper can work in admin windows"));
    FAdmin->OnClick = [this] { AdminClicked(); };
    FGetHelpHint->setText(QStringLiteral("Give this ID to the person who helps you"));
  }
  // A line of its own under the title, as wide as its caption.
  FAdmin->setGeometry(24, 50, std::min(FAdmin->IdealWidth(), FGetHelp->width() - 48), 30);
  FAdmin->update();
}

void TForm2::AdminAnswered(bool AReady) {
  // Answers that arrive once closing has begun are dropped.
  if (FClosing) return;
  ShowAdminState(AReady);
  if (!FAdminClickPending) return;
  // Cleared before continuing, so a new click made from inside ContinueAdminClick starts a fresh
  // check.
  FAdminClickPending = false;
  ContinueAdminClick(AReady);
}

void TForm2::AdminClicked() {
  // Ignored while elevated, while a check for an earlier click is pending, or while an elevation
  // prompt is still open, so only one restart attempt runs at a time.
  if (FElevated || FAdminClickPending || (FRelaunch && FRelaunch->State() == TElevatedRelaunch::erWaiting)) return;
  // With no way to ask the broker, the click goes straight on as if no admin support were ready.
  if (!FOptions.BrokerPing) {
    ContinueAdminClick(false);
    return;
  }
  // The answer of the check under way, or of this new one, goes on with the click.
  FAdminClickPending = true;
  FAdminCheck->Start();
}

void TForm2::ContinueAdminClick(bool AReady) {
  // With the broker ready no restart is needed; only the guidance notice is shown.
  if (AReady) {
    Notice(QStringLiteral("Admin support is ready. Give your Kelvo ID to your helper and allow the session when "
                          "Kelvo asks."),
           KGreen);
    return;
  }
  const TKelvoState state = FClient ? FClient->State() : rsOffline;
  // A restart would end the ongoing session, so the user is told to end it first.
  if (state == rsPunching || state == rsConnected) {
    Warn(QStringLiteral("End the session first, then allow admin tasks."));
    return;
  }
  const QString question =
      QStringLiteral("Kelvo Out will restart with administrator rights, so your helper can also work in admin "
                     "windows. The system asks you for permission first.\n\n"
                     "You will get a new ID, unless you keep this one. Continue?");
  bool yes = false;
  // The AskYesNo hook replaces the message box when it is set.
  if (FOptions.AskYesNo) {
    yes = FOptions.AskYesNo(this, question);
  } else {
    QMessageBox box(QMessageBox::Question, FProductName, question, QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    yes = box.exec() == QMessageBox::Yes;
  }
  if (yes) RelaunchAsAdministrator();
}

void TForm2::RelaunchAsAdministrator() {
  FRelaunch = std::make_unique<TElevatedRelaunch>();
  std::string error = "the program file is not known";
  // With no program path, Start is never called and the default error text is what gets logged;
  // otherwise Start may replace it with its own reason.
  if (!FOptions.ProgramPath.empty() &&
      FRelaunch->Start(ElevatedRelaunchArgv(FOptions.ProgramPath, {}, ElevatedWindowEnvironment()), error)) {
    // RelaunchPoll checks the outcome every 100 ms.
    FRelaunchTimer->start();
    return;
  }
  LogText(error);
  Warn(QStringLiteral("Kelvo was not restarted as administrator."));
}

void TForm2::RelaunchPoll() {
  // A missing relaunch object counts as failed, so the timer still stops.
  const TElevatedRelaunch::TState state = FRelaunch ? FRelaunch->Poll() : TElevatedRelaunch::erFailed;
  if (state == TElevatedRelaunch::erWaiting) return;
  FRelaunchTimer->stop();
  // The elevated copy takes over; a declined or failed prompt leaves this one as it was.
  if (state == TElevatedRelaunch::erStarted)
    close();
  else
    Warn(QStringLiteral("Kelvo was not restarted as administrator."));
}

QString TForm2::GetHelpHint() const { return FGetHelpHint->text(); }
QWidget* TForm2::GetHelpCard() const { return FGetHelp; }
bool TForm2::AdminChecking() const { return FAdminCheck->Busy(); }

// ---------------------------------------------------------------- client events
void TForm2::ClientID() {
  const std::string id = FClient->MyID();
  FIDLabel->setText(Q(FormatID(id)));
  FConnect->setEnabled(true);
  // Keeping an ID only makes sense once the server has given one.
  FKeepID->setEnabled(true);
  RefreshStatusPill(QStringLiteral("Online, secure connection"), KGreen);
  FTray->setToolTip(Q("Kelvo Out - ID " + FormatID(id)));
  Event("ID " + id);
  RefreshHint();
  RefreshStateLine();
}

void TForm2::ClientRelayStatus(const std::string& AText) {
  const bool secure = FClient->RelaySecure(), blocked = FClient->RelayBlocked();
  const QString text = Q(PeerTextForDisplay(AText, 120));
  // A blocked relay shows the server's own text in red. A secure link with a valid ID shows the
  // fixed online text. Otherwise the server text is shown, green when secure and amber when not.
  if (blocked)
    RefreshStatusPill(text, KRed);
  else if (secure && IsValidID(FClient->MyID()))
    RefreshStatusPill(QStringLiteral("Online, secure connection"), KGreen);
  else
    RefreshStatusPill(text, secure ? KGreen : KAmber);
  // Kept for the relay status line in SettingsRecord.
  FServerResult = AText + (secure ? ", AES-256 encrypted" : "") + (blocked ? " (blocked)" : "");
}

void TForm2::RefreshStatusPill(const QString& AText, const QColor& AColor) {
  FStatusText = AText;
  FStatusPill->SetCaption(AText);
  FStatusPill->SetDotColor(AColor);
  // The pill's width depends on its caption, so the header is laid out again.
  LayoutCards();
}

void TForm2::ConnectClicked() {
  // Any manual Connect or Disconnect cancels an automatic reconnect.
  FReconnectID.clear();
  const TKelvoState state = FClient ? FClient->State() : rsOffline;
  if (state == rsConnected) {
    // A helper in tabbed mode keeps "Connect": a further PC opens in a tab of its own.
    if (FIsViewer && FConnect->Caption() == QStringLiteral("Connect"))
      StartAdditional(FPartner->text().toStdString());
    else
      FClient->Disconnect();
    return;
  }
  // A connection attempt is already under way, so the click is ignored.
  if (state == rsPunching) return;
  if (state != rsRegistered) {
    Notice(QStringLiteral("Still connecting to the server. Try again in a moment."), KRed);
    return;
  }
  const std::string id = DigitsOnly(FPartner->text().toStdString());
  // The text has already been reduced to digits, so only the length and own-ID checks apply.
  if (!PartnerIDUsable(id, true)) return;
  StartOutgoing(id);
}

bool TForm2::PartnerIDUsable(const std::string& AID, bool AWellFormed) {
  // Exactly nine digits are required; AWellFormed lets StartAdditional reject typed text with
  // other characters.
  if (!AWellFormed || AID.size() != 9) {
    Notice(QStringLiteral("Enter the 9-digit ID of the other PC."), KRed);
    FPartner->setFocus();
    return false;
  }
  if (AID == FClient->MyID()) {
    Notice(QStringLiteral("That is your own ID."), KRed);
    return false;
  }
  return true;
}

void TForm2::StartOutgoing(const std::string& AID) {
  // Set before ConnectTo, so ClientConnected knows this side is the helper.
  FIsViewer = true;
  FRecent.Touch(AID);
  SaveRecent();
  SetCard(KAmber, Q("Connecting to " + FormatID(AID) + "..."), Q(KNoCheck),
          QStringLiteral("Setting up the encrypted direct link"));
  Event("CONNECTING " + AID);
  LogText("Connecting to " + FormatID(AID));
  FClient->ConnectTo(AID);
}

void TForm2::ClientConnected() {
  // The button changes to Disconnect except for a helper in tabbed mode.
  if (!(FIsViewer && FTabbed)) {
    FConnect->SetCaption(QStringLiteral("Disconnect"));
    FConnect->SetKind(TUiButtonKind::ubDanger);
  }
  const std::string partner = FClient->PartnerID();
  const std::string check = FClient->CheckNumber();
  const bool relayed = FClient->ViaRelay();
  const std::string name = PeerTextForDisplay(FClient->PartnerName(), 48);
  std::string title = "Connected to " + FormatID(partner);
  std::string detail = FIsViewer ? "You are helping this PC"
                       : !name.empty() ? name + " wants to help this PC"
                                       : "This PC is being helped";
  detail += relayed ? ". Link through the server, AES-256 encrypted." : ". Direct link, AES-256 encrypted.";
  if (!check.empty()) {
    title += "  |  Check number " + check;
    detail += " Both PCs must show the same check number.";
  }
  SetCard(KGreen, Q(title), Q(check.empty() ? KNoCheck : check), Q(detail));
  FStateLine->setText(FClient->IDPinned() ? QStringLiteral("In a session. Your kept ID stays the same.")
                                          : QStringLiteral("In a session. You get a new ID afterwards."));
  FClient->SendText("Hello from " + FormatID(FClient->MyID()));
  FLastPartnerID = partner;
  FReconnectID.clear();
  Event(std::string("CONNECTED ") + (relayed ? "relay" : "direct") + " CHECK " + check);
  // Unattended applies only on the helped side, never on a helper.
  const bool unattended = FUnattended && !FIsViewer;
  if (unattended) {
    // An unattended session is always visible on the helped PC, and logged.
    LogText("Unattended session with " + FormatID(partner) + ", check number " + check);
    if (FTrayMode && FTray->isVisible())
      FTray->showMessage(FProductName, Q("Unattended session: " + FormatID(partner) + " is connected."));
  }
  // The previous session is freed before the factory builds the new one.
  FSession.reset();
  // Holds the partner only while the factory runs, so HostViewer, if reached during that call, can
  // name the tab after a saved PC.
  FHostPartner = partner;
  FSession = FSessionFactory(*FClient, TSessionParams{FIsViewer, unattended}, FLog);
  FHostPartner.clear();
  if (auto* chat = FPage->findChild<TUiButton*>(QStringLiteral("ChatAndFiles"))) chat->setVisible(FSession != nullptr);
  if (FSession && !FIsViewer) {
    // The helper's name updates the detail line, but the card keeps its colour, title and check
    // number from SetCard.
    FSession->OnHelperInfo = [this, relayed](const std::string& AName) {
      const std::string helper = PeerTextForDisplay(AName, 48);
      FStateLine->setText(Q(helper + " is helping this PC."));
      SetCard(FSessColor, FSessTitle, FSessCheck,
              Q(helper + " is helping this PC. " +
                (relayed ? "Link through the server, AES-256 encrypted." : "Direct link, AES-256 encrypted.")));
    };
    // Once the helped user allows the session, the window gets out of the way.
    FSession->OnAllowed = [this] {
      if (isVisible()) showMinimized();
    };
  }
}

void TForm2::ClientDisconnected() {
  // Decided before FSession is reset, because it reads the session's restart request.
  const bool reconnect = FIsViewer && FSession && FSession->AskedRestart() && !FLastPartnerID.empty();
  FSession.reset();
  if (auto* chat = FPage->findChild<TUiButton*>(QStringLiteral("ChatAndFiles"))) chat->hide();
  FIsViewer = false;
  FConnect->SetCaption(QStringLiteral("Connect"));
  FConnect->SetKind(TUiButtonKind::ubPrimary);
  Event("DISCONNECTED");
  if (reconnect) {
    FReconnectID = FLastPartnerID;
    // UiTick makes the actual attempt once this time has passed and the client is registered
    // again.
    FReconnectNext = Now() + KFirstReconnectMs;
    SetCard(KAmber, Q("Waiting for " + FormatID(FReconnectID) + " to restart"), Q(KNoCheck),
            QStringLiteral("Kelvo Out connects again by itself once that PC is back and signed in and Kelvo Out "
                           "is running. It keeps trying until it reconnects. Close Kelvo to stop waiting."));
  } else {
    SetCard(KGrey, QStringLiteral("No active session"), Q(KNoCheck), QStringLiteral("The last session has ended"));
  }
  RefreshStateLine();
}

void TForm2::ClientFailed(const std::string& AReason) {
  FIsViewer = false;
  FConnect->SetCaption(QStringLiteral("Connect"));
  FConnect->SetKind(TUiButtonKind::ubPrimary);
  const std::string reason = PeerTextForDisplay(AReason, 160);
  Event("FAILED " + reason);
  // While waiting for a reconnect, a failed attempt keeps the amber waiting card instead of the
  // red failure card.
  if (!FReconnectID.empty())
    SetCard(KAmber, Q("Waiting for " + FormatID(FReconnectID) + " to restart"), Q(KNoCheck),
            Q("Not back yet (" + reason + "). Trying again shortly."));
  else
    SetCard(KRed, QStringLiteral("Could not connect"), Q(KNoCheck), Q(reason));
}

void TForm2::ClientPin(bool AKept, const std::string& AText) {
  try {
    // A kept ID stores the confirmed ID; a refusal erases the whole ID section, secret included.
    if (AKept)
      FConfig.WriteString("ID", "Pinned", FClient->MyID());
    else
      FConfig.EraseSection("ID");
  } catch (const std::exception& e) {
    LogText(std::string("Could not save the kept ID: ") + e.what());
  }
  if (!AKept) {
    // The toggle is reset under the guard flag, so no unpin request is sent back.
    FSettingKeepID = true;
    FKeepID->SetChecked(false);
    FSettingKeepID = false;
    FStateLine->setText(Q(PeerTextForDisplay(AText, 160)));
  } else {
    RefreshStateLine();
  }
}

// ---------------------------------------------------------------- toggles, copy, theme
void TForm2::SetKeepID(bool AOn) {
  if (!FClient) return;
  FSettingKeepID = true;
  // Syncs the toggle when called from code, such as settings or service mode, without running its
  // handler again.
  FKeepID->SetChecked(AOn);
  FSettingKeepID = false;
  try {
    if (AOn) {
      std::string secret = FConfig.ReadUserString("ID", "Secret", "");
      // The stored secret is reused only if it is 64 hex characters; otherwise 32 random bytes
      // give a new 64-character upper-case hex secret.
      if (secret.size() != 64 || secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        secret = BytesToHex(RandomBytes(32));
        std::transform(secret.begin(), secret.end(), secret.begin(), ::toupper);
        FConfig.WriteString("ID", "Secret", secret);
      }
      // The old Pinned entry is removed until the server confirms; ClientPin then writes the new
      // one.
      FConfig.DeleteKey("ID", "Pinned");
      LogText("Asking the server to keep ID " + FormatID(FClient->MyID()));
      FClient->PinID(FClient->MyID(), secret);
    } else {
      FConfig.EraseSection("ID");
      LogText("Back to one-time IDs");
      FClient->UnpinID();
    }
  } catch (const std::exception& e) {
    LogText(std::string("Could not save the kept ID: ") + e.what());
  }
  RefreshStateLine();
}

void TForm2::SetUnattended(bool AOn) {
  // Turning on needs a password record, which may be asked for now; turning off always goes
  // through.
  if (AOn && !(FOptions.EnsureUnattendedPassword && FOptions.EnsureUnattendedPassword(this))) {
    // No password, no unattended access: the toggle goes back off.
    FSettingKeepID = true;
    FUnattendedToggle->SetChecked(false);
    FSettingKeepID = false;
    Notice(QStringLiteral("Unattended access needs a password; it stays off."), KRed);
    return;
  }
  FUnattended = AOn;
  if (FClient) FClient->SetUnattended(AOn);
  try {
    FConfig.WriteBool("Session", "Unattended", AOn);
  } catch (const std::exception& e) {
    LogText(std::string("Could not save the unattended setting: ") + e.what());
  }
  LogText(AOn ? "Unattended access turned on" : "Unattended access turned off");
}

void TForm2::CopyID() {
  // Only a valid ID is copied, and it is the raw MyID value, not the formatted label text.
  if (!FClient || !IsValidID(FClient->MyID())) return;
  QClipboard* clipboard = QApplication::clipboard();
  if (!clipboard) {
    Notice(QStringLiteral("The clipboard is busy; try again in a moment."), KRed);
    return;
  }
  clipboard->setText(Q(FClient->MyID()), QClipboard::Clipboard);
  Notice(QStringLiteral("ID copied to the clipboard."), KGreen);
}

void TForm2::ThemeChosen(int ASegment) {
  // Segment 0 gives mode 1 (day), 2 gives 2 (night), and 1 gives 0 (auto).
  const int mode = ASegment == 0 ? 1 : ASegment == 2 ? 2 : 0;
  FThemeMode = mode;
  try {
    FConfig.WriteInteger("UI", "Theme", mode);
  } catch (const std::exception& e) {
    LogText(std::string("Could not save the day / night choice: ") + e.what());
  }
  // The look changes and the bubble appears 15 ms later, from the event queue rather than inside
  // the switch's change handler.
  QTimer::singleShot(15, this, [this, ASegment, mode] {
    const bool night = mode == 2 || (mode == 0 && DesktopPrefersDark());
    SetNightLook(night);
    const QString text = mode == 1   ? QStringLiteral("Day: always the light look")
                         : mode == 2 ? QStringLiteral("Night: always the dark look")
                         : night     ? QStringLiteral("Auto: follows the desktop (dark now)")
                                     : QStringLiteral("Auto: follows the desktop (light now)");
    // The segment rectangle is moved into page coordinates, since the bubble is a child of FPage.
    const QRect segment = FThemeSwitch->SegmentRect(ASegment).translated(FThemeSwitch->pos());
    FBubble->Popup(text, segment, 3500);
  });
}

// ---------------------------------------------------------------- settings
TKelvoSettings TForm2::SettingsRecord() const {
  TKelvoSettings record;
  LoadSettingsRecord(FConfig, FOptions.LocalRelayInstalled, record);
  record.StartWithWindows = AutostartEnabled();
  record.Unattended = FUnattended;
  record.ServiceInstalled = false;  // no service on this build yet
  // The server result from the relay status is preferred; before one arrives, the pill text is
  // used.
  record.RelayStatus = FServerText + " - " + (FServerResult.empty() ? FStatusText.toStdString() : FServerResult);
  record.KelvoID = FClient && IsValidID(FClient->MyID()) ? FormatID(FClient->MyID()) : "";
  return record;
}

void TForm2::ShowSettingsDialog(const std::string& APage) {
  // The unchanged copy is kept so ApplySettings acts only on what the user changed.
  const TKelvoSettings before = SettingsRecord();
  TKelvoSettings after = before;
  after.StartPage = APage;
  const bool hasPassword = FOptions.HasUnattendedPassword && FOptions.HasUnattendedPassword();
  TSettingsForm form(this, FConfig, after, hasPassword);
  // Service mode keeps this PC reachable under its ID: the ID is kept as well.
  if (form.Service)
    form.Service->OnServiceModeChanged = [this](bool AOn) {
      if (AOn && !FKeepID->Checked() && FClient && IsValidID(FClient->MyID())) SetKeepID(true);
    };
  if (form.exec() != QDialog::Accepted) return;
  ApplySettings(before, after, form.NewPassword());
}

// Every warning is logged, whether it is shown by the hook or by a message box.
void TForm2::Warn(const QString& AText) {
  LogText(AText.toStdString());
  if (FOptions.ShowWarning) {
    FOptions.ShowWarning(this, AText);
    return;
  }
  QMessageBox box(QMessageBox::Warning, FProductName, AText, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm2::ApplySettings(const TKelvoSettings& ABefore, TKelvoSettings AAfter, const std::string& ANewPassword) {
  // The new password is stored first, so a SetUnattended(true) further down finds the record and
  // does not ask again.
  if (!ANewPassword.empty() && !(FOptions.StoreUnattendedPassword && FOptions.StoreUnattendedPassword(ANewPassword)))
    Warn(QStringLiteral("The unattended-access password could not be saved."));
  // Start with the desktop: also keeps the ID; the entry is written or removed.
  if (AAfter.StartWithWindows && !FKeepID->Checked() && FClient && IsValidID(FClient->MyID())) SetKeepID(true);
  // The autostart entry is touched only when the choice changed; a failure is shown but does not
  // stop the other settings.
  if (AAfter.StartWithWindows != ABefore.StartWithWindows) {
    try {
      if (AAfter.StartWithWindows)
        WriteAutostart(FOptions.ProgramPath);
      else
        RemoveAutostart();
    } catch (const std::exception& e) {
      Warn(QString::fromStdString(e.what()));
    }
  }
  if (AAfter.Unattended != FUnattended) {
    SetUnattended(AAfter.Unattended);
    FSettingKeepID = true;
    // The toggle follows the resulting state, which stays off when SetUnattended refused.
    FUnattendedToggle->SetChecked(FUnattended);
    FSettingKeepID = false;
  }
  // A new picture is copied into the user folder; if that fails, the old path is kept.
  if (!AAfter.PicturePath.empty() && AAfter.PicturePath != ABefore.PicturePath) {
    try {
      AAfter.PicturePath = CopyProfilePicture(FConfig, AAfter.PicturePath);
    } catch (const std::exception& e) {
      LogText(std::string("Could not copy the profile picture: ") + e.what());
      AAfter.PicturePath = ABefore.PicturePath;
    }
  }
  bool relayChanged = false;
  try {
    relayChanged = SaveConfirmedSettings(FConfig, ABefore, AAfter);
  } catch (const std::exception& e) {
    Warn(QString::fromStdString(std::string("The settings could not be saved: ") + e.what()));
    // On a failed save, no restart is offered.
    return;
  }
  // A restart is offered only when the relay settings changed; closing goes through ReallyClose,
  // so tray mode does not just hide the window.
  if (relayChanged && FOptions.AskRestart && FOptions.AskRestart(this)) {
    if (FOptions.Restart) FOptions.Restart();
    ReallyClose();
  }
}

// ---------------------------------------------------------------- card, hint, state line
void TForm2::SetCard(const QColor& AColor, const QString& ATitle, const QString& ACheck, const QString& ADetail) {
  // The fields are kept so the helper-info handler can redraw the card with a new detail only.
  FSessColor = AColor;
  FSessTitle = ATitle;
  FSessCheck = ACheck;
  FSessDetail = ADetail;
  FStatusBar->SetMiddle(ATitle, ADetail, AColor);
  // The left part gets the detail as both text and tooltip, with no dot; the middle part gets the
  // title with the coloured dot.
  FStatusBar->SetLeft(ADetail, ADetail, {});
}

void TForm2::Notice(const QString& AText, const QColor& AColor) {
  FHintText = AText;
  FHintInk = AColor;
  FHintNotice = true;
  // Until this time, RefreshHint leaves the notice alone; UiTick then puts the normal hint back.
  FHintUntil = Now() + KNoticeMs;
  FHint->setText(AText);
  SetInk(FHint, AColor);
  if (AColor == KRed) LogText(AText.toStdString());
}

void TForm2::RefreshHint() {
  if (FHintNotice) return;
  const bool registered = FClient && IsValidID(FClient->MyID());
  FHintText = registered ? QStringLiteral("Type the ID of the PC you want to help, or pick a saved PC.")
                         : QStringLiteral("Connecting to the server; you can help as soon as it is online.");
  FHintInk = Rgb(KSecondaryInk);
  FHint->setText(FHintText);
  SetInk(FHint, FHintInk);
}

void TForm2::RefreshStateLine() {
  // Left alone during a session and before a valid ID, so the in-session text set by
  // ClientConnected stays.
  if (!FClient || !IsValidID(FClient->MyID()) || FClient->State() == rsConnected) return;
  QString text;
  if (FKeepID->Checked() && FClient->IDPinned()) {
    text = QStringLiteral("This ID is kept for this PC and does not expire. Switch it off for one-time IDs again.");
  } else if (FKeepID->Checked()) {
    text = QStringLiteral("Asking the server to keep this ID...");
  } else {
    const int left = FClient->IDSecondsLeft();
    // Example: 125 seconds left shows "Valid for 2:05"; zero or less means a new ID is on its way.
    text = left <= 0 ? QStringLiteral("Getting a new ID...")
                     : QString::asprintf("Valid for %d:%.2d. Give it to your helper; it works once.", left / 60,
                                         left % 60);
  }
  FStateLine->setText(text);
}

void TForm2::UiTick() {
  // Exceptions are logged here so the timer keeps ticking.
  try {
    if (!FClosing) FAdminCheck->Tick();
    std::string ports;
    // New TCP ports reported by the client are saved without any message when the write fails.
    if (FClient && FClient->TakeNewTcpPorts(ports)) {
      try {
        FConfig.WriteString("Relay", "TcpPort", ports);
      } catch (const std::exception&) {
      }
    }
    if (FHintNotice && Now() >= FHintUntil) {
      FHintNotice = false;
      RefreshHint();
    }
    FServerBrand->Tick(Now());
    if (FThemeMode == 0) FFollower->Check();
    // Automatic reconnect: only while not closing, with a target, a registered client, no session,
    // and once the due time has passed.
    if (!FClosing && !FReconnectID.empty() && FClient && FClient->State() == rsRegistered && !FSession &&
        Now() >= FReconnectNext) {
      // The next attempt is scheduled before this one starts, so a failure leads to another try 15
      // s later.
      FReconnectNext = Now() + KNextReconnectMs;
      FIsViewer = true;
      Event("CONNECTING " + FReconnectID);
      LogText("Trying to reconnect to " + FormatID(FReconnectID));
      FClient->ConnectTo(FReconnectID);
    }
    RefreshStateLine();
  } catch (const std::exception& e) {
    LogText(std::string("UI timer: ") + e.what());
  }
}

void TForm2::SetPartnerText(const QString& AText) { FPartner->setText(AText); }
QString TForm2::IDText() const { return FIDLabel->text(); }
QString TForm2::StateLine() const { return FStateLine->text(); }
QString TForm2::HintText() const { return FHintText; }
QString TForm2::StatusText() const { return FStatusText; }
QString TForm2::ConnectCaption() const { return FConnect->Caption(); }

void TForm2::Event(const std::string& ALine) {
  // FEvents may be null when the environment enables no event log.
  if (FEvents) FEvents->Line(ALine);
}

void TForm2::SaveRecent() {
  std::string error;
  if (!FRecent.Save(FConfig, error)) LogText("Could not save the saved PCs: " + error);
}

// ---------------------------------------------------------------- viewer tabs, additional sessions
bool TForm2::HostViewer(QWidget* AViewer, const std::string& ACaption, TTabViewerActions AActions) {
  // Returns false when tabs are off, the viewer is null or the window is closing, and then nothing
  // is added.
  if (!FTabbed || !AViewer || FClosing) return false;
  if (!isVisible() || isMinimized()) showNormal();
  const std::optional<std::string> name = FRecent.NameOf(FHostPartner);
  const std::string saved = name ? PeerTextForDisplay(*name, 48) : std::string();
  // A saved name for the partner shows as "name (caption)"; otherwise the caption is used alone.
  const QString caption = saved.empty() ? Q(ACaption) : Q(saved + " (" + ACaption + ")");
  FTabs->AddViewer(AViewer, caption, std::move(AActions));
  raise();
  activateWindow();
  return true;
}

void TForm2::TabsCountChanged(int ACount) {
  // Grows only on the first tab and only from the normal window state, so a maximised, minimised
  // or full-screen window keeps its state.
  if (ACount > 0 && !FGrown && !(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))) {
    // The first viewer tab: remember the bounds and grow to fit a helped PC's picture.
    FHomeBounds = geometry();
    FGrown = true;
    const QScreen* monitor = screen() ? screen() : QGuiApplication::primaryScreen();
    if (monitor) {
      const QRect work = monitor->availableGeometry();
      // Never shrinks, and stays within the work area minus 40 px, up to 1400×920. Example: a
      // 1920×1040 work area gives 1400×920 centred at x = 260, y = 60.
      const int w = std::max(width(), std::min(work.width() - 40, 1400));
      const int h = std::max(height(), std::min(work.height() - 40, 920));
      setGeometry(work.x() + (work.width() - w) / 2, work.y() + (work.height() - h) / 2, w, h);
    }
  }
  // With no tabs left, the home page comes back and the saved bounds return if the window had
  // grown.
  if (ACount == 0) {
    FPages->setCurrentWidget(FPage);
    if (isMaximized()) showNormal();
    if (FGrown) setGeometry(FHomeBounds);
    FGrown = false;
  }
}

void TForm2::SetTabbed(bool AOn) {
  FTabbed = AOn;
  if (FTabsItem) FTabsItem->setChecked(AOn);
  try {
    FConfig.WriteBool("UI", "TabbedSessions", AOn);
  } catch (const std::exception& e) {
    LogText(std::string("Could not save the tabs setting: ") + e.what());
  }
  Notice(QStringLiteral("This applies to the next PC you help."), KAmber);
}

void TForm2::StartAdditional(const std::string& ATyped) {
  const std::string id = DigitsOnly(ATyped);
  if (!PartnerIDUsable(id, ATyped.find_first_not_of("0123456789 -") == std::string::npos)) return;
  const std::vector<std::string> targets = LinkTargets();
  // Refused when the target is the main session's partner or one of the open links.
  if (id == FClient->PartnerID() || std::find(targets.begin(), targets.end(), id) != targets.end()) {
    Notice(QStringLiteral("You are already helping that PC."), KRed);
    return;
  }
  FRecent.Touch(id);
  SaveRecent();
  LogText("Opening a second session to " + FormatID(id));
  // Each extra session is built with the link's own client and marked as a helper without
  // unattended mode; FHostPartner is set for the factory call only, as in ClientConnected.
  auto make = [this, id](IKelvoLink& ALink, IKelvoLog& ALog) {
    FHostPartner = id;
    std::unique_ptr<IKelvoSession> session = FSessionFactory(ALink, TSessionParams{true, false}, ALog);
    FHostPartner.clear();
    return session;
  };
  // Each link gets its own relay client from the factory, separate from FClient.
  auto link = std::make_unique<THelperLink>(id, FLinkFactory(FRelayHost, std::uint16_t(FRelayPort), FRelayKeyHex),
                                            make, FLog, FClock);
  THelperLink* raw = link.get();
  raw->OnFailed = [this, raw](const std::string& AReason) {
    const QString text = Q("Could not help " + FormatID(raw->Target()) + ": " + PeerTextForDisplay(AReason, 160));
    // Queued: the link raises this from inside its client's step.
    QTimer::singleShot(0, this, [this, raw, text] {
      LinkGone(raw);
      Warn(text);
    });
  };
  raw->OnEnded = [this, raw] { QTimer::singleShot(0, this, [this, raw] { LinkGone(raw); }); };
  FLinks.push_back(std::move(link));
  // The shared timer starts with the first link and LinkGone stops it after the last.
  if (!FLinkTimer->isActive()) FLinkTimer->start();
  raw->Start();
}

void TForm2::LinkGone(THelperLink* ALink) {
  auto it = std::find_if(FLinks.begin(), FLinks.end(), [ALink](const auto& L) { return L.get() == ALink; });
  // A link that is already gone is not found, so a second call returns without effect.
  if (it == FLinks.end()) return;
  std::unique_ptr<THelperLink> gone = std::move(*it);
  // Removed from the list before it is destroyed, so nothing can reach it through FLinks during
  // its destructor.
  FLinks.erase(it);
  gone.reset();
  if (FLinks.empty()) FLinkTimer->stop();
}

std::vector<std::string> TForm2::LinkTargets() const {
  std::vector<std::string> targets;
  for (const auto& link : FLinks) targets.push_back(link->Target());
  return targets;
}

void TForm2::QuitRequested() {
  LogText("Closed by the setup (update)");
  ReallyClose();
}

void TForm2::ReallyClose() {
  // The flag tells closeEvent to quit instead of hiding to the tray.
  FReallyExit = true;
  close();
}

void TForm2::closeEvent(QCloseEvent* AEvent) {
  // In tray mode, closing the window only hides it and the program keeps running.
  if (FTrayMode && !FReallyExit) {
    hide();
    AEvent->ignore();
    return;
  }
  // FClosing stops admin checks, reconnects and new viewer tabs before the application quits.
  FClosing = true;
  FTray->hide();
  AEvent->accept();
  QApplication::quit();
}

}  // namespace kelvo
