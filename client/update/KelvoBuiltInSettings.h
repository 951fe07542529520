#pragma once
// Built-in settings: INI text appended to a program file behind a fixed trailer
//
//   program file | settings (Count bytes, UTF-8) | Count (4 bytes, little-endian) | "KELVOCFG"
//
// A program file runs unchanged with these bytes at its end.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/IniDocument.h"

namespace kelvo {

inline constexpr std::size_t KTrailerSize = 12;
inline constexpr std::uint32_t KMaxBuiltInSettings = 1048576;
inline constexpr char KTrailerMagic[] = "KELVOCFG";

class EBuiltInSettings : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the last 12 bytes of a file of AFileSize bytes. True when they form a trailer (Count 0
// included); ACount is then the length of the settings before them.
bool ParseSettingsTrailer(TByteView ATail, std::uint64_t AFileSize, std::uint32_t& ACount);

// The settings of a whole file image; empty when it has none (also for Count 0).
std::string SettingsOfImage(TByteView AImage);
// The image without its trailer and settings (unchanged when it has no trailer).
TByteView ImageWithoutSettings(TByteView AImage);

// The settings text of the file's trailer; empty when there is none or on any read error.
std::string ReadBuiltInSettings(const std::string& APath);

// Writes ATarget (created or replaced, never seen half-written, with the source's permission
// bits): ASource without any trailer it has, then ASettings, Count and the magic. Settings over
// the limit are refused with "The settings to build in are too large" and nothing is written.
// Throws EBuiltInSettings on any failure.
void WriteWithSettings(const std::string& ASource, const std::string& ATarget,
                       std::string_view ASettings);

// The running program's built-in settings, read once on first use; empty when it has none.
const TIniDocument& BuiltInSettings();

}  // namespace kelvo
