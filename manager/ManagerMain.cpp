/*
 * Builds and drives the Manager's main window. Each second Tick reads the service state, follows
 * any switch between service and console relay or any start watch, and probes for a relay in a
 * console window. Then, when a relay should answer and nothing is busy, it asks that relay over
 * the control socket for STATUS and new events, and redraws the header and buttons. Start, stop
 * and restart run on a worker thread through RunJob, one at a time under FBusy, and report back on
 * the GUI thread. FService, FConsoleMode, FSwitch and FBusy are shared by all these steps and
 * decide what is shown and enabled.
 */
#include "manager/ManagerMain.h"

#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "manager/ManagerPorts.h"
#include "protocol/RelayCommands.h"
#include "relay/RelayHost.h"
#include "relay/RelayPipe.h"
#include "relay/RelayPipeClient.h"

namespace kelvo {

namespace {

constexpr char KGreen[] = "#2e9d4a";
constexpr char KRed[] = "#d13438";
constexpr char KOrange[] = "#e08a00";
// Time allowed to each ServiceControl call; StopService divides it by 1000 for its message, giving
// 30 seconds.
constexpr int KServiceTimeoutMs = 30000;
// After a successful start or restart, how long CheckSwitchAndWatch waits for the service to reach
// running before it reports.
constexpr std::uint64_t KStartWatchMs = 15000;
// How long the console relay gets to exit after QUIT before the switch back to the service is
// abandoned.
constexpr std::uint64_t KSwitchWaitMs = 15000;

// Monotonic milliseconds from steady_clock, so deadlines are not moved by wall-clock changes; the
// epoch is arbitrary, so only comparisons and differences mean anything.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

QTreeWidget* NewList(const QStringList& AHeads, const char* AName) {
  auto* List = new QTreeWidget;
  List->setObjectName(AName);
  List->setHeaderLabels(AHeads);
  List->setRootIsDecorated(false);
  List->setUniformRowHeights(true);
  List->setAlternatingRowColors(true);
  // The last column takes the remaining width, so wide values stay readable.
  List->header()->setStretchLastSection(true);
  return List;
}

// Fills a list in place, so that its scroll position stays, and selects again the row whose
// key (column 0, or column 1 where column 0 is "-") was selected.
void FillList(QTreeWidget* AList, const std::vector<std::vector<std::string>>& ARows) {
  // A row's key is column 0, or column 1 when column 0 is "-"; for example, the row ("-", "17")
  // has key "17".
  auto Key = [](QTreeWidgetItem* AItem) { return AItem->text(0) == "-" ? AItem->text(1) : AItem->text(0); };
  QString Selected;
  // Only a row that is both current and selected is remembered, because clearSelection below
  // deselects everything before the reselection.
  if (QTreeWidgetItem* Cur = AList->currentItem(); Cur && Cur->isSelected()) Selected = Key(Cur);
  const int Scroll = AList->verticalScrollBar()->value();
  while (AList->topLevelItemCount() > static_cast<int>(ARows.size())) delete AList->takeTopLevelItem(AList->topLevelItemCount() - 1);
  // Surplus items were deleted from the end above. The rest are reused in order and overwritten,
  // so rows keep their places and the list does not jump; for example, 5 items and 3 rows removes
  // items 5 and 4.
  for (std::size_t i = 0; i < ARows.size(); ++i) {
    QTreeWidgetItem* Item = AList->topLevelItem(static_cast<int>(i));
    if (!Item) Item = new QTreeWidgetItem(AList);
    for (std::size_t c = 0; c < ARows[i].size(); ++c) Item->setText(static_cast<int>(c), Q(ARows[i][c]));
  }
  AList->clearSelection();
  // Reselects by key, not by position, so a client that moved to another row stays selected; when
  // the key is gone, no row is selected.
  if (!Selected.isEmpty())
    for (int i = 0; i < AList->topLevelItemCount(); ++i)
      if (Key(AList->topLevelItem(i)) == Selected) {
        AList->setCurrentItem(AList->topLevelItem(i));
        break;
      }
  // Restored last, because setCurrentItem may scroll to the reselected row.
  AList->verticalScrollBar()->setValue(Scroll);
}

// Draws a 32x32 transparent pixmap with a 24-pixel disc inset by 4 pixels; SetHeader uses it to
// recolour the tray icon.
QIcon DotIcon(const char* AColour) {
  QPixmap Pix(32, 32);
  Pix.fill(Qt::transparent);
  QPainter P(&Pix);
  P.setRenderHint(QPainter::Antialiasing);
  P.setBrush(QColor(AColour));
  P.setPen(Qt::NoPen);
  P.drawEllipse(4, 4, 24, 24);
  return QIcon(Pix);
}

QLabel* PlainLabel(const QString& AText = {}) {
  auto* L = new QLabel(AText);
  // Plain text, so text that comes from the relay or from errors is never read as rich text.
  L->setTextFormat(Qt::PlainText);
  L->setWordWrap(true);
  L->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return L;
}

std::string ProgramFolder() {
  char Buf[4096];
  // readlink does not add a terminator, so N alone sets the string's length.
  const ssize_t N = ::readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  const std::string Exe = N > 0 ? std::string(Buf, static_cast<std::size_t>(N)) : std::string();
  // Keeps the trailing '/'. When readlink fails, Exe is empty, find_last_of gives npos, and npos +
  // 1 wraps to 0, so the result is empty.
  return Exe.substr(0, Exe.find_last_of('/') + 1);
}

}  // namespace

TManagerForm::TManagerForm(bool ATrayMode, QWidget* AParent)
    : QMainWindow(AParent),
      FDataDir(RelayDataDir()),
      FSocketPath(RelayControlPath(FDataDir)),
      FLog(FDataDir + "/Logs"),
      FTrayMode(ATrayMode) {
  setWindowTitle("Kelvo Out Relay server Manager");
  auto* Central = new QWidget;
  auto* Layout = new QVBoxLayout(Central);
  auto* HeadRow = new QHBoxLayout;
  FDot = new QLabel(QString::fromUtf8("\u25CF"));
  FDot->setObjectName("headerDot");
  QFont Big = font();
  Big.setPointSizeF(Big.pointSizeF() * 1.4);
  FDot->setFont(Big);
  FHeader = PlainLabel();
  FHeader->setObjectName("header");
  FHeader->setFont(Big);
  HeadRow->addWidget(FDot);
  HeadRow->addWidget(FHeader, 1);
  Layout->addLayout(HeadRow);
  FSummary = PlainLabel();
  FSummary->setObjectName("summary");
  Layout->addWidget(FSummary);
  FTabs = new QTabWidget;
  FTabs->setObjectName("tabs");
  FTabs->addTab(BuildOverview(), "Overview");
  FTabs->addTab(BuildLogTab(), "Log");
  FTabs->addTab(BuildSettings(), "Settings");
  Layout->addWidget(FTabs, 1);
  setCentralWidget(Central);
  FBusyBar = new QProgressBar;
  FBusyBar->setObjectName("busy");
  FBusyBar->setRange(0, 0);  // moves without a known end
  FBusyBar->setMaximumWidth(160);
  FBusyBar->hide();
  statusBar()->addPermanentWidget(FBusyBar);
  resize(980, 720);
  BuildTray();
  // Fills the port fields, so it must run after BuildSettings has created them.
  LoadPorts();

  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, [this] { Tick(); });
  FTimer->start();
  // The zero-delay single shot runs the first Tick as soon as the event loop starts, rather than
  // one second later.
  QTimer::singleShot(0, this, [this] { Tick(); });
}

