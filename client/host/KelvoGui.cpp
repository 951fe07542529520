#include "client/host/KelvoGui.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/ChildProcess.h"
#include "client/broker/BrokerHandOver.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoProgramLog.h"
#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoRealSession.h"
#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoUnattendedAccess.h"
#include "client/shell/KelvoSettings.h"
#include "client/shell/Unit2.h"
#include "client/update/KelvoBuiltInSettings.h"
#include "platform/SingleInstance.h"
#include "platform/UserPaths.h"

namespace kelvo {

namespace {

bool DisplayKnown() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// SIGTERM, SIGINT and SIGHUP (the desktop session ending, a service manager, a test) close the
// window for real, as the end of a session does, instead of killing the process mid-write.
class TStopSignals {
 public:
  TStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    FFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~TStopSignals() {
    if (FFd >= 0) ::close(FFd);
  }
  void Watch(QObject* AContext, std::function<void()> AOnStop) {
    if (FFd < 0) return;
    auto* notifier = new QSocketNotifier(FFd, QSocketNotifier::Read, AContext);
    QObject::connect(notifier, &QSocketNotifier::activated, AContext, [this, AOnStop] {
      signalfd_siginfo info;
      while (::read(FFd, &info, sizeof info) == sizeof info) {
      }
      AOnStop();
    });
  }

 private:
  int FFd = -1;
};

}  // namespace

int RunKelvoGui(const TGuiOptions& AOptions, int AArgc, char** AArgv) {
  if (!DisplayKnown()) {
    std::fprintf(stderr, "Kelvo: no display to show the window on (DISPLAY is not set).\n");
    return 1;
  }
  TStopSignals stopSignals;
  QApplication app(AArgc, AArgv);
  app.setApplicationName(QStringLiteral("Kelvo Out"));
  // The window decides when the process ends (tray mode keeps it when the window closes).
  app.setQuitOnLastWindowClosed(false);
  const std::string program = ProgramPath();
  TKelvoConfig config(TConfigPaths::ForProgram(program), BuiltInSettings());
  ui::InitTheme(config);
  MakeFolders(config.UserFolder(), 0700);
  TProgramLog log(ProgramLogPath(config.Paths().UserIni));

  TForm2Options options;
  options.Tray = AOptions.Tray;
  options.Show = AOptions.Show;
  options.Minimized = AOptions.Minimized;
  options.Build = ProgramBuildText(program);
  options.ProgramFolder = std::filesystem::path(program).parent_path().string();
  options.AskRelayHost = [] {
    bool ok = false;
    const QString host = QInputDialog::getText(
        nullptr, QStringLiteral("Kelvo Out server"),
        QStringLiteral("Kelvo Out works through a relay server that introduces the two PCs.\n\nServer address:"),
        QLineEdit::Normal, {}, &ok);
    return ok ? host.toStdString() : std::string();
  };
  // Unattended access needs the password record of [Session] UnattendedPassword; turning it on
  // without one asks for a password.
  WireUnattendedPassword(options, config);

  options.ProgramPath = program;
  options.AskRestart = [](QWidget* AParent) {
    return QMessageBox::question(AParent, QStringLiteral("Kelvo Out"),
                                 QStringLiteral("Kelvo Out connects to the new server after a restart. Restart now?")) ==
           QMessageBox::Yes;
  };
  // Admin support: an administrator window, or the session's desktop broker answering.
  options.IsElevated = [] { return geteuid() == 0; };
  options.BrokerPing = [] { return ProcessBrokerClient().BrokerPing(); };
  options.Restart = [program] {
    std::string error;
    StartDetached({program}, {}, nullptr, &error);
  };

  TRealSessionOptions session;
  session.StoredPassword = [&config] { return StoredUnattendedPassword(config); };
  // In tabbed mode the main window docks the viewer into a tab; otherwise it is a window of its own.
  TForm2* host = nullptr;
  session.CreateViewer = [&config, &host](const std::string& ACaption) -> std::unique_ptr<IViewerSurface> {
    const int scale = config.ReadInteger("Viewer", "Scale", 0);
    auto viewer = std::make_unique<TViewerForm>(QString::fromStdString(ACaption), scale);
    viewer->SetRecordFolder(RecordFolderSetting(config));
    TViewerForm* v = viewer.get();
    if (host && host->HostViewer(v, ACaption, {[v] { v->RequestClose(); }, [v] { v->FocusPicture(); }}))
      return viewer;
    viewer->show();
    return viewer;
  };
  session.Profile = [&config] { return ReadSessionProfile(config); };
  // A branded program names its brand and shows its logo in the consent dialog.
  session.ConsentBrand = [&host] {
    TConsentBrand brand;
    if (!host) return brand;
    if (host->ProductName() != QStringLiteral("Kelvo Out")) brand.Name = host->ProductName();
    brand.LogoPath = host->LogoFile();
    return brand;
  };
  TForm2 form(config, log, CreateNetLink, RealSessionFactory(std::move(session)), RealTickClock(), options);
  host = &form;
  // A setup closes running copies with a quit request before it replaces the program.
  std::unique_ptr<IQuitListener> quit;
  try {
    quit = ListenForQuitRequests(KelvoRuntimeFolder(), "KelvoOutQuit");
    auto* notifier = new QSocketNotifier(quit->Fd(), QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&quit, &form] {
      if (quit->TakeRequest()) form.QuitRequested();
    });
  } catch (const std::exception& e) {
    log.Log(std::string("No quit requests from a setup: ") + e.what());
  }
  form.ShowAtStart();
  stopSignals.Watch(&form, [&form, &log] {
    log.Log("Closed by a stop signal");
    form.ReallyClose();
  });
  const int code = app.exec();
  log.Log("--- Kelvo Out closed ---");
  return code;
}

}  // namespace kelvo
