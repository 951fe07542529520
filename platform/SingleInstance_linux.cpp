#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/FileLock.h"
#include "platform/UserPaths.h"

// Every holder keeps a shared flock on "<name>.lock". A newcomer learns whether anyone else
// holds it by trying an exclusive lock first. The probe and the change to the shared lock
// happen under a second, short-lived gate lock, because flock does not change a lock's kind
// atomically and two newcomers could otherwise both find the marker free.

namespace kelvo {
namespace {

int OpenLockFile(const std::string& APath) {
  int fd = open(APath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot open the lock file " + APath + ": " + std::strerror(errno));
  return fd;
}

int FlockRetry(int AFd, int AOp) {
  int rc;
  do {
    rc = flock(AFd, AOp);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

class TSingleInstanceLinux final : public ISingleInstance {
 public:
  TSingleInstanceLinux(const std::string& AFolder, const std::string& AName) {
    MakeFolders(AFolder, 0700);
    TFileLock gate(AFolder + "/" + AName + ".gate");
    FFd = OpenLockFile(AFolder + "/" + AName + ".lock");
    if (FlockRetry(FFd, LOCK_EX | LOCK_NB) == 0) {
      FExisted = false;
    } else if (errno == EWOULDBLOCK) {
      FExisted = true;
    } else {
      int err = errno;
      close(FFd);
      throw std::runtime_error(std::string("cannot lock the single-instance marker: ") +
                               std::strerror(err));
    }
    // Other holders only ever hold it shared, so this cannot block for long.
    if (FlockRetry(FFd, LOCK_SH) != 0) {
      int err = errno;
      close(FFd);
      throw std::runtime_error(std::string("cannot lock the single-instance marker: ") +
                               std::strerror(err));
    }
  }
  ~TSingleInstanceLinux() override { close(FFd); }
  bool AlreadyExisted() const override { return FExisted; }

 private:
  int FFd = -1;
  bool FExisted = false;
};

}  // namespace

std::unique_ptr<ISingleInstance> CreateSingleInstance(const std::string& AFolder,
                                                      const std::string& AName) {
  return std::make_unique<TSingleInstanceLinux>(AFolder, AName);
}

bool IsSingleInstanceHeld(const std::string& AFolder, const std::string& AName) {
  int fd = open((AFolder + "/" + AName + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The gate keeps this probe from being mistaken for a holder by a newcomer. It is opened
  // read-only and never created, so a probe by another user leaves no file behind.
  int gate = open((AFolder + "/" + AName + ".gate").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (gate >= 0) FlockRetry(gate, LOCK_EX);
  bool held = FlockRetry(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (gate >= 0) close(gate);
  close(fd);
  return held;
}

}  // namespace kelvo