TManagerForm::~TManagerForm() {
  // Blocks until the last started job's thread has finished before the form is torn down.
  if (FJob) FJob->wait();
}

QWidget* TManagerForm::BuildOverview() {
  auto* Page = new QWidget;
  auto* Layout = new QVBoxLayout(Page);
  auto* Split = new QSplitter(Qt::Vertical);
  FOverview = NewList({"Item", "Value"}, "overview");
  FOverview->setColumnWidth(0, 260);
  Split->addWidget(FOverview);
  auto* Lower = new QWidget;
  auto* LowerLayout = new QVBoxLayout(Lower);
  LowerLayout->setContentsMargins(0, 0, 0, 0);
  FWarnings = PlainLabel();
  FWarnings->setObjectName("warnings");
  // Warnings stay orange and are shown only when ShowStatus finds some.
  FWarnings->setStyleSheet(QString("color: %1;").arg(KOrange));
  LowerLayout->addWidget(FWarnings);
  LowerLayout->addWidget(PlainLabel("Clients"));
  FClients = NewList({"ID", "External address", "LAN address", "Online", "Idle", "State", "ID valid for"}, "clients");
  FClients->setColumnWidth(0, 110);
  FClients->setColumnWidth(1, 160);
  FClients->setColumnWidth(2, 150);
  // The clients list gets twice the stretch of the sessions list.
  LowerLayout->addWidget(FClients, 2);
  LowerLayout->addWidget(PlainLabel("Sessions"));
  FSessions = NewList({"Helper", "PC helped", "Running for"}, "sessions");
  LowerLayout->addWidget(FSessions, 1);
  Split->addWidget(Lower);
  Split->setSizes({330, 330});
  Layout->addWidget(Split);
  return Page;
}

QWidget* TManagerForm::BuildLogTab() {
  auto* Page = new QWidget;
  auto* Layout = new QVBoxLayout(Page);
  auto* Row = new QHBoxLayout;
  FFilter = new QLineEdit;
  FFilter->setObjectName("logFilter");
  FFilter->setPlaceholderText("type to show only matching lines");
  FFollow = new QCheckBox("Follow new lines");
  FFollow->setChecked(true);
  auto* Save = new QPushButton("Save to file and clear");
  auto* Saved = new QPushButton("Saved logs");
  Row->addWidget(FFilter, 1);
  Row->addWidget(FFollow);
  Row->addWidget(Save);
  Row->addWidget(Saved);
  Layout->addLayout(Row);
  FLogView = new QPlainTextEdit;
  FLogView->setObjectName("log");
  FLogView->setReadOnly(true);
  FLogView->setLineWrapMode(QPlainTextEdit::NoWrap);
  FLogView->setFont(QFont("Monospace"));
  Layout->addWidget(FLogView);
  // Any edit of the filter rebuilds the whole view from FLog's lines.
  connect(FFilter, &QLineEdit::textChanged, this, [this] { RefilterLog(); });
  connect(Save, &QPushButton::clicked, this, [this] { SaveLogAndClear(); });
  connect(Saved, &QPushButton::clicked, this, [this] { ShowSavedLogs(); });
  return Page;
}

