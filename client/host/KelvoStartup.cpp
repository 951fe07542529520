#include "client/host/KelvoStartup.h"

namespace kelvo {

TKelvoRole ChooseRole(const TCommandLine& ACommandLine) {
  if (ACommandLine.ApplyUpdatePath()) return TKelvoRole::krApplyUpdate;
  if (ACommandLine.HasSwitch("restartservice")) return TKelvoRole::krRestartService;
  if (ACommandLine.HasSwitch("install")) return TKelvoRole::krInstall;
  if (ACommandLine.HasSwitch("uninstall")) return TKelvoRole::krUninstall;
  if (ACommandLine.HasSwitch("servicemodeon")) return TKelvoRole::krServiceModeOn;
  if (ACommandLine.HasSwitch("servicemodeoff")) return TKelvoRole::krServiceModeOff;
  if (ACommandLine.HasSwitch("service")) return TKelvoRole::krService;
  if (ACommandLine.HasSwitch("agent")) return TKelvoRole::krAgent;
  return TKelvoRole::krGui;
}

const char* RoleName(TKelvoRole ARole) {
  switch (ARole) {
    case TKelvoRole::krApplyUpdate: return "applyupdate";
    case TKelvoRole::krRestartService: return "restartservice";
    case TKelvoRole::krInstall: return "install";
    case TKelvoRole::krUninstall: return "uninstall";
    case TKelvoRole::krServiceModeOn: return "servicemodeon";
    case TKelvoRole::krServiceModeOff: return "servicemodeoff";
    case TKelvoRole::krService: return "service";
    case TKelvoRole::krAgent: return "agent";
    case TKelvoRole::krGui: return "gui";
  }
  return "gui";
}

int RunKelvo(const TCommandLine& ACommandLine, TStartupHost& AHost) {
  // 1. A new program file is put in place before anything else looks at the command line.
  if (auto path = ACommandLine.ApplyUpdatePath()) return AHost.ApplyUpdate(*path);

  // 2. A restarted copy lets the old one end first (and release the program file and the
  //    single-instance marker). Whatever the outcome, start-up goes on.
  if (pid_t pid = ACommandLine.WaitPid(); pid != 0) AHost.WaitForProcess(pid, KWaitPidTimeoutMs);

  // 3.-5. Helper, service and broker roles end the process when they are done.
  switch (ChooseRole(ACommandLine)) {
    case TKelvoRole::krApplyUpdate: break;  // handled above
    case TKelvoRole::krRestartService: return AHost.RestartService();
    case TKelvoRole::krInstall: return AHost.Install();
    case TKelvoRole::krUninstall: return AHost.Uninstall();
    case TKelvoRole::krServiceModeOn: return AHost.SetServiceMode(true);
    case TKelvoRole::krServiceModeOff: return AHost.SetServiceMode(false);
    case TKelvoRole::krService: return AHost.RunService();
    case TKelvoRole::krAgent: return AHost.RunAgent();
    case TKelvoRole::krGui: break;
  }

  TGuiOptions gui;
  gui.Tray = ACommandLine.HasSwitch("tray");
  gui.Show = ACommandLine.HasSwitch("show");
  gui.Minimized = ACommandLine.HasSwitch("min");
  gui.ServiceMode = ACommandLine.HasSwitch("servicemode");

  // 6. Automatic elevation; a declined or failed relaunch is not reported.
  if (!ACommandLine.HasSwitch("noadmin") && !AHost.IsElevated() && !AHost.IsServiceRunning() &&
      AHost.AutoElevate() && AHost.RelaunchElevated(gui.Tray))
    return 0;

  // 7. At most one tray or service-launched GUI per session; a plain start always goes on.
  std::unique_ptr<ISingleInstance> instance = AHost.TakeGuiInstance();
  if (instance && instance->AlreadyExisted() && (gui.ServiceMode || gui.Tray)) return 0;

  // 8. The GUI keeps the marker while it runs.
  return AHost.RunGui(gui);
}

}  // namespace kelvo
