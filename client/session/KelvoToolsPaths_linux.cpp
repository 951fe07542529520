// Where the session tools put received files and the session history on Linux.
#include <fstream>
#include <string>

#include "client/session/KelvoTools.h"
#include "platform/UserPaths.h"

namespace kelvo {

namespace {

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs ("$HOME/..." or an absolute path).
std::string UserDirsDownload() {
  std::ifstream in(ConfigHome() + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = HomeFolder() + v.substr(5);
    if (!v.empty() && v.front() == '/') return v;
  }
  return {};
}

}  // namespace

std::string XdgDownloadFolder() {
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && env[0] == '/') return env;
  std::string dir = UserDirsDownload();
  return dir.empty() ? HomeFolder() + "/Downloads" : dir;
}

std::string DefaultHistoryFile() { return ConfigHome() + "/kelvo/Sessions.csv"; }

}  // namespace kelvo
