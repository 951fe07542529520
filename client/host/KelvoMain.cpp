// The program's entry: one program file, one role per process, chosen from the command line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/broker/BrokerHandOver.h"
#include "client/broker/DesktopBrokerRun.h"
#include "client/host/KelvoGui.h"
#include "client/host/KelvoServiceHostRun.h"
#include "client/host/KelvoStartup.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoSettings.h"
#include "client/update/KelvoBuiltInSettings.h"
#include "platform/Elevation.h"
#include "platform/ProcessWait.h"
#include "platform/ServiceRoots.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

int NotAvailable(const char* AWhat) {
  std::fprintf(stderr, "Kelvo: %s is not available in this build yet.\n", AWhat);
  return 1;
}

std::unique_ptr<ISingleInstance> TakeGuiInstance() {
  try {
    return CreateSingleInstance(KelvoRuntimeFolder(), KGuiInstanceName);
  } catch (const std::exception& e) {
    // Without the marker the rule cannot be kept; the GUI starts all the same.
    std::fprintf(stderr, "Kelvo: %s\n", e.what());
    return nullptr;
  }
}

}  // namespace

int KelvoMain(int argc, char** argv) {
  const TCommandLine commandLine = TCommandLine::FromMain(argc, argv);
  const std::string program = ProgramPath();

  TStartupHost host;
  host.ApplyUpdate = [](const std::string&) { return NotAvailable("applying an update (/applyupdate)"); };
  host.WaitForProcess = [](pid_t APid, int ATimeoutMs) { WaitForProcessEnd(APid, ATimeoutMs); };
  host.RestartService = [] { return NotAvailable("the service restart helper (restartservice)"); };
  const TServiceRoots roots = ServiceRoots();
  TServiceLog serviceLog(roots.Log);
  std::unique_ptr<IServiceManager> systemctl = CreateSystemctl(roots.Systemctl);
  TServiceHost serviceHost(roots, program, *systemctl, serviceLog);
  host.Install = [&serviceHost] { return serviceHost.Install(); };
  host.Uninstall = [&serviceHost] { return serviceHost.Uninstall(); };
  host.SetServiceMode = [&serviceHost](bool AOn) { return serviceHost.SetServiceMode(AOn); };
  host.RunService = [&] { return RunServiceHost(roots, program, {program, "/agent"}, serviceLog); };
  host.RunAgent = [&] {
    return RunDesktopBroker(roots.Run, program, [&serviceLog](const std::string& AText) { serviceLog.Write(AText); });
  };
  host.IsElevated = [] { return geteuid() == 0; };
  host.IsServiceRunning = [&roots] { return TServiceHost::IsServiceRunning(roots); };
  host.AutoElevate = [&program] {
    TKelvoConfig config(TConfigPaths::ForProgram(program), BuiltInSettings());
    return AutoElevateSetting(config);
  };
  // The same program as administrator through the desktop's permission prompt; a declined or
  // unanswered prompt lets start-up go on unelevated.
  host.RelaunchElevated = [&program](bool ATray) {
    std::vector<std::string> params{"/noadmin"};
    if (ATray) params.push_back("/tray");
    std::string error;
    if (RelaunchElevatedAndWait(ElevatedRelaunchArgv(program, params, ElevatedWindowEnvironment()),
                                KElevationPromptMs, error))
      return true;
    std::fprintf(stderr, "Kelvo: not restarted as administrator (%s).\n", error.c_str());
    return false;
  };
  host.TakeGuiInstance = TakeGuiInstance;
  host.RunGui = [argc, argv](const TGuiOptions& AOptions) {
    // Login and lock screens of the seat are reached through the session's desktop broker.
    InstallBrokerHandOver();
    return RunKelvoGui(AOptions, argc, argv);
  };
  return RunKelvo(commandLine, host);
}

}  // namespace kelvo

int main(int argc, char** argv) { return kelvo::KelvoMain(argc, argv); }
