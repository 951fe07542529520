#pragma once
// Texts the relay shows: IDs in display form, durations, byte counts, and the cleaning of
// anything a client sent before it reaches a log line or the screen.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo {

// "123 456 789" for a nine-character ID; any other text unchanged.
std::string RelayDisplayID(std::string_view AId);
// "hh:mm:ss", or "Nd hh:mm:ss" from one whole day on.
std::string RelayDuration(std::uint64_t AMs);
// The duration without spaces ("2d03:00:00").
std::string RelayDurationCompact(std::uint64_t AMs);
// "%d B", "%.1f KB", "%.1f MB", "%.2f GB" (powers of 1024).
std::string RelayByteCount(std::uint64_t ABytes);
// Control characters (C0, DEL, C1) become '?', invalid UTF-8 bytes too, and the text is cut to
// AMaxChars bytes, so that no outside text can start a new log line or drive a terminal.
std::string SafeText(std::string_view AText, std::size_t AMaxChars = 200);

}  // namespace kelvo
