/*
 * Tells whether a user's marker file is locked without waiting on anything the user controls:
 * ProbeUserMarker opens the file non-blocking and without following links, checks its type and
 * owner, then passes its device and inode to LockTableHolds, which scans /proc/locks instead of
 * trying a lock.
 */
#include "platform/UserWindowProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelvo {
namespace {

// Whether /proc/locks lists a FLOCK lock on the file (device and inode); unknown when the
// table cannot be read.
TMarkerState LockTableHolds(dev_t ADev, ino_t AIno) {
  std::ifstream in("/proc/locks");
  if (!in) return TMarkerState::msUnknown;
  char key[64];
  // Matches the device:inode field of /proc/locks; device 8:1 with inode 5678 gives "08:01:5678".
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(ADev), minor(ADev),
                static_cast<unsigned long long>(AIno));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    bool flock = false;
    while (words >> w) {
      if (w == "FLOCK") flock = true;
      // Only words after FLOCK on the same line count, so other lock kinds on the file are
      // ignored.
      if (flock && w == key) return TMarkerState::msHeld;
    }
  }
  return TMarkerState::msFree;
}

}  // namespace

TMarkerState ProbeUserMarker(const std::string& AFolder, const std::string& AName, uid_t AUid) {
  const std::string path = AFolder + "/" + AName + ".lock";
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  // A missing file means nobody can hold it; a link refused by O_NOFOLLOW, or any other open
  // error, is unknown.
  if (fd < 0) return errno == ENOENT ? TMarkerState::msFree : TMarkerState::msUnknown;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0;
  close(fd);
  if (!ok || !S_ISREG(st.st_mode) || st.st_uid != AUid) return TMarkerState::msUnknown;
  return LockTableHolds(st.st_dev, st.st_ino);
}

std::string UserRuntimeFolder(uid_t AUid, const std::string& AUserRunRoot) {
  const std::string path = AUserRunRoot + "/" + std::to_string(AUid);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != AUid) return {};
  return path;
}

}  // namespace kelvo
