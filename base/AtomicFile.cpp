#include "base/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo {
namespace {

void SyncFolder(const std::filesystem::path& AFile) {
  auto dir = AFile.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // some file systems refuse this; the rename has happened either way
  ::close(fd);
}

}  // namespace

TAtomicFile::TAtomicFile(std::filesystem::path ATarget, mode_t AMode) : FTarget(std::move(ATarget)) {
  FTemp = FTarget;
  FTemp += ".tmp";
  // Lock the temporary file itself; when the previous holder renamed it away meanwhile, the
  // descriptor we waited on is no longer the temporary file, so open it again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(FTemp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, AMode);
    if (fd < 0) {
      Fail("open");
      return;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    struct stat held {}, named {};
    if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(FTemp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      FFd = fd;
      break;
    }
    ::close(fd);
  }
  if (FFd < 0) {
    if (FError.empty()) FError = "Could not write " + FTarget.string() + ": the temporary file keeps changing";
    return;
  }
  // A temporary file left by a writer that died is reused from its start.
  if (::ftruncate(FFd, 0) != 0 || ::fchmod(FFd, AMode) != 0) Fail("prepare");
}

TAtomicFile::~TAtomicFile() { Discard(); }

void TAtomicFile::Fail(const char* AWhat) {
  if (FError.empty())
    FError = "Could not write " + FTarget.string() + " (" + AWhat + "): " + std::strerror(errno);
}

void TAtomicFile::Discard() {
  if (FFd < 0) return;
  ::unlink(FTemp.c_str());
  ::close(FFd);
  FFd = -1;
}

bool TAtomicFile::Write(TByteView AData) {
  if (FFd < 0 || !FError.empty()) return false;
  const std::uint8_t* p = AData.data();
  std::size_t left = AData.size();
  while (left > 0) {
    const ssize_t n = ::write(FFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write");
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TAtomicFile::Write(std::string_view AText) {
  return Write(TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()));
}

bool TAtomicFile::Commit() {
  if (FFd < 0 || !FError.empty()) {
    Discard();
    return false;
  }
  if (::fsync(FFd) != 0) {
    Fail("fsync");
    Discard();
    return false;
  }
  // Rename while the lock is still held, so the next writer sees a fresh temporary file.
  if (::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
    Fail("rename");
    Discard();
    return false;
  }
  ::close(FFd);
  FFd = -1;
  SyncFolder(FTarget);
  return true;
}

bool WriteFileAtomic(const std::filesystem::path& APath, TByteView AData, mode_t AMode, std::string* AError) {
  TAtomicFile f(APath, AMode);
  const bool ok = f.Write(AData) && f.Commit();
  if (!ok && AError) *AError = f.Error();
  return ok;
}

bool WriteFileAtomic(const std::filesystem::path& APath, std::string_view AText, mode_t AMode, std::string* AError) {
  return WriteFileAtomic(APath, TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()), AMode,
                         AError);
}

}  // namespace kelvo
