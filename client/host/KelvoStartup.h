#pragma once
// The order in which a start of the program picks its one role, and the GUI's single-instance
// rule. What each role does is supplied by the caller (TStartupHost), so the order can be
// exercised on its own.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "client/host/KelvoCommandLine.h"
#include "platform/SingleInstance.h"

namespace kelvo {

inline constexpr const char* KGuiInstanceName = "KelvoOutGui";
inline constexpr int KWaitPidTimeoutMs = 20000;

enum class TKelvoRole {
  krApplyUpdate,
  krRestartService,
  krInstall,
  krUninstall,
  krServiceModeOn,
  krServiceModeOff,
  krService,
  krAgent,
  krGui
};

// The role the command line asks for (elevation and the single-instance rule aside).
TKelvoRole ChooseRole(const TCommandLine& ACommandLine);
const char* RoleName(TKelvoRole ARole);

struct TGuiOptions {
  bool Tray = false;         // tray icon, window hidden at start, closing hides it
  bool Show = false;         // with Tray: show the window at start all the same
  bool Minimized = false;
  bool ServiceMode = false;  // started by the service
};

struct TStartupHost {
  std::function<int(const std::string& AProgramPath)> ApplyUpdate;
  std::function<void(pid_t APid, int ATimeoutMs)> WaitForProcess;
  std::function<int()> RestartService;
  std::function<int()> Install;
  std::function<int()> Uninstall;
  std::function<int(bool AOn)> SetServiceMode;
  std::function<int()> RunService;
  std::function<int()> RunAgent;
  std::function<bool()> IsElevated;
  std::function<bool()> IsServiceRunning;
  std::function<bool()> AutoElevate;                     // [Admin] AutoElevate
  std::function<bool(bool ATray)> RelaunchElevated;      // true: the elevated copy started
  std::function<std::unique_ptr<ISingleInstance>()> TakeGuiInstance;  // may return null
  std::function<int(const TGuiOptions&)> RunGui;
};

// Runs the start-up order and returns the process's exit code.
int RunKelvo(const TCommandLine& ACommandLine, TStartupHost& AHost);

}  // namespace kelvo
