#pragma once
// Log files: UTF-8 text, appended, one line per entry ("yyyy-mm-dd hh:nn:ss", two spaces,
// the text, CR LF). Past its size limit a log moves itself to "<name>.1" (replacing the
// previous generation) and starts again.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/TickClock.h"

namespace kelvo {

constexpr std::uint64_t KProgramLogLimit = 2ull * 1024 * 1024;  // Kelvo.log, KelvoService.log, ...
constexpr std::uint64_t KRelayLogLimit = 5ull * 1024 * 1024;    // KelvoRelay.log

class TLogFile {
 public:
  // Nothing is opened yet; the folder must exist when the first line is written. AClock gives
  // the time stamps (the real clock unless a test passes its own) and must outlive the log.
  TLogFile(std::filesystem::path APath, std::uint64_t AMaxBytes, const ITickClock& AClock = RealTickClock());

  // Writes one entry stamped with the current local time. Line breaks inside the text become
  // spaces so that an entry stays one line. False when the file could not be written.
  bool Write(std::string_view AText);
  // Appends a line that already carries its time stamp (CR LF is added).
  bool AppendLine(std::string_view ALine);
  // The stamped line Write would append for this text, without CR LF.
  std::string StampLine(std::string_view AText) const;

  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path PreviousPath() const;

 private:
  std::filesystem::path FPath;
  std::uint64_t FMaxBytes;
  const ITickClock& FClock;
  // Shared by every TLogFile of the same path in this process.
  std::shared_ptr<std::mutex> FLock;
};

}  // namespace kelvo
