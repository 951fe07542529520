#pragma once
// Kelvo as a system service: the switches that install, remove and configure it, the service
// log, and the service itself (see KelvoServiceHostLoop.h for its loop).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/LogFile.h"
#include "base/TickClock.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceRoots.h"

namespace kelvo {

inline constexpr const char* KServiceName = "KelvoService";
inline constexpr const char* KServiceUnitName = "kelvo.service";
inline constexpr const char* KServiceDisplayName = "Kelvo Support Agent";
inline constexpr const char* KServiceDescription =
    "Provides local secure-desktop capture and input for an already active Kelvo support session, "
    "after consent. It does not create a Kelvo ID or connect to the relay.";
inline constexpr const char* KServiceAutostartName = "kelvo-tray.desktop";
inline constexpr std::uint64_t KServiceLogRepeatMs = 60000;

// The unit that runs "AProgram /service"; empty when the path cannot be written into a unit.
std::string BuildServiceUnit(const std::string& AProgram);
// The system-wide autostart entry that starts "AProgram /tray" at sign-in; empty likewise.
std::string BuildTrayAutostart(const std::string& AProgram);

// KelvoService.log: rolls over like the program log, and a line identical to one written
// less than a minute ago is dropped. Thread-safe; failures to write are ignored.
class TServiceLog {
 public:
  TServiceLog(const std::string& AFolder, const ITickClock& AClock = RealTickClock());
  void Write(const std::string& AText);
  const std::filesystem::path& Path() const { return FLog.Path(); }

 private:
  std::string FFolder;
  const ITickClock& FClock;
  TLogFile FLog;
  std::mutex FLock;
  std::map<std::string, std::uint64_t> FRecent;  // text -> tick it was last written
};

// The service-mode flag: [Service] KeepKelvoRunning in KelvoService.ini. Missing or unreadable
// means off.
bool ReadServiceMode(const TServiceRoots& ARoots);

// What the settings window shows of the service: its unit is installed, a service process
// runs (holds its lock), service mode is on. Reads only; works without rights.
struct TServiceState {
  bool Installed = false;
  bool Running = false;
  bool ServiceMode = false;
};
TServiceState QueryServiceState(const TServiceRoots& ARoots);

// The service switches. Each logs its outcome and returns the exit code (0 success, 1 failure).
class TServiceHost {
 public:
  TServiceHost(TServiceRoots ARoots, std::string AProgram, IServiceManager& AManager, TServiceLog& ALog);
  int Install();
  int Uninstall();
  int SetServiceMode(bool AOn);
  // True while a service process holds its lock (whether or not a service manager runs it).
  static bool IsServiceRunning(const TServiceRoots& ARoots);

 private:
  bool Start();
  std::string UnitPath() const;

  TServiceRoots FRoots;
  std::string FProgram;
  IServiceManager& FManager;
  TServiceLog& FLog;
};

}  // namespace kelvo
