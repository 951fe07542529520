#pragma once
// An exclusive advisory lock on a lock file, held for the life of the object.
#include <string>

namespace kelvo {

class TFileLock {
 public:
  // Blocks until the lock on APath (created with AMode when missing) is held.
  // Throws std::runtime_error when the file cannot be opened or locked.
  explicit TFileLock(const std::string& APath, unsigned AMode = 0600);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  int FFd = -1;
};

}  // namespace kelvo
