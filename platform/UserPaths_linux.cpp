/*
 * Finds the user's home, XDG and named folders, program path, login and host names on Linux, each
 * stepping from an absolute environment value to the password database or a fixed path under home.
 * EnvAbsolute filters every environment value, PasswdField reads the user's own password entry,
 * and Fail turns an errno into std::runtime_error. KelvoRuntimeFolder combines RuntimeHome with
 * MakeFolders and then checks ownership and write bits, because mkdir keeps a folder that already
 * exists as it is.
 */
#include "platform/UserPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Unset, empty and relative values all come back empty, so callers need one emptiness test to fall
// back.
std::string EnvAbsolute(const char* AName) {
  const char* v = std::getenv(AName);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

std::string PasswdField(bool AHome) {
  // getpwuid_r stores the entry's strings in this buffer and pw only points into it, so the field
  // is turned into a std::string before buf is freed. An error or a missing entry gives an empty
  // string.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return {};
  return AHome ? (pw.pw_dir ? pw.pw_dir : "") : (pw.pw_name ? pw.pw_name : "");
}

[[noreturn]] void Fail(const std::string& AWhat, const std::string& APath, int AErr) {
  throw std::runtime_error(AWhat + " " + APath + ": " + std::strerror(AErr));
}

}  // namespace

std::string HomeFolder() {
  std::string home = EnvAbsolute("HOME");
  if (home.empty()) home = PasswdField(true);
  if (home.empty()) home = "/";
  return home;
}

std::string ConfigHome() {
  std::string v = EnvAbsolute("XDG_CONFIG_HOME");
  return v.empty() ? HomeFolder() + "/.config" : v;
}

std::string XdgUserDir(const std::string& AKey, const std::string& AFallback) {
  const std::string name = "XDG_" + AKey + "_DIR";
  std::string dir = EnvAbsolute(name.c_str());
  if (!dir.empty()) return dir;
  // user-dirs.dirs lines read NAME="$HOME/..." or NAME="/absolute".
  std::ifstream in(ConfigHome() + "/user-dirs.dirs");
  std::string line;
  const std::string key = name + "=";
  // A missing file makes getline fail at once and leads to the fallback. Example:
  // XDG_DOWNLOAD_DIR="$HOME/Downloads" loses its quotes, and $HOME is replaced with the home
  // folder, giving /home/u/Downloads. The first matching line that ends up absolute wins.
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = HomeFolder() + v.substr(5);
    if (!v.empty() && v.front() == '/') return v;
  }
  return HomeFolder() + "/" + AFallback;
}

std::string StateHome() {
  std::string v = EnvAbsolute("XDG_STATE_HOME");
  return v.empty() ? HomeFolder() + "/.local/state" : v;
}

std::string RuntimeHome() {
  std::string v = EnvAbsolute("XDG_RUNTIME_DIR");
  if (!v.empty()) return v;
  return "/tmp/kelvo-runtime-" + std::to_string(getuid());
}

void MakeFolders(const std::string& APath, unsigned AMode) {
  if (APath.empty()) return;
  // The search starts at 1 to skip a leading '/', so "/a/b" makes "/a" (0755) and then "/a/b"
  // (AMode). EEXIST is accepted, so folders that already exist keep their own mode.
  std::string::size_type pos = 1;
  while (true) {
    pos = APath.find('/', pos);
    std::string part = APath.substr(0, pos);
    bool last = pos == std::string::npos;
    if (!part.empty() && mkdir(part.c_str(), last ? AMode : 0755) != 0 && errno != EEXIST)
      Fail("cannot create the folder", part, errno);
    if (last) break;
    ++pos;
  }
  // EEXIST is also reported for an existing plain file, so this confirms that a folder is really
  // there.
  struct stat st{};
  if (stat(APath.c_str(), &st) != 0) Fail("cannot open the folder", APath, errno);
  if (!S_ISDIR(st.st_mode)) Fail("not a folder:", APath, ENOTDIR);
}

namespace {

// Only a folder of our own that nobody else can write to may hold our lock files.
void CheckPrivateFolder(const std::string& AFolder, mode_t AForbidden) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder fails the directory
  // test.
  if (lstat(AFolder.c_str(), &st) != 0) Fail("cannot open the folder", AFolder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & AForbidden) != 0)
    throw std::runtime_error("the run-time folder " + AFolder +
                             " is not a private folder of this user");
}

}  // namespace

std::string KelvoRuntimeFolder() {
  std::string home = RuntimeHome();
  if (EnvAbsolute("XDG_RUNTIME_DIR").empty()) {
    // The stand-in under /tmp has a name anyone can guess, so it must be ours alone.
    if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot create the folder", home, errno);
    CheckPrivateFolder(home, 022);
  }
  std::string folder = home + "/kelvo";
  MakeFolders(folder, 0700);
  // MakeFolders keeps an existing folder's owner and mode, so they are checked here; 022 rejects
  // group or other write.
  CheckPrivateFolder(folder, 022);
  return folder;
}

std::string ProgramPath() {
  std::vector<char> buf(4096);
  // readlink adds no terminating zero, so the returned length bounds the string.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string ComputerName() {
  char buf[256] = {};
  // The zeroed buffer and the length one short of it keep a terminating zero even when the name is
  // cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string UserName() {
  const char* v = std::getenv("USER");
  if (v != nullptr && v[0] != '\0') return v;
  return PasswdField(false);
}

}  // namespace kelvo