QWidget* TManagerForm::BuildSettings() {
  auto* Sheets = new QTabWidget;
  Sheets->setObjectName("settings");
  Sheets->addTab(BuildServerSheet(), "Server");
  Sheets->addTab(BuildPortsSheet(), "Ports");
  // The index is kept so that RefreshFromRelay can show or hide the tab and the handler below can
  // recognise it.
  FBrandSheet = Sheets->addTab(BuildBrandSheet(), "Your brand");
  Sheets->setTabVisible(FBrandSheet, false);  // until the relay is known to keep a brand
  // The brand is fetched from the relay each time its tab becomes current, not when the form is
  // built.
  connect(Sheets, &QTabWidget::currentChanged, this, [this](int AIndex) {
    if (AIndex == FBrandSheet) LoadBrand();
  });
  FSettings = Sheets;
  return Sheets;
}

QWidget* TManagerForm::BuildServerSheet() {
  auto* Page = new QWidget;
  auto* Layout = new QVBoxLayout(Page);
  Layout->addWidget(PlainLabel("The relay runs as the system service " + QString(KRelayUnit) +
                               ", or in a console window with a live dashboard."));
  auto* Row = new QHBoxLayout;
  FStart = new QPushButton("Start");
  FStop = new QPushButton("Stop");
  FRestart = new QPushButton("Restart");
  auto* Folder = new QPushButton("Open data folder");
  for (QPushButton* B : {FStart, FStop, FRestart, Folder}) Row->addWidget(B);
  Row->addStretch(1);
  Layout->addLayout(Row);
  auto* Row2 = new QHBoxLayout;
  FToConsole = new QPushButton("Run in a console window");
  FToService = new QPushButton("Back to the service");
  Row2->addWidget(FToConsole);
  Row2->addWidget(FToService);
  Row2->addStretch(1);
  Layout->addLayout(Row2);
  FServerInfo = PlainLabel();
  FServerInfo->setObjectName("serverInfo");
  Layout->addWidget(FServerInfo);
  Layout->addWidget(PlainLabel("Data folder: " + Q(FDataDir)));
  Layout->addStretch(1);
  connect(FStart, &QPushButton::clicked, this, [this] { StartService(); });
  connect(FStop, &QPushButton::clicked, this, [this] { StopService(); });
  connect(FRestart, &QPushButton::clicked, this, [this] { RestartService(); });
  connect(Folder, &QPushButton::clicked, this, [this] { OpenDataFolder(); });
  connect(FToConsole, &QPushButton::clicked, this, [this] { SwitchToConsole(); });
  connect(FToService, &QPushButton::clicked, this, [this] { SwitchToService(); });
  return Page;
}

QWidget* TManagerForm::BuildPortsSheet() {
  auto* Page = new QWidget;
  auto* Layout = new QVBoxLayout(Page);
  auto* Grid = new QHBoxLayout;
  FUdpPort = new QLineEdit;
  FUdpPort->setObjectName("udpPort");
  FTcpPorts = new QLineEdit;
  FTcpPorts->setObjectName("tcpPorts");
  Grid->addWidget(PlainLabel("UDP port"));
  Grid->addWidget(FUdpPort);
  Grid->addWidget(PlainLabel("TCP fallback ports (up to four, commas between; empty = off)"));
  Grid->addWidget(FTcpPorts, 1);
  Layout->addLayout(Grid);
  auto* Row = new QHBoxLayout;
  auto* Save = new QPushButton("Save and restart");
  auto* Check = new QPushButton("Check the TCP ports");
  Check->setObjectName("checkPorts");
  Row->addWidget(Save);
  Row->addWidget(Check);
  Row->addStretch(1);
  Layout->addLayout(Row);
  FPortsInfo = PlainLabel();
  FPortsInfo->setObjectName("portsInfo");
  Layout->addWidget(FPortsInfo);
  Layout->addStretch(1);
  connect(Save, &QPushButton::clicked, this, [this] { SavePortsAndRestart(); });
  connect(Check, &QPushButton::clicked, this, [this] { CheckPorts(); });
  return Page;
}

