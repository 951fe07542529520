/*
 * Builds display texts for IDs, durations and byte counts. Byte counts of 1 KiB and above go
 * through a locale-independent fixed-point helper, and FormatDuration only converts milliseconds
 * before handing off to FormatDurationSeconds.
 */
#include "base/TextForms.h"

#include <charconv>
#include <cstdio>

namespace kelvo {
namespace {

// Fixed-point text of a value with the given number of decimals, independent of the locale.
std::string FixedText(double AValue, int ADecimals) {
  char buf[64];
  // std::to_chars ignores the locale, unlike printf's %f. The largest value that reaches here,
  // about 1.7e10 GB, fits easily in 64 chars.
  const auto res = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::fixed, ADecimals);
  return std::string(buf, res.ptr);
}

}  // namespace

bool IsValidID(std::string_view AID) {
  if (AID.size() != 9 || AID[0] == '0') return false;
  for (char c : AID)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string FormatID(std::string_view AID) {
  // Only the length is checked here, not whether the characters are digits.
  if (AID.size() != 9) return std::string(AID);
  std::string out;
  out.reserve(11);
  out.append(AID.substr(0, 3)).append(" ").append(AID.substr(3, 3)).append(" ").append(AID.substr(6, 3));
  return out;
}

std::string FormatDurationSeconds(std::int64_t ASeconds) {
  if (ASeconds < 0) ASeconds = 0;
  // For 183600 s this gives 2 days with a rest of 10800, which prints as "2d 03:00:00".
  const std::int64_t days = ASeconds / 86400;
  const std::int64_t rest = ASeconds % 86400;
  char buf[64];
  if (days > 0)
    std::snprintf(buf, sizeof buf, "%lldd %.2d:%.2d:%.2d", static_cast<long long>(days),
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  else
    std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d", static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::string FormatDuration(std::int64_t AMilliseconds) {
  // Milliseconds are truncated to whole seconds, so 1999 ms shows as 00:00:01.
  return FormatDurationSeconds(AMilliseconds < 0 ? 0 : AMilliseconds / 1000);
}

std::string FormatByteCount(std::uint64_t ABytes) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  if (ABytes < KiB) return std::to_string(ABytes) + " B";
  const double v = static_cast<double>(ABytes);
  // For example, 1536 B is 1.5 KiB and gives "1.5 KB".
  if (ABytes < MiB) return FixedText(v / KiB, 1) + " KB";
  if (ABytes < GiB) return FixedText(v / MiB, 1) + " MB";
  return FixedText(v / GiB, 2) + " GB";
}

}  // namespace kelvo
