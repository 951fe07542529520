#include "relay/RelayText.h"

namespace kelvo {

std::string RelayDurationCompact(std::uint64_t AMs) {
  std::string Out;
  for (char c : FormatDuration(static_cast<std::int64_t>(AMs)))
    if (c != ' ') Out += c;
  return Out;
}

}  // namespace kelvo
