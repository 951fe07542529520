#include "base/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/PathLock.h"
#include "base/TimeText.h"

namespace kelvo {
namespace {

// Opens the log for appending and takes the lock that other processes writing the same log
// respect. Returns the descriptor of the file that is currently named APath, or -1.
int OpenLocked(const std::filesystem::path& APath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    struct stat held {}, named {};
    if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(APath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    // Another writer rolled the log over while we waited: open the new one.
    ::close(fd);
  }
  return -1;
}

bool WriteAll(int AFd, const std::string& AData) {
  const char* p = AData.data();
  std::size_t left = AData.size();
  while (left > 0) {
    const ssize_t n = ::write(AFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TLogFile::TLogFile(std::filesystem::path APath, std::uint64_t AMaxBytes, const ITickClock& AClock)
    : FPath(std::move(APath)), FMaxBytes(AMaxBytes), FClock(AClock), FLock(PathMutex(FPath)) {}

std::filesystem::path TLogFile::PreviousPath() const {
  auto p = FPath;
  p += ".1";
  return p;
}

std::string TLogFile::StampLine(std::string_view AText) const {
  std::string line = LocalTimeText(FClock.UnixMs());
  line += "  ";
  line += AText;
  for (std::size_t i = line.size() - AText.size(); i < line.size(); ++i)
    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
  return line;
}

bool TLogFile::Write(std::string_view AText) { return AppendLine(StampLine(AText)); }

bool TLogFile::AppendLine(std::string_view ALine) {
  std::string data(ALine);
  data += "\r\n";
  std::lock_guard<std::mutex> g(*FLock);
  int fd = OpenLocked(FPath);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > FMaxBytes) {
    // rename replaces the previous generation in one step.
    const bool moved = ::rename(FPath.c_str(), PreviousPath().c_str()) == 0;
    ::close(fd);
    if (!moved) return false;
    fd = OpenLocked(FPath);
    if (fd < 0) return false;
  }
  const bool ok = WriteAll(fd, data);
  ::close(fd);  // releases the lock
  return ok;
}

}  // namespace kelvo
