#pragma once
// What the manager learns from and asks of the system: the relay service's state through
// systemctl, a console relay by its process, and a terminal window for a new console relay.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

enum TServiceState { ssUnknown, ssNotInstalled, ssStopped, ssStarting, ssRunning, ssStopping, ssBusy };

inline constexpr char KRelayUnit[] = "kelvo-relay.service";

// systemctl, by absolute path: KELVO_SYSTEMCTL when set (tests), else /usr/bin/systemctl or
// /bin/systemctl.
std::string SystemctlPath();

struct TServiceInfo {
  TServiceState State = ssUnknown;
  std::string Word;   // "running", "stopped", "starting...", ... for the header
  std::string Error;  // why the state is unknown
};
TServiceInfo ReadServiceState();

// Runs "systemctl start|stop|restart kelvo-relay.service" and waits up to ATimeoutMs; the
// error text, empty on success.
std::string ServiceControl(const std::string& AVerb, int ATimeoutMs);

// The program the service runs (from the unit's ExecStart), empty when unknown.
std::string ServiceProgram();

// Processes of the relay program running as a console dashboard ("KelvoRelay console").
std::vector<pid_t> ConsoleRelayProcesses();

// A terminal emulator to start a console relay in, when a display is there; empty otherwise.
std::string FindTerminal();
// Starts AArgv in a new terminal window; the error text, empty on success.
std::string StartInTerminal(const std::string& ATerminal, const std::vector<std::string>& AArgv, pid_t* APid);

}  // namespace kelvo
