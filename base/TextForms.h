#pragma once
// Display forms shared by client and relay: IDs, durations and byte counts.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo {

// Nine decimal digits, the first not 0.
bool IsValidID(std::string_view AID);

// A nine-character ID as three groups of three joined by single spaces ("123 456 789");
// any other text is returned unchanged.
std::string FormatID(std::string_view AID);

// "hh:mm:ss" within the day, prefixed by "<days>d " when there is at least one whole day
// ("2d 03:00:00"). Negative durations count as zero.
std::string FormatDuration(std::int64_t AMilliseconds);
std::string FormatDurationSeconds(std::int64_t ASeconds);

// "%d B" below 1 KiB, then "%.1f KB", "%.1f MB" and "%.2f GB" in powers of 1024.
// Always uses "." as the decimal separator, whatever the process locale.
std::string FormatByteCount(std::uint64_t ABytes);

}  // namespace kelvo
