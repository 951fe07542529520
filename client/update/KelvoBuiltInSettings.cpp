/*
 * Reads and writes settings text appended to a program file behind a count-and-magic trailer.
 * ParseSettingsTrailer is the one check every reader relies on. SettingsOfImage and
 * ImageWithoutSettings work on an image held in memory, while ReadBuiltInSettings reads only the
 * tail and the settings from disk with positioned reads. WriteWithSettings strips any old trailer
 * from the source image before appending the new settings, count and magic. BuiltInSettings parses
 * the running program's own settings once and keeps them for the rest of the process.
 */
#include "client/update/KelvoBuiltInSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

// The magic's length without the terminating null of KTrailerMagic; together with the 4 count
// bytes it fills the 12-byte trailer.
constexpr std::size_t KMagicSize = 8;
// Program files bigger than this are not rewritten (a guard against reading a huge file whole).
constexpr std::size_t KMaxProgramFile = std::size_t{1} << 31;

// Reads exactly ALength bytes at AOffset, looping over short reads and retrying on EINTR; false on
// a read error or when the file ends first (n == 0).
bool PreadAll(int AFd, std::uint8_t* AOut, std::size_t ALength, off_t AOffset) {
  while (ALength > 0) {
    ssize_t n = pread(AFd, AOut, ALength, AOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AOut += n;
    ALength -= static_cast<std::size_t>(n);
    AOffset += n;
  }
  return true;
}

}  // namespace

bool ParseSettingsTrailer(TByteView ATail, std::uint64_t AFileSize, std::uint32_t& ACount) {
  if (ATail.size() != KTrailerSize || AFileSize < KTrailerSize) return false;
  // The count sits at offset 0 of the tail and the magic at offset 4.
  if (std::memcmp(ATail.data() + 4, KTrailerMagic, KMagicSize) != 0) return false;
  std::uint32_t count = GetU32LE(ATail.data());
  // The count must also fit in the file before the trailer, so a 20-byte file allows at most 8
  // settings bytes; this keeps every later subspan and pread offset inside the file.
  if (count > KMaxBuiltInSettings || count > AFileSize - KTrailerSize) return false;
  ACount = count;
  return true;
}

std::string SettingsOfImage(TByteView AImage) {
  std::uint32_t count = 0;
  if (AImage.size() < KTrailerSize ||
      !ParseSettingsTrailer(AImage.last(KTrailerSize), AImage.size(), count) || count == 0)
    return {};
  // Takes the Count bytes right before the trailer; for a 1000-byte image with Count 100 that is
  // bytes 888 to 987.
  auto settings = AImage.subspan(AImage.size() - KTrailerSize - count, count);
  return std::string(settings.begin(), settings.end());
}

// Drops settings and trailer together; a trailer with Count 0 still shortens the image by its 12
// bytes, so a rewrite never stacks trailers.
TByteView ImageWithoutSettings(TByteView AImage) {
  std::uint32_t count = 0;
  if (AImage.size() < KTrailerSize ||
      !ParseSettingsTrailer(AImage.last(KTrailerSize), AImage.size(), count))
    return AImage;
  return AImage.first(AImage.size() - KTrailerSize - count);
}

std::string ReadBuiltInSettings(const std::string& APath) {
  int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st{};
  std::uint8_t tail[KTrailerSize];
  std::uint32_t count = 0;
  // Only a regular file of at least 12 bytes is looked at, and only its tail and settings are
  // read, never the whole program file.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(KTrailerSize) &&
      PreadAll(fd, tail, KTrailerSize, st.st_size - static_cast<off_t>(KTrailerSize)) &&
      ParseSettingsTrailer(TByteView(tail, KTrailerSize), static_cast<std::uint64_t>(st.st_size), count) &&
      count > 0) {
    out.resize(count);
    off_t at = st.st_size - static_cast<off_t>(KTrailerSize) - static_cast<off_t>(count);
    // A failed settings read clears the text, so a partial text is never returned.
    if (!PreadAll(fd, reinterpret_cast<std::uint8_t*>(out.data()), count, at)) out.clear();
  }
  close(fd);
  return out;
}

void WriteWithSettings(const std::string& ASource, const std::string& ATarget,
                       std::string_view ASettings) {
  // The size limit is checked before anything is read, so nothing is written when it fails.
  if (ASettings.size() > KMaxBuiltInSettings)
    throw EBuiltInSettings("The settings to build in are too large");
  std::string image;
  std::string error;
  if (!ReadFileText(ASource, image, KMaxProgramFile, &error)) throw EBuiltInSettings(error);
  struct stat st{};
  unsigned mode = 0755;
  // Keeps the source's permission bits; 0755 when stat fails.
  if (stat(ASource.c_str(), &st) == 0) mode = st.st_mode & 07777;
  TByteView kept = ImageWithoutSettings(
      TByteView(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
  std::string out(reinterpret_cast<const char*>(kept.data()), kept.size());
  out.append(ASettings);
  std::uint8_t count[4];
  // Count as 4 little-endian bytes, then the magic without its null, the layout
  // ParseSettingsTrailer expects.
  PutU32LE(count, static_cast<std::uint32_t>(ASettings.size()));
  out.append(reinterpret_cast<const char*>(count), sizeof count);
  out.append(KTrailerMagic, KMagicSize);
  if (!WriteFileAtomic(ATarget, std::string_view(out), static_cast<mode_t>(mode), &error))
    throw EBuiltInSettings(error);
}

const TIniDocument& BuiltInSettings() {
  // A function-local static: the program file is read and parsed on the first call only, so later
  // changes to the file are not seen.
  static const TIniDocument settings = TIniDocument::Parse(ReadBuiltInSettings(ProgramPath()));
  return settings;
}

}  // namespace kelvo