QWidget* TManagerForm::BuildBrandSheet() {
  auto* Page = new QWidget;
  auto* Layout = new QVBoxLayout(Page);
  Layout->addWidget(PlainLabel("Kelvo Out shows this company name and logo to the people who use this relay."));
  auto* Row = new QHBoxLayout;
  FBrandName = new QLineEdit;
  FBrandName->setObjectName("brandName");
  Row->addWidget(PlainLabel("Company name"));
  Row->addWidget(FBrandName, 1);
  Layout->addLayout(Row);
  FBrandLogo = new QLabel;
  FBrandLogo->setObjectName("brandLogo");
  FBrandLogo->setFixedSize(200, 100);
  FBrandLogo->setAlignment(Qt::AlignCenter);
  FBrandLogo->setFrameShape(QFrame::StyledPanel);
  Layout->addWidget(FBrandLogo);
  auto* Buttons = new QHBoxLayout;
  auto* Choose = new QPushButton("Choose picture...");
  auto* Remove = new QPushButton("Remove logo");
  auto* Save = new QPushButton("Save");
  Save->setObjectName("brandSave");
  for (QPushButton* B : {Choose, Remove, Save}) Buttons->addWidget(B);
  Buttons->addStretch(1);
  Layout->addLayout(Buttons);
  FBrandInfo = PlainLabel();
  FBrandInfo->setObjectName("brandInfo");
  Layout->addWidget(FBrandInfo);
  Layout->addStretch(1);
  connect(Choose, &QPushButton::clicked, this, [this] {
    const QString Path =
        QFileDialog::getOpenFileName(this, "Logo", {}, "Pictures (*.png *.jpg *.jpeg);;All files (*)");
    if (!Path.isEmpty()) ChooseLogoFile(Path);
  });
  connect(Remove, &QPushButton::clicked, this, [this] {
    // "-" is sent as the logo field by SaveBrand; an empty FPendingLogo means no logo has been
    // picked or removed since the last load or save.
    FPendingLogo = "-";
    FBrandLogo->setPixmap({});
    FBrandLogo->setText("(no logo)");
  });
  connect(Save, &QPushButton::clicked, this, [this] { SaveBrand(); });
  return Page;
}

void TManagerForm::ChooseLogoFile(const QString& APath) {
  QFile File(APath);
  if (!File.open(QIODevice::ReadOnly)) {
    FBrandInfo->setText(APath + ": " + File.errorString());
    return;
  }
  const QByteArray Data = File.readAll();
  // The whole file is kept as base64 even when Qt cannot decode it; the decode below only controls
  // the preview.
  FPendingLogo = Data.toBase64().toStdString();
  QPixmap Pix;
  if (Pix.loadFromData(Data)) FBrandLogo->setPixmap(Pix.scaled(FBrandLogo->size(), Qt::KeepAspectRatio));
  FBrandInfo->setText("The new logo is sent when you click Save.");
}

void TManagerForm::LoadBrand() {
  try {
    // A dummy "-" field is put in front of the reply before splitting, so the reply's fields start
    // at index 1: the name is field 1 and the base64 logo is field 3.
    const std::vector<std::string> F = SplitControlRequest("-\t" + Request("BRANDGET"));
    FBrandName->setText(Q(ControlArg(F, 1)));
    const QByteArray Logo = QByteArray::fromBase64(QByteArray::fromStdString(ControlArg(F, 3)));
    QPixmap Pix;
    // An empty or undecodable logo shows "(no logo)".
    if (!Logo.isEmpty() && Pix.loadFromData(Logo)) {
      FBrandLogo->setPixmap(Pix.scaled(FBrandLogo->size(), Qt::KeepAspectRatio));
    } else {
      FBrandLogo->setPixmap({});
      FBrandLogo->setText("(no logo)");
    }
    // Dropping a pending choice here means a later Save does not resend a logo picked before this
    // reload.
    FPendingLogo.clear();
  } catch (const ERelayPipe& E) {
    FBrandInfo->setText(Q(E.what()));
  }
}

void TManagerForm::SaveBrand() {
  try {
    // The name goes through ControlText before it is joined with tabs; the logo field is sent as
    // it is pending.
    Request("BRANDSET\t" + ControlText(FBrandName->text().toStdString()) + "\t" + FPendingLogo);
    FPendingLogo.clear();
    FBrandInfo->setText("Saved. Clients see the new brand when they next sign in to the relay.");
  } catch (const ERelayPipe& E) {
    FBrandInfo->setText(Q(E.what()));
  }
}

void TManagerForm::BuildTray() {
  // The icon is always created but shown only in tray mode; SetHeader recolours it to match the
  // header dot.
  FTray = new QSystemTrayIcon(DotIcon(KGreen), this);
  FTray->setToolTip("Kelvo Out Relay server Manager");
  auto* Menu = new QMenu(this);
  Menu->addAction("&Open the Manager", this, [this] {
    showNormal();
    raise();
    activateWindow();
  });
  Menu->addAction("E&xit", this, [this] {
    // FReallyExit makes closeEvent quit instead of hiding the window.
    FReallyExit = true;
    close();
  });
  FTray->setContextMenu(Menu);
  connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason R) {
    if (R == QSystemTrayIcon::Trigger || R == QSystemTrayIcon::DoubleClick) {
      showNormal();
      raise();
    }
  });
  if (FTrayMode) FTray->show();
}

void TManagerForm::closeEvent(QCloseEvent* AEvent) {
  // In tray mode, closing only hides the window, unless Exit was chosen or no tray exists, where a
  // hidden window could not be reopened.
  if (FTrayMode && !FReallyExit && QSystemTrayIcon::isSystemTrayAvailable()) {
    hide();
    AEvent->ignore();
    return;
  }
  AEvent->accept();
  // The application also quits when the window closes in normal mode.
  qApp->quit();
}

// Runs on the calling thread and blocks for up to ATimeoutMs. An error reply from the relay is
// turned into ERelayPipe carrying its message, so callers handle transport and relay errors in one
// catch.
std::string TManagerForm::Request(const std::string& ARequest, int ATimeoutMs) {
  std::string Reply = RelayPipeCall(FSocketPath, ARequest, ATimeoutMs);
  std::string Message;
  if (IsControlError(Reply, &Message)) throw ERelayPipe(Message);
  return Reply;
}

