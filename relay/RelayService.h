#pragma once
// The relay as a system service: the foreground service loop and the systemd unit.
#include <string>
#include <vector>

namespace kelvo {

// Runs the relay until SIGTERM or SIGINT; tells systemd when it is ready and when it stops.
int RunService(const std::string& AExePath);
int InstallService(const std::string& AExePath);
int UninstallService();
// "running", "stopped", "not installed", ... for the menu; empty when systemd is not running.
std::string ServiceState();
bool SystemdRunning();
// Why APath (after resolving links) could be replaced by someone other than root: the file or a
// folder above it not owned by root, or writable by group or others. Empty when it is safe.
std::string CheckRootOwnedPath(const std::string& APath);
// Runs systemctl with the arguments; returns its exit code (-1 when it cannot be started).
int RunSystemctl(const std::vector<std::string>& AArgs);

}  // namespace kelvo
