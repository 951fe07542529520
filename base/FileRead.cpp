/*
 * Reads a whole regular file into a byte vector or a string through one template, refusing files
 * above a size limit. The buffer is sized from fstat and grows in steps of 64 KiB when the file
 * grows during the read. On any failure the output is left empty, and the error names the path.
 */
#include "base/FileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvo {
namespace {

template <typename TBuffer>
bool ReadWhole(const std::filesystem::path& APath, TBuffer& AOut, std::uint64_t AMaxBytes, std::string* AError) {
  AOut.clear();
  auto fail = [&](const std::string& AWhy) {
    AOut.clear();
    if (AError) *AError = "Could not read " + APath.string() + ": " + AWhy;
    return false;
  };
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  // Other kinds of file, such as pipes or devices, are refused because their reported size does
  // not bound what a read returns.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > AMaxBytes) {
    ::close(fd);
    return fail("larger than " + std::to_string(AMaxBytes) + " bytes");
  }
  AOut.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may grow while it is read; read on until the end, within the limit.
  for (;;) {
    if (got == AOut.size()) {
      // The buffer is at the limit, so one probe byte tells whether more follows. With a limit of
      // 100 and a file grown to 101 bytes, the probe reads one byte and the read fails.
      if (AOut.size() >= AMaxBytes) {
        char probe;
        const ssize_t n = ::read(fd, &probe, 1);
        ::close(fd);
        if (n > 0) return fail("larger than " + std::to_string(AMaxBytes) + " bytes");
        return true;
      }
      AOut.resize(std::min<std::uint64_t>(AMaxBytes, AOut.size() + 65536));
    }
    const ssize_t n = ::read(fd, AOut.data() + got, AOut.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      return fail(why);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Trims the buffer to what was read, in case the file shrank after fstat.
  AOut.resize(got);
  return true;
}

}  // namespace

bool ReadFileBytes(const std::filesystem::path& APath, TBytes& AOut, std::uint64_t AMaxBytes, std::string* AError) {
  return ReadWhole(APath, AOut, AMaxBytes, AError);
}

bool ReadFileText(const std::filesystem::path& APath, std::string& AOut, std::uint64_t AMaxBytes,
                  std::string* AError) {
  return ReadWhole(APath, AOut, AMaxBytes, AError);
}

}  // namespace kelvo