void TManagerForm::Tick() {
  // FInTick stops a second Tick from starting while one is still running, as could happen if a
  // nested event loop runs during a tick.
  if (FInTick) return;
  FInTick = true;
  try {
    const std::uint64_t Now = NowMs();
    ReadService();
    CheckSwitchAndWatch(Now);
    DetectConsole(Now);
    // Cleared each tick, so "not answering" shows only while this tick's STATUS request fails.
    FNotAnswering.clear();
    // The relay is asked only when one should be answering and no job or switch is running, so it
    // is never queried while it is being stopped or swapped.
    if ((FService.State == ssRunning || FConsoleMode) && !FBusy && FSwitch == swNone) RefreshFromRelay();
    ShowHeader();
  } catch (const std::exception& E) {
    // Any other failure is written to the event log; FInTick is reset after the try, so the next
    // tick still runs.
    WriteEventLog(std::string("tick error ") + E.what());
  }
  FInTick = false;
}

void TManagerForm::ReadService() {
  FService = ReadServiceState();
  // A start that was held back is made once the service has reached stopped.
  if (FPendingStart && FService.State == ssStopped) {
    FPendingStart = false;
    StartService();
  }
  // kill with signal 0 only tests whether the process exists. A vanished console process is
  // forgotten, except while switching back to the service, where CheckSwitchAndWatch waits for it.
  if (FConsoleProcess > 0 && ::kill(FConsoleProcess, 0) != 0 && FSwitch != swToService) FConsoleProcess = 0;
}

void TManagerForm::CheckSwitchAndWatch(std::uint64_t ANow) {
  if (FSwitch == swToService && !FBusy) {
    // The switch back finishes only when no console relay process is left; then the service is
    // started.
    if (ConsoleRelayProcesses().empty()) {
      FSwitch = swNone;
      FConsoleMode = false;
      Info("The console window has closed; the service is starting.");
      StartService();
    } else if (ANow > FSwitchDeadline) {
      FSwitch = swNone;
      Info(QString("The console window of the relay did not close within %1 seconds. Close it yourself (press Q in "
                   "it), then click Start.")
               .arg(KSwitchWaitMs / 1000));
    }
  }
  // The start watch ends at the first of: running, stopped again, or the deadline. For example, a
  // start at t watches until t + 15000 ms.
  if (FStartWatchUntil != 0 && !FBusy) {
    if (FService.State == ssRunning) {
      FStartWatchUntil = 0;
    } else if (FService.State == ssStopped) {
      FStartWatchUntil = 0;
      Info("The service was started, but it stopped again. KelvoRelay.log in the data folder and the system journal "
           "(journalctl -u kelvo-relay) say why; then click Start on Settings > Server.");
    } else if (ANow > FStartWatchUntil) {
      FStartWatchUntil = 0;
      Info(QString("The service has not finished starting after %1 seconds (it is %2). Look at Settings > Server "
                   "again in a moment.")
               .arg(KStartWatchMs / 1000)
               .arg(Q(FService.Word)));
    }
  }
}

void TManagerForm::DetectConsole(std::uint64_t ANow) {
  const bool ServiceIdle = FService.State == ssStopped || FService.State == ssNotInstalled || FService.State == ssUnknown;
  // Probing happens only while the service is not active and nothing else is going on, since an
  // active service owns the socket.
  if (!ServiceIdle || FBusy || FSwitch != swNone) return;
  if (FConsoleMode) {
    // Console mode ends as soon as no console relay process is left.
    if (ConsoleRelayProcesses().empty()) FConsoleMode = false;
    return;
  }
  if (ANow < FNextProbe) return;
  // The next probe is scheduled before this one runs, so a failing probe is not repeated every
  // tick.
  FNextProbe = ANow + KProbeEveryMs;
  // Both a console relay process and the socket must exist before the NOOP is sent; the reply must
  // be exactly "OK".
  if (ConsoleRelayProcesses().empty() || !RelayPipeExists(FSocketPath)) return;
  try {
    FConsoleMode = RelayPipeCall(FSocketPath, "NOOP", KProbeTimeoutMs) == "OK";
  } catch (const ERelayPipe&) {
    FConsoleMode = false;
  }
}

void TManagerForm::RefreshFromRelay() {
  try {
    ShowStatus(Request("STATUS"));
  } catch (const ERelayPipe& E) {
    // While the service runs, a failure is shown in the header. Otherwise the relay was a console
    // one that went away: console mode ends and the next probe waits its interval.
    if (FService.State == ssRunning) {
      FNotAnswering = Q(E.what());
    } else {
      FConsoleMode = false;
      FNextProbe = NowMs() + KProbeEveryMs;
    }
    return;
  }
  try {
    // On failure FLog keeps its event number, so the next tick asks for the same events again.
    ShowEvents(Request(FLog.EventsRequest()));
  } catch (const ERelayPipe&) {
    // The next tick asks again.
  }
  // Checked once per relay run. ShowStatus clears FBrandChecked when the relay restarts, so a new
  // program is checked again.
  if (!FBrandChecked) {
    // Sheets whose requests the relay does not serve stay hidden.
    FBrandChecked = true;
    bool Served = true;
    try {
      // RelayPipeCall is used directly, not Request, so the not-available reply is compared rather
      // than thrown.
      Served = RelayPipeCall(FSocketPath, "BRANDGET", KRequestTimeoutMs) != ControlNotAvailable("BRANDGET");
    } catch (const ERelayPipe&) {
      // A failed call leaves Served true, so the tab is shown, and clearing the flag retries next
      // tick.
      FBrandChecked = false;
    }
    FSettings->setTabVisible(FBrandSheet, Served);
  }
}

