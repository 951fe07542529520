/*
 * Builds the service page and drives each change of the service through one child process that
 * runs a switch of the program with elevated rights. A click on the box or a button goes to
 * RunSwitch, which starts the process, disables the controls through Refresh and arms a
 * single-shot timer. The process's finished or failed-to-start signal, or the timer, ends in
 * Finish, which re-reads the service state and calls the callback stored for that run. FProcess is
 * the busy marker, so one switch runs at a time, and each callback judges success against the
 * freshly read state.
 */
#include "client/shell/KelvoSettingsFormService.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "client/shell/KelvoTheme.h"
#include "platform/ServiceRoots.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

// Ink colours as 0xRRGGBB, made into QColor by ui::Rgb: grey for neutral text and the waiting
// notice, red for failures and green for successes.
constexpr unsigned KGrey = 0x6B7280, KRed = 0xDC2626, KGreen = 0x15803D;

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// Adds a wrapping label to the layout; plain text format keeps notices that carry paths or error
// details from being read as rich text.
QLabel* Text(QVBoxLayout* ALayout, QWidget* AParent, const QString& AText, unsigned AInk = KGrey) {
  auto* label = new QLabel(AText, AParent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ui::Rgb(AInk));
  label->setPalette(p);
  ALayout->addWidget(label);
  return label;
}

void SetInk(QLabel* ALabel, unsigned AInk) {
  QPalette p = ALabel->palette();
  p.setColor(QPalette::WindowText, ui::Rgb(AInk));
  ALabel->setPalette(p);
}

// Ends the failure notices that have no command to show.
const QString KNoPermission = QStringLiteral("(the system did not give administrator permission)");

}  // namespace

// The state query and program path are set before the controls are built, so the Refresh at the
// end of the constructor already reads them.
TServicePage::TServicePage(QWidget* AParent, TKelvoSettings& ARecord) : QWidget(AParent), FRecord(ARecord) {
  QueryService = [] { return QueryServiceState(ServiceRoots()); };
  Program = ProgramPath();
  auto* v = new QVBoxLayout(this);
  ServiceMode = new QCheckBox(QStringLiteral("Run Kelvo Out as a service (this PC can always be connected to)"), this);
  v->addWidget(ServiceMode);
  Text(v, this,
       QStringLiteral("The Kelvo Support Agent service keeps Kelvo Out running in the background for whoever is "
                      "signed in to this PC, and starts it again when it is closed. A helper can then always "
                      "connect with this PC's ID. Turns on Keep this ID. The system asks for administrator "
                      "permission to change this."))
      ->setContentsMargins(22, 0, 0, 6);
  Text(v, this,
       QStringLiteral("When a helper connects, the person at this PC is asked whether the helper may take control "
                      "(Allow or Deny). To connect without that question, also turn on Unattended access on the "
                      "General tab."));
  Text(v, this,
       QStringLiteral("While nobody is signed in, Kelvo Out does not run: it starts when someone signs in, so the "
                      "sign-in screen itself cannot be used before that."));
  NotInstalled = Text(v, this, QString(), KRed);
  StateText = Text(v, this, QString(), 0x1F2937);
  auto* buttons = new QHBoxLayout;
  Install = new QPushButton(QStringLiteral("Install service"), this);
  Remove = new QPushButton(QStringLiteral("Remove service"), this);
  buttons->addWidget(Install);
  buttons->addWidget(Remove);
  buttons->addStretch();
  v->addLayout(buttons);
  Notice = Text(v, this, QString());
  Notice->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the command can be copied
  Notice->hide();
  v->addStretch();

  // Bounds the wait on the permission prompt: once TimeoutMs passes with the process still
  // running, it is detached, killed and left to delete itself, and the run goes to Finish with no
  // exit code and no error text.
  FTimer = new QTimer(this);
  FTimer->setSingleShot(true);
  connect(FTimer, &QTimer::timeout, this, [this] {
    if (FProcess == nullptr) return;
    // Left to end by itself once killed; the page is free again at once.
    QProcess* process = FProcess;
    // Disconnecting first keeps the killed process's finished signal from reaching the page's
    // handler and running Finish a second time.
    process->disconnect(this);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
    FProcess = nullptr;
    Finish(ClassifyElevatedRun(true, true, -1, {}));
  });
  // Uses clicked, not toggled, so the setChecked calls in Refresh never start a switch.
  connect(ServiceMode, &QCheckBox::clicked, this, [this](bool AOn) { SwitchServiceMode(AOn); });
  // Success needs a done outcome and a state that reads as installed after Finish's Refresh;
  // otherwise the notice gives the by-hand command, the refusal, or a pointer to the service log.
  connect(Install, &QPushButton::clicked, this, [this] {
    RunSwitch("/install", [this](const TElevatedOutcome& AOutcome) {
      if (AOutcome.Kind == TElevatedOutcome::eoDone && FState.Installed) {
        ShowNotice(FState.Running ? QStringLiteral("The Kelvo Support Agent service is installed and running.")
                                  : QStringLiteral("The Kelvo Support Agent service is installed."),
                   true);
        return;
      }
      const QString problem = PermissionProblem(AOutcome, "/install");
      if (!problem.isEmpty())
        ShowNotice(QStringLiteral("The service was not installed. ") + problem, false);
      else if (AOutcome.Kind == TElevatedOutcome::eoDenied)
        ShowNotice(QStringLiteral("The service was not installed ") + KNoPermission + ".", false);
      else
        ShowNotice(QStringLiteral("The service could not be installed; ") +
                       Q(ServiceRoots().Log + "/KelvoService.log") + QStringLiteral(" says why."),
                   false);
    });
  });
  // Success needs a done outcome and the service no longer installed; any other outcome without a
  // command to show is reported as missing permission.
  connect(Remove, &QPushButton::clicked, this, [this] {
    RunSwitch("/uninstall", [this](const TElevatedOutcome& AOutcome) {
      if (AOutcome.Kind == TElevatedOutcome::eoDone && !FState.Installed) {
        ShowNotice(QStringLiteral("The Kelvo Support Agent service is removed."), true);
        return;
      }
      const QString problem = PermissionProblem(AOutcome, "/uninstall");
      ShowNotice(QStringLiteral("The service was not removed") +
                     (problem.isEmpty() ? " " + KNoPermission + "." : QStringLiteral(". ") + problem),
                 false);
    });
  });
  Refresh();
}

