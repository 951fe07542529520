/*
 * Checks the process behind a local socket through /proc. CheckPeerProgram compares the device and
 * inode of /proc/<pid>/exe with those of the expected program, then reads TracerPid from status,
 * then scans environ for loader variables. It stops at the first check that fails. A read failure
 * at any step gives its own message carrying errno.
 */
#include "platform/PeerIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>


namespace kelvo {
namespace {

std::string Proc(pid_t APid, const char* AName) { return "/proc/" + std::to_string(APid) + "/" + AName; }

std::string PidText(pid_t APid) { return "Client PID " + std::to_string(APid); }

}  // namespace

bool FileIdentity(const std::string& APath, TFileIdentity& AIdentity) {
  struct stat st{};
  // stat follows the /proc exe link to the running file itself, so after the path is replaced the
  // peer still shows the old file's inode.
  if (::stat(APath.c_str(), &st) != 0) return false;
  AIdentity = {st.st_dev, st.st_ino};
  return true;
}

pid_t TracerOf(pid_t APid) {
  std::ifstream in(Proc(APid, "status"));
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("TracerPid:", 0) == 0) {
      try {
        // The offset 10 skips "TracerPid:", and stol skips the tab after it, so "TracerPid:\t0"
        // gives 0.
        return static_cast<pid_t>(std::stol(line.substr(10)));
      } catch (const std::exception&) {
        return -1;
      }
    }
  // A status file with no TracerPid line reads as unknown, never as untraced.
  return -1;
}

bool LoaderVariableOf(pid_t APid, std::string& AName) {
  AName.clear();
  std::ifstream in(Proc(APid, "environ"), std::ios::binary);
  if (!in) return false;
  std::string entry;
  // environ entries end in NUL, so each getline yields one NAME=value. The "=" is cut from the
  // reported name.
  while (std::getline(in, entry, '\0'))
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="})
      if (std::string_view(entry).substr(0, name.size()) == name) {
        AName = std::string(name.substr(0, name.size() - 1));
        return true;
      }
  // Reaching the end sets only eof and fail, so only a real read error (badbit) reports failure.
  return !in.bad();
}

std::string CheckPeerProgram(pid_t APid, const std::string& AProgram) {
  const std::string exe = Proc(APid, "exe");
  TFileIdentity peer;
  if (!FileIdentity(exe, peer))
    return "Could not read image path for client PID " + std::to_string(APid) + " (error " + std::to_string(errno) + ")";
  TFileIdentity ours;
  // A program path that cannot be stat'ed counts as a mismatch too.
  if (!FileIdentity(AProgram, ours) || !(peer == ours)) {
    char path[4096];
    // readlink writes no NUL, so n gives the length. The path only feeds the message, with "?"
    // when it cannot be read.
    const ssize_t n = ::readlink(exe.c_str(), path, sizeof(path) - 1);
    const std::string shown = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "?";
    return PidText(APid) + " path \"" + shown + "\" differs from broker path \"" + AProgram + "\"";
  }
  const pid_t tracer = TracerOf(APid);
  if (tracer < 0)
    return "Could not query client PID " + std::to_string(APid) + " (error " + std::to_string(errno) + ")";
  if (tracer > 0) return PidText(APid) + " is traced by PID " + std::to_string(tracer);
  std::string variable;
  if (!LoaderVariableOf(APid, variable))
    return "Could not query client PID " + std::to_string(APid) + " (error " + std::to_string(errno) + ")";
  if (!variable.empty()) return PidText(APid) + " has " + variable + " in its environment";
  return {};
}

}  // namespace kelvo