void TManagerForm::SetHeader(const QString& AText, const char* AColour) {
  FHeader->setText(AText);
  FDot->setStyleSheet(QString("color: %1;").arg(AColour));
  if (FTray) FTray->setIcon(DotIcon(AColour));
  // The event log gets a line only when the text changes, so the redraw every second does not
  // flood it.
  if (AText.toStdString() != FLastHeader) {
    FLastHeader = AText.toStdString();
    WriteEventLog("header " + FLastHeader);
  }
}

void TManagerForm::ShowHeader() {
  const TServiceState S = FService.State;
  // The first matching case wins: switches in progress come before console mode, and console mode
  // before the service state.
  if (FSwitch == swToConsole)
    SetHeader("Moving the relay to a console window...", KOrange);
  else if (FSwitch == swToService)
    SetHeader("Moving the relay back to the service...", KOrange);
  else if (FConsoleMode)
    SetHeader("Running in a console window", KGreen);
  else if (S == ssNotInstalled)
    SetHeader("Service not installed", KRed);
  else if (S == ssStopped)
    SetHeader("Service stopped", KRed);
  else if (S == ssRunning && !FNotAnswering.isEmpty())
    SetHeader("Service running, but not answering: " + FNotAnswering, KOrange);
  else if (S == ssRunning)
    SetHeader("Service running", KGreen);
  else if (S == ssUnknown)
    SetHeader("Service state unknown: " + Q(FService.Error), KRed);
  else
    SetHeader("Service " + Q(FService.Word), KOrange);
  // No button works while a job or switch is running, which keeps service commands from
  // overlapping.
  const bool Idle = !FBusy && FSwitch == swNone;
  // Start needs a stopped service and no console relay, since both would serve the same control
  // socket.
  FStart->setEnabled(Idle && !FConsoleMode && (S == ssStopped));
  FStop->setEnabled(Idle && (S == ssRunning || S == ssStarting));
  FRestart->setEnabled(Idle && S == ssRunning);
  FToConsole->setEnabled(Idle && !FConsoleMode);
  FToService->setEnabled(Idle && FConsoleMode);
  // When a relay is running, ShowStatus writes this summary instead.
  if (!FConsoleMode && S != ssRunning) FSummary->setText("The relay is not running; the lists show what it said last.");
}

QString TManagerForm::HeaderText() const { return FHeader->text(); }

void TManagerForm::ShowStatus(const std::string& AText) {
  FStatus = ParseStatusReport(AText);
  if (FLog.TakeStarted(FStatus.Get("started"))) {
    // TakeStarted has just added the restart line as FLog's last line; only that line is appended
    // to the view.
    AppendLogLines({FLog.Lines().back()});
    FBrandChecked = false;  // a new relay program may serve more
  }
  std::vector<std::vector<std::string>> Rows;
  for (auto& [Label, Value] : OverviewRows(FStatus)) Rows.push_back({Label, Value});
  FillList(FOverview, Rows);
  FillList(FClients, FStatus.Clients);
  FillList(FSessions, FStatus.Sessions);
  QString Warn;
  for (const std::string& W : FStatus.Warnings) Warn += QString::fromUtf8("\u26A0 ") + Q(W) + "\n";
  FWarnings->setText(Warn.trimmed());
  FWarnings->setVisible(!Warn.isEmpty());
  FSummary->setText(Q(StatusSummary(FStatus)));
  // Only a change in the number of clients is logged, with their IDs from column 0; a change of
  // IDs at the same count is not.
  if (FStatus.Clients.size() != FLastClientCount) {
    FLastClientCount = FStatus.Clients.size();
    std::string Ids;
    for (const auto& C : FStatus.Clients) Ids += " " + C[0];
    WriteEventLog("clients " + std::to_string(FLastClientCount) + Ids);
  }
}

void TManagerForm::ShowEvents(const std::string& AReply) {
  AppendLogLines(FLog.TakeEvents(AReply));
  // After Trim, old lines are gone and a note sits at the front, so the view is rebuilt from FLog.
  if (FLog.Trim()) RefilterLog();
}

void TManagerForm::AppendLogLines(const std::vector<std::string>& ALines) {
  const QString Filter = FFilter->text();
  QStringList Shown;
  for (const std::string& L : ALines) {
    const QString Line = Q(L);
    // The filter is a case-insensitive substring match; an empty filter shows every line.
    if (Filter.isEmpty() || Line.contains(Filter, Qt::CaseInsensitive)) Shown.append(Line);
  }
  // One append for all shown lines keeps the widget from redrawing once per line.
  if (!Shown.isEmpty()) FLogView->appendPlainText(Shown.join('\n'));
  if (FFollow->isChecked()) FLogView->verticalScrollBar()->setValue(FLogView->verticalScrollBar()->maximum());
}

