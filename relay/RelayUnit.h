#pragma once
// The systemd unit of the relay service: its text, with the program path quoted and escaped for
// systemd, and the sandbox the relay runs in.
#include <string>

namespace kelvo {

// One word for a systemd unit line: in double quotes, with backslash, double quote and "%"
// escaped, and "$" too when AExec (ExecStart expands variables). Empty when the text holds a
// control character, which no unit line can carry.
std::string SystemdQuote(const std::string& AText, bool AExec);

// The unit that runs "AExePath service" with its data in ADataDir; ACustomDataDir adds the
// variable that names that folder. Empty when a path cannot be written into a unit.
std::string BuildRelayUnit(const std::string& AExePath, const std::string& ADataDir, bool ACustomDataDir);

}  // namespace kelvo
