/*
 * Holds an exclusive flock on a lock file from construction until destruction. The constructor
 * opens the file, creating it when missing and refusing a symbolic link, then blocks until the
 * lock is granted. Closing the descriptor in the destructor lets the next waiter in.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvo {

TFileLock::TFileLock(const std::string& APath, unsigned AMode) {
  FFd = open(APath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, AMode);
  if (FFd < 0)
    throw std::runtime_error("cannot open the lock file " + APath + ": " + std::strerror(errno));
  int rc;
  // flock can be interrupted by a signal while it waits, so the call is repeated.
  do {
    rc = flock(FFd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // A constructor that throws never runs its destructor, so the descriptor is closed here before
  // throwing.
  if (rc != 0) {
    int err = errno;
    close(FFd);
    FFd = -1;
    throw std::runtime_error("cannot lock " + APath + ": " + std::strerror(err));
  }
}

TFileLock::~TFileLock() {
  if (FFd >= 0) close(FFd);  // closing the last descriptor releases the lock
}

}  // namespace kelvo