void TManagerForm::RefilterLog() {
  FLogView->clear();
  const std::deque<std::string>& All = FLog.Lines();
  // Rebuilds the view from every line FLog holds, through the current filter.
  AppendLogLines(std::vector<std::string>(All.begin(), All.end()));
}

void TManagerForm::SaveLogAndClear() {
  // After saving, FLog holds only the note line, which the rebuild then shows.
  FLog.SaveAndClear();
  RefilterLog();
}

void TManagerForm::ShowSavedLogs() {
  QString Text;
  for (const std::string& F : FLog.SavedFiles()) Text += Q(F) + "\n";
  QMessageBox Box(QMessageBox::Information, "Saved logs",
                  Text.isEmpty() ? QString("No log lines have been saved yet.") : Text, QMessageBox::Ok, this);
  // Plain text, so file paths are never read as markup.
  Box.setTextFormat(Qt::PlainText);
  Box.exec();
}

void TManagerForm::Info(const QString& AText) {
  FServerInfo->setText(AText);
  WriteEventLog("info " + AText.toStdString());
}

void TManagerForm::RunJob(const QString& AWhat, std::function<std::string()> AJob,
                          std::function<void(const std::string&)> ADone) {
  // Only one job runs at a time; a call made while busy is dropped without notice.
  if (FBusy) return;
  FBusy = true;
  FBusyJob = AWhat;
  statusBar()->showMessage(AWhat);
  FBusyBar->show();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  auto Result = std::make_shared<std::string>();
  // Result is shared by the worker, which writes it, and the finished handler, which reads it
  // after the thread has ended.
  QThread* Thread = QThread::create([Job = std::move(AJob), Result] { *Result = Job(); });
  FJob = Thread;
  // The handler's context object lives on the GUI thread, so Qt queues it there; Done and the
  // widget updates therefore run on the GUI thread.
  connect(Thread, &QThread::finished, this, [this, Thread, Result, Done = std::move(ADone)] {
    FBusy = false;
    FBusyJob.clear();
    FBusyBar->hide();
    statusBar()->clearMessage();
    QApplication::restoreOverrideCursor();
    // deleteLater frees the thread only after this handler has returned.
    Thread->deleteLater();
    Done(*Result);
    ShowHeader();
  });
  Thread->start();
  // Redrawn at once, so the buttons are disabled while the job runs.
  ShowHeader();
}

void TManagerForm::RequestInBackground(const std::string& ARequest, int ATimeoutMs,
                                       std::function<void(const std::string&, bool)> ADone) {
  // Failed is set on the worker thread and read in Done only after the thread has finished.
  auto Failed = std::make_shared<bool>(false);
  // The request's first field names it in the status message; an empty request gives an empty
  // name.
  const std::string Name = SplitControlRequest(ARequest).empty() ? std::string() : SplitControlRequest(ARequest)[0];
  RunJob("Waiting for the relay (" + Q(Name) + ")...",
         [Path = FSocketPath, ARequest, ATimeoutMs, Failed]() -> std::string {
           try {
             std::string Reply = RelayPipeCall(Path, ARequest, ATimeoutMs);
             std::string Message;
             if (IsControlError(Reply, &Message)) {
               *Failed = true;
               return Message;
             }
             return Reply;
           } catch (const std::exception& E) {
             *Failed = true;
             return E.what();
           }
         },
         [Failed, Done = std::move(ADone)](const std::string& AResult) { Done(AResult, *Failed); });
}

void TManagerForm::StartService() {
  // A non-empty result is taken as the error text; an empty one means the start worked.
  RunJob("Starting the service...", [] { return ServiceControl("start", KServiceTimeoutMs); },
         [this](const std::string& AError) {
           if (!AError.empty()) {
             Info("The service could not be started: " + Q(AError));
             return;
           }
           Info("The service was started.");
           // Begins the watch, which reports when a started service stops again or has not
           // finished starting within 15 seconds.
           FStartWatchUntil = NowMs() + KStartWatchMs;
         });
}

void TManagerForm::StopService() {
  RunJob("Stopping the service...", [] { return ServiceControl("stop", KServiceTimeoutMs); },
         [this](const std::string& AError) {
           Info(AError.empty() ? QString("The service was stopped.")
                               : QString("The service did not stop within %1 seconds. ").arg(KServiceTimeoutMs / 1000) +
                                     Q(AError));
         });
}

void TManagerForm::RestartService() {
  RunJob("Restarting the service...", [] { return ServiceControl("restart", KServiceTimeoutMs); },
         [this](const std::string& AError) {
           if (!AError.empty()) {
             Info("The service could not be restarted: " + Q(AError));
             return;
           }
           Info("The service was restarted.");
           FStartWatchUntil = NowMs() + KStartWatchMs;
         });
}

void TManagerForm::OpenDataFolder() {
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(Q(FDataDir)))) Info("The data folder is " + Q(FDataDir) + ".");
}

