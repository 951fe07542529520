#pragma once
// The terminal side of the relay program: the live dashboard and the start menu.
#include <cstdint>
#include <string>

namespace kelvo {

// Runs a relay in the foreground with the full-screen dashboard until Q, Esc or a stop signal.
// Returns the process exit code.
int RunConsole(std::uint16_t APort, const std::string& AExePath);
// The small menu shown when the program is started on a terminal without a switch.
int RunLauncherMenu(const std::string& AExePath);

}  // namespace kelvo
