#pragma once
// Local-time texts used in logs and status lines.
#include <cstdint>
#include <string>

namespace kelvo {

// "yyyy-mm-dd hh:nn:ss" in local time of a Unix time in milliseconds.
std::string LocalTimeText(std::int64_t AUnixMs);
// "yyyy-mm-dd hh:nn" in local time.
std::string LocalTimeMinutesText(std::int64_t AUnixMs);

}  // namespace kelvo