void TManagerForm::SwitchToConsole() {
  // The relay program next to the Manager is preferred; otherwise the one the service runs is
  // used.
  std::string Exe = ProgramFolder() + "KelvoRelay";
  if (::access(Exe.c_str(), X_OK) != 0) {
    const std::string Service = ServiceProgram();
    if (Service.empty() || ::access(Service.c_str(), X_OK) != 0) {
      Info("KelvoRelay was not found next to the Manager (" + Q(ProgramFolder()) +
           "), nor where the service runs it from.");
      return;
    }
    Exe = Service;
  }
  if (QMessageBox::question(this, "Kelvo Out Relay server Manager",
                            "Run the relay in a console window on this desktop? The service stops first; clients "
                            "reconnect within a few seconds.") != QMessageBox::Yes)
    return;
  // Set before the job, so Tick stops querying the relay and the header shows the move.
  FSwitch = swToConsole;
  // Only a service that is running or starting is stopped; otherwise the job returns an empty
  // string at once.
  const bool Running = FService.State == ssRunning || FService.State == ssStarting;
  RunJob("Stopping the service for the console window...",
         [Running] { return Running ? ServiceControl("stop", KServiceTimeoutMs) : std::string(); },
         [this, Exe](const std::string& AError) {
           // Cleared whatever the outcome, so the buttons become usable again.
           FSwitch = swNone;
           if (!AError.empty()) {
             Info("The service did not stop within 30 seconds, so the console window was not started. Try again in a "
                  "moment.");
             return;
           }
           const char* Data = std::getenv("KELVO_RELAY_DATA");
           // Command is only shown to the user for a manual start; the terminal itself gets Exe
           // and "console" as separate arguments.
           const std::string Command =
               (Data && *Data ? "KELVO_RELAY_DATA=" + std::string(Data) + " " : std::string()) + Exe + " console";
           const std::string Terminal = FindTerminal();
           if (Terminal.empty()) {
             Info("There is no display for a terminal window here. Run this as root in a terminal: " + Q(Command));
             return;
           }
           pid_t Pid = 0;
           const std::string Error = StartInTerminal(Terminal, {Exe, "console"}, &Pid);
           if (!Error.empty()) {
             Info("The terminal window could not be started (" + Q(Error) + "). Run this as root in a terminal: " +
                  Q(Command));
             return;
           }
           FConsoleProcess = Pid;
           // A next probe time of 0 makes the following tick look for the new console relay at
           // once.
           FNextProbe = 0;
           Info("KelvoRelay console was started in a new window on this desktop. It shows a live dashboard; Q or Esc "
                "in it stops the relay.");
         });
}

void TManagerForm::SwitchToService() {
  if (FService.State == ssNotInstalled || FService.State == ssUnknown) {
    Info("The Kelvo Out Relay server service is not installed. Run the setup first (KelvoRelay install); until then "
         "the relay can only run in the console window.");
    return;
  }
  try {
    // QUIT goes to whichever relay answers the socket, here the console one; the switch is
    // completed later by CheckSwitchAndWatch.
    Request("QUIT");
  } catch (const ERelayPipe& E) {
    Info("The console relay did not accept the request: " + Q(E.what()) +
         ". Close its window yourself (press Q in it), then click Start.");
    return;
  }
  // The deadline gives the console relay 15 seconds to exit before the switch is given up.
  FSwitch = swToService;
  FSwitchDeadline = NowMs() + KSwitchWaitMs;
  ShowHeader();
}

void TManagerForm::LoadPorts() {
  try {
    TPortsText P = ReadPorts(FDataDir + "/KelvoRelay.ini");
    FUdpPort->setText(Q(P.Udp));
    FTcpPorts->setText(Q(P.Tcp));
  } catch (const std::exception& E) {
    FPortsInfo->setText("KelvoRelay.ini could not be read: " + Q(E.what()));
  }
}

void TManagerForm::SavePortsAndRestart() {
  // SavePorts returns error text, and an empty string when the file was written.
  const std::string Error =
      SavePorts(FDataDir + "/KelvoRelay.ini", {FUdpPort->text().toStdString(), FTcpPorts->text().toStdString()});
  if (!Error.empty()) {
    FPortsInfo->setText(Q(Error));
    return;
  }
  // Reloading shows the values as they now read back from the file.
  LoadPorts();
  // Only a running service is restarted; a console relay has to be restarted by hand.
  if (FService.State == ssRunning) {
    FPortsInfo->setText("Saved. The service restarts with the new ports.");
    RestartService();
  } else if (FConsoleMode) {
    FPortsInfo->setText("Saved. Close the console relay (Q in its window) and start it again to use the new ports.");
  } else {
    FPortsInfo->setText("Saved. The relay uses the new ports when it starts.");
  }
}

void TManagerForm::CheckPorts() {
  // Compares the typed TCP ports with the sockets that are listening now and shows one line of
  // result per entry.
  const std::vector<std::string> Lines = CheckTcpPorts(ParsePortList(FTcpPorts->text().toStdString()), TcpListeners());
  QString Text;
  for (const std::string& L : Lines) Text += Q(L) + "\n";
  FPortsInfo->setText(Text.trimmed());
}

void TManagerForm::WriteEventLog(const std::string& ALine) {
  const char* Path = std::getenv("KELVO_EVENT_LOG");
  // Writes only when KELVO_EVENT_LOG names a file.
  if (!Path || !*Path) return;
  // The file is opened in append mode for each line and closed at once; a failed write is ignored.
  std::ofstream(Path, std::ios::app) << ALine << "\n";
}

}  // namespace kelvo