// A switch still running is detached and killed so that its signals cannot reach the page being
// destroyed.
TServicePage::~TServicePage() {
  if (FProcess != nullptr) {
    FProcess->disconnect(this);
    FProcess->kill();
  }
}

// Without a query function the state is default-constructed. The record's ServiceInstalled takes
// the running flag, so an installed but stopped service counts as absent there.
void TServicePage::Refresh() {
  FState = QueryService ? QueryService() : TServiceState{};
  FRecord.ServiceInstalled = FState.Running;
  FRecord.ServiceMode = FState.ServiceMode;
  if (!Busy()) ServiceMode->setChecked(FState.ServiceMode);  // while a switch runs it shows the wish
  StateText->setText(QStringLiteral("Kelvo Support Agent: ") +
                     (FState.Running     ? QStringLiteral("installed and running.")
                      : FState.Installed ? QStringLiteral("installed, not running.")
                                         : QStringLiteral("not installed.")));
  NotInstalled->setText(FState.Installed
                            ? QStringLiteral("Needs the Kelvo Support Agent service, which is not running on this PC.")
                            : QStringLiteral("Needs the Kelvo Support Agent service. It is not installed on this "
                                             "PC: Install service sets it up."));
  NotInstalled->setVisible(!FState.Running);
  // Without a running service the box can only be switched off.
  ServiceMode->setEnabled(!Busy() && (FState.Running || FState.ServiceMode));
  // Install is offered whenever the service is not running, even over an installed but stopped
  // one. Example: installed and stopped enables both buttons, and the box only if service mode is
  // already on.
  Install->setEnabled(!Busy() && !FState.Running);
  Remove->setEnabled(!Busy() && FState.Installed);
}

