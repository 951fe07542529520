#pragma once
// Where this user's and this program's files live.
#include <string>

namespace kelvo {

// The user's home folder: $HOME, else the password database entry.
std::string HomeFolder();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string ConfigHome();
// One of the user's named folders (AKey "DOWNLOAD", "VIDEOS", ...): $XDG_<AKey>_DIR when it is
// an absolute path, else the entry in user-dirs.dirs, else ~/AFallback.
std::string XdgUserDir(const std::string& AKey, const std::string& AFallback);
// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
std::string StateHome();
// $XDG_RUNTIME_DIR when it is an absolute path, else a private folder /tmp/kelvo-runtime-<uid>.
std::string RuntimeHome();
// The folder for this program's run-time files (RuntimeHome()/kelvo), created with mode 0700.
// Throws std::runtime_error when it cannot be created or is not a private folder of this user.
std::string KelvoRuntimeFolder();
// Full path of the running program file.
std::string ProgramPath();
// The login name of the user running the process ($USER, else the password database).
std::string UserName();
// The computer's host name.
std::string ComputerName();
// Creates a folder and its parents; the last one gets AMode. Throws std::runtime_error.
void MakeFolders(const std::string& APath, unsigned AMode);

}  // namespace kelvo
