/*
 * Writes files so that readers see either the old or the new contents, never a partial one, and
 * reads a whole regular file up to a size cap. WriteFileAtomic writes a sibling ".tmp" file,
 * forces it to disk, renames it over the target and then flushes the folder so the rename itself
 * survives a crash. Every failure before the rename removes the temporary file and throws.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvo {
namespace {

// The message has the form "<what> <path>: <system error text>", for example "cannot write
// /d/f.tmp: ...".
[[noreturn]] void Fail(const std::string& AWhat, const std::string& APath, int AErr) {
  throw std::runtime_error(AWhat + " " + APath + ": " + std::strerror(AErr));
}

// "a/b" gives "a", "/b" gives "/", and "b" gives ".", the current folder.
std::string FolderOf(const std::string& APath) {
  auto slash = APath.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return APath.substr(0, slash);
}

}  // namespace

void WriteFileAtomic(const std::string& APath, std::string_view AData, unsigned AMode) {
  const std::string tmp = APath + ".tmp";
  unlink(tmp.c_str());  // a left-over from a crash, possibly with another mode
  // O_EXCL makes creation fail if something recreated the temporary file after the unlink above,
  // and O_NOFOLLOW refuses a symbolic link placed at that name.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, AMode);
  if (fd < 0) Fail("cannot create", tmp, errno);
  // Closes and removes the temporary file before throwing, so a failed write leaves only the
  // untouched target behind.
  auto failWith = [&](const char* AWhat, int AErr) {
    close(fd);
    unlink(tmp.c_str());
    Fail(AWhat, tmp, AErr);
  };
  if (fchmod(fd, AMode) != 0) failWith("cannot set the mode of", errno);  // umask may have cut it
  const char* p = AData.data();
  std::size_t left = AData.size();
  // write may move fewer bytes than asked, so this loops until all are written. Calls interrupted
  // by a signal are retried.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWith("cannot write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) failWith("cannot flush", errno);
  // close can report a write error that was held back, so its failure also removes the temporary
  // file.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    Fail("cannot close", tmp, err);
  }
  // rename replaces the target in one step, so readers see either the old file or the new one.
  if (rename(tmp.c_str(), APath.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    Fail("cannot replace", APath, err);
  }
  // Flushing the folder makes the new name itself durable. Errors here are not reported, because
  // the file is already in place.
  int dir = open(FolderOf(APath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

// Only regular files are read, so a folder, FIFO or device fails. The size is checked both before
// and during reading, because the file may grow in the meantime. On any failure AOut is left
// empty.
bool ReadWholeFile(const std::string& APath, std::string& AOut, std::size_t AMaxBytes) {
  AOut.clear();
  int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > AMaxBytes) {
    close(fd);
    return false;
  }
  char buf[65536];
  bool ok = true;
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // Stops as soon as the bytes read would pass AMaxBytes. A file that grew after fstat therefore
    // fails instead of being truncated.
    if (AOut.size() + static_cast<std::size_t>(n) > AMaxBytes) {
      ok = false;
      break;
    }
    AOut.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!ok) AOut.clear();
  return ok;
}

}  // namespace kelvo
