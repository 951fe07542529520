#pragma once
// "Start with the desktop": an XDG autostart entry $XDG_CONFIG_HOME/autostart/KelvoOut.desktop
// that runs the program with /tray. The Exec line is quoted by the Desktop Entry rules, so a
// program path with blanks, quotes, "$" or "%" comes back as the same argument list.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {

class EKelvoAutostart : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path AutostartPath();
// The Exec value for an argument list (quoting and the file's own escapes applied).
std::string DesktopExecLine(const std::vector<std::string>& AArgv);
// The argument list of an Exec value as a launcher reads it; empty for a malformed value.
std::vector<std::string> ParseDesktopExec(const std::string& AValue);

// Writes the entry atomically (folder created). Throws EKelvoAutostart.
void WriteAutostart(const std::string& AProgram);
// Removes the entry (nothing to do when it is missing). Throws EKelvoAutostart.
void RemoveAutostart();
bool AutostartEnabled();
// The argument list of the installed entry (empty when there is none).
std::vector<std::string> AutostartCommand();

}  // namespace kelvo
