/*
 * Turns Unix milliseconds into local date-time text through localtime_r, in two widths that share
 * one formatter.
 */
#include "base/TimeText.h"

#include <cstdio>
#include <ctime>

namespace kelvo {
namespace {

std::string LocalText(std::int64_t AUnixMs, bool ASeconds) {
  std::int64_t secs = AUnixMs / 1000;
  // Integer division truncates toward zero, so a negative time with a fraction steps back one more
  // second: -1 ms becomes -1 s, not 0.
  if (AUnixMs < 0 && AUnixMs % 1000 != 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // When localtime_r fails, a zeroed text of the same shape is returned instead of a date.
  if (!localtime_r(&t, &tm)) return ASeconds ? "0000-00-00 00:00:00" : "0000-00-00 00:00";
  char buf[64];
  if (ASeconds)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

std::string LocalTimeText(std::int64_t AUnixMs) { return LocalText(AUnixMs, true); }
std::string LocalTimeMinutesText(std::int64_t AUnixMs) { return LocalText(AUnixMs, false); }

}  // namespace kelvo
