#pragma once
// Quoting for the text files the service manager and the desktop read.
#include <string>

namespace kelvo {

// One word of a systemd unit line: in double quotes with backslash, double quote and "%"
// escaped, and "$" too when AExec (command lines expand variables). Empty when the text holds
// a control character, which no unit line can carry.
std::string SystemdUnitWord(const std::string& AText, bool AExec);

// One argument of a desktop entry's Exec key, in double quotes with the reserved characters
// escaped. Empty when the text holds a control character.
std::string DesktopExecWord(const std::string& AText);

}  // namespace kelvo