// The box already shows the clicked value; Refresh leaves it while busy and resets it to the real
// flag once Finish runs with FProcess cleared.
void TServicePage::SwitchServiceMode(bool AOn) {
  const std::string sw = AOn ? "/servicemodeon" : "/servicemodeoff";
  RunSwitch(sw, [this, AOn, sw](const TElevatedOutcome& AOutcome) {
    // Success is the switch's success and the flag now reading as wanted.
    if (AOutcome.Kind == TElevatedOutcome::eoDone && FState.ServiceMode == AOn) {
      ShowNotice(AOn ? QStringLiteral("Kelvo Out now runs as a service: it starts by itself for whoever signs in to "
                                      "this PC.")
                     : QStringLiteral("Kelvo Out no longer runs as a service."),
                 true);
      if (OnServiceModeChanged) OnServiceModeChanged(AOn);
      return;
    }
    const QString problem = PermissionProblem(AOutcome, sw);
    ShowNotice(problem.isEmpty() ? QStringLiteral("Service mode was not changed ") + KNoPermission + "."
                                 : QStringLiteral("Service mode was not changed. ") + problem,
               false);
  });
}

// A request while a switch runs is dropped and its callback never runs. ElevatedArgv gives the
// whole command line: element 0 is started and the rest become its arguments.
void TServicePage::RunSwitch(const std::string& ASwitch, std::function<void(const TElevatedOutcome&)> ADone) {
  if (FProcess != nullptr) return;
  const std::vector<std::string> argv = ElevatedArgv(Program, ASwitch);
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << Q(argv[i]);
  FDone = std::move(ADone);
  FProcess = new QProcess(this);
  FProcess->setProgram(Q(argv[0]));
  FProcess->setArguments(args);
  FProcess->setStandardInputFile(QProcess::nullDevice());
  connect(FProcess, &QProcess::finished, this, [this](int ACode, QProcess::ExitStatus AStatus) {
    // Standard error is read before the process is queued for deletion; a crash exit is passed on
    // as code -1.
    const std::string error = QString::fromLocal8Bit(FProcess->readAllStandardError()).toStdString();
    FProcess->deleteLater();
    FProcess = nullptr;
    Finish(ClassifyElevatedRun(true, false, AStatus == QProcess::NormalExit ? ACode : -1, error));
  });
  // Only a failure to start ends the run here; other errors are left to the finished handler. The
  // null check ignores errors that come after the run has already ended.
  connect(FProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError AError) {
    if (AError != QProcess::FailedToStart || FProcess == nullptr) return;
    const std::string error = FProcess->errorString().toStdString();
    FProcess->deleteLater();
    FProcess = nullptr;
    Finish(ClassifyElevatedRun(false, false, -1, error));
  });
  // FProcess is already set, so Refresh sees Busy and turns the controls off; the timer is armed
  // before start().
  ShowNoticeInk(QStringLiteral("Waiting for administrator permission..."), KGrey);
  Refresh();  // disables the controls while the switch runs
  FTimer->start(TimeoutMs);
  FProcess->start();
}

// Refresh runs first so the callback judges against the state after the switch. The callback is
// moved out and cleared before it is called, so one that starts a new switch keeps its own stored
// callback.
void TServicePage::Finish(const TElevatedOutcome& AOutcome) {
  FTimer->stop();
  Refresh();
  auto done = std::move(FDone);
  FDone = nullptr;
  if (done) done(AOutcome);
}

void TServicePage::ShowNotice(const QString& AText, bool AGood) { ShowNoticeInk(AText, AGood ? KGreen : KRed); }

void TServicePage::ShowNoticeInk(const QString& AText, unsigned AInk) {
  Notice->setText(AText);
  SetInk(Notice, AInk);
  Notice->show();
}

// Empty when the outcome says the switch itself ran. Otherwise it gives the reason plus the root
// command for Program and the switch. Example: a timed-out /install gives the no-answer sentence,
// then the terminal instruction and RootCommandText's line.
QString TServicePage::PermissionProblem(const TElevatedOutcome& AOutcome, const std::string& ASwitch) const {
  if (!AOutcome.NeedsCommand()) return {};
  QString why;
  switch (AOutcome.Kind) {
    case TElevatedOutcome::eoTimedOut:
      why = QStringLiteral("No answer came from the permission prompt in time.");
      break;
    case TElevatedOutcome::eoNotRun:
      why = QStringLiteral("The permission prompt (pkexec) could not be started.");
      break;
    default:
      why = QStringLiteral("No permission prompt is available on this desktop") +
            (AOutcome.Detail.empty() ? QString() : QStringLiteral(" (") + Q(AOutcome.Detail) + ")") + ".";
  }
  return why + QStringLiteral(" Run this command in a terminal instead:\n") + Q(RootCommandText(Program, ASwitch));
}

}  // namespace kelvo
