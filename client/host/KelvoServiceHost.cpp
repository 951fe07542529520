/*
 * Writes the systemd unit and tray autostart entry, drives the service manager through
 * IServiceManager, and logs every outcome through a shared TServiceLog that suppresses repeats.
 * Install writes the unit atomically, then runs daemon-reload, enable and start in that order, and
 * stops at the first failure. Uninstall reverses this. Service mode is kept in an ini key
 * alongside the autostart entry, and a running service is recognised by its held marker.
 */
#include "client/host/KelvoServiceHost.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/IniFile.h"
#include "platform/ProgramOwnership.h"
#include "platform/SystemdText.h"
#include "platform/UserPaths.h"
#include "platform/UserWindowProbe.h"

namespace kelvo {
namespace {

constexpr const char* KIniName = "KelvoService.ini";
constexpr const char* KIniSection = "Service";
constexpr const char* KIniKey = "KeepKelvoRunning";

}  // namespace

std::string BuildServiceUnit(const std::string& AProgram) {
  const std::string exe = SystemdUnitWord(AProgram, true);
  // An empty result means the path is not absolute or cannot be written as one unit word; Install
  // refuses then.
  if (exe.empty() || AProgram.empty() || AProgram[0] != '/') return {};
  return std::string("[Unit]\n") +
         "Description=" + KServiceDisplayName + "\n"
         "Documentation=man:systemd.service(5)\n"
         "After=systemd-logind.service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exe + " /service\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         // The restart helper and the user's tray window must outlive a stop of the service.
         "KillMode=process\n"
         "TimeoutStopSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string BuildTrayAutostart(const std::string& AProgram) {
  const std::string exe = DesktopExecWord(AProgram);
  if (exe.empty()) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvo Out\n"
         "Comment=Keeps Kelvo Out ready in the tray\n"
         "Exec=" + exe + " /tray\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

TServiceLog::TServiceLog(const std::string& AFolder, const ITickClock& AClock)
    : FFolder(AFolder), FClock(AClock), FLog(AFolder + "/KelvoService.log", KProgramLogLimit, AClock) {}

void TServiceLog::Write(const std::string& AText) {
  std::lock_guard<std::mutex> lock(FLock);
  const std::uint64_t now = FClock.TickMs();
  // Entries older than the repeat window are pruned on every write, so the map holds only recent
  // texts.
  for (auto it = FRecent.begin(); it != FRecent.end();)
    it = now - it->second >= KServiceLogRepeatMs ? FRecent.erase(it) : std::next(it);
  // The same text within the repeat window is dropped, whatever thread wrote it before.
  if (FRecent.count(AText) != 0) return;
  FRecent[AText] = now;
  try {
    MakeFolders(FFolder, 0755);
  } catch (const std::exception&) {
    // If the folder cannot be made, the message is dropped but still counts as recent.
    return;
  }
  FLog.Write(AText);
}

bool ReadServiceMode(const TServiceRoots& ARoots) {
  try {
    // A missing or unreadable file, or a key that is absent, reads as off.
    return TIniFile(ARoots.Config + "/" + KIniName).ReadInteger(KIniSection, KIniKey, 0) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

TServiceHost::TServiceHost(TServiceRoots ARoots, std::string AProgram, IServiceManager& AManager,
                           TServiceLog& ALog)
    : FRoots(std::move(ARoots)), FProgram(std::move(AProgram)), FManager(AManager), FLog(ALog) {}

std::string TServiceHost::UnitPath() const { return FRoots.Units + "/" + KServiceUnitName; }

int TServiceHost::Install() {
  std::string why;
  // Root ownership is checked before anything is written; otherwise nothing changes.
  if (!IsOwnedByRootOnly(FProgram, &why)) {
    FLog.Write("Install refused: the program file must be owned by root and not writable by others (" + why + ")");
    return 1;
  }
  const std::string unit = BuildServiceUnit(FProgram);
  if (unit.empty()) {
    FLog.Write("CreateService failed: the program path cannot be written into a unit: " + FProgram);
    return 1;
  }
  std::error_code ec;
  const bool existed = std::filesystem::exists(UnitPath(), ec);
  // The log prefix depends on whether a unit file was already there before this install.
  const std::string failed = existed ? "ChangeServiceConfig failed: " : "CreateService failed: ";
  std::string error;
  try {
    MakeFolders(FRoots.Units, 0755);
  } catch (const std::exception& e) {
    FLog.Write(failed + e.what());
    return 1;
  }
  if (!WriteFileAtomic(UnitPath(), unit, 0644, &error)) {
    FLog.Write(failed + error);
    return 1;
  }
  TServiceCommandResult r = FManager.Run({"daemon-reload"});
  // Only a unit created by this call is removed; an existing unit keeps its new text.
  if (!r.Ok && !existed) std::filesystem::remove(UnitPath(), ec);  // a failed install leaves no unit
  // A negative exit code means the manager could not be run at all, which is logged differently
  // from a failed command.
  if (!r.Ok && r.ExitCode < 0) {
    FLog.Write("OpenSCManager failed: " + r.Error);
    return 1;
  }
  // After a reload that ran but failed, r stays failed and is logged below with the create or
  // change prefix.
  if (r.Ok) r = FManager.Run({"enable", KServiceUnitName});
  if (!r.Ok) {
    FLog.Write(failed + r.Error);
    return 1;
  }
  FLog.Write(existed ? "Service updated; account root, automatic start"
                     : "Service installed; account root, automatic start");
  // Returns 1 when the start fails, even though the unit is installed and enabled.
  return Start() ? 0 : 1;
}

bool TServiceHost::Start() {
  // "start" of a running unit succeeds, so an already running service counts as started.
  TServiceCommandResult r = FManager.Run({"start", KServiceUnitName});
  if (r.Ok) {
    FLog.Write("Service start requested");
    return true;
  }
  FLog.Write((r.ExitCode < 0 ? "OpenSCManager for service start failed: " : "StartService failed: ") + r.Error);
  return false;
}

int TServiceHost::Uninstall() {
  std::error_code ec;
  // Nothing is installed, so there is nothing to do and the result is success.
  if (!std::filesystem::exists(UnitPath(), ec)) return 0;  // not installed: nothing to remove
  TServiceCommandResult r = FManager.Run({"stop", KServiceUnitName});
  // A stop that ran but failed, such as for a service not running, does not stop removal.
  if (!r.Ok && r.ExitCode < 0) return 1;  // the service manager cannot be reached
  // The disable result is not checked; removing the file is what counts.
  FManager.Run({"disable", KServiceUnitName});
  // remove returns false with no error when the file is already gone, which counts as success.
  if (!std::filesystem::remove(UnitPath(), ec) && ec) {
    FLog.Write("DeleteService failed: " + ec.message());
    return 1;
  }
  FManager.Run({"daemon-reload"});
  FLog.Write("Service removed");
  return 0;
}

int TServiceHost::SetServiceMode(bool AOn) {
  const std::string autostart = FRoots.Autostart + "/" + KServiceAutostartName;
  try {
    MakeFolders(FRoots.Config, 0755);
    // The ini value is written before the autostart entry changes, so a later failure returns 1
    // with the new value already stored.
    TIniFile(FRoots.Config + "/" + KIniName).WriteInteger(KIniSection, KIniKey, AOn ? 1 : 0);
    std::string error;
    if (AOn) {
      const std::string entry = BuildTrayAutostart(FProgram);
      if (entry.empty()) throw std::runtime_error("the program path cannot be written into " + autostart);
      MakeFolders(FRoots.Autostart, 0755);
      if (!WriteFileAtomic(autostart, entry, 0644, &error)) throw std::runtime_error(error);
    } else {
      std::error_code ec;
      // Removing an entry that does not exist sets no error.
      std::filesystem::remove(autostart, ec);
      if (ec) throw std::runtime_error(autostart + ": " + ec.message());
    }
  } catch (const std::exception& e) {
    FLog.Write(std::string("Could not change service mode: ") + e.what());
    return 1;
  }
  FLog.Write(std::string("Service mode turned ") + (AOn ? "on" : "off"));
  return 0;
}

bool TServiceHost::IsServiceRunning(const TServiceRoots& ARoots) {
  // The service counts as running only while its marker is held.
  return ProbeUserMarker(ARoots.Run, KServiceName, 0) == TMarkerState::msHeld;
}

TServiceState QueryServiceState(const TServiceRoots& ARoots) {
  TServiceState state;
  std::error_code ec;
  // Installed means a regular unit file exists; it does not mean the unit is enabled.
  state.Installed = std::filesystem::is_regular_file(ARoots.Units + "/" + KServiceUnitName, ec);
  state.Running = TServiceHost::IsServiceRunning(ARoots);
  state.ServiceMode = ReadServiceMode(ARoots);
  return state;
}

}  // namespace kelvo
