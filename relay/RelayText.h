#pragma once
// The one text form the relay adds to the shared display forms of base/.
#include <cstdint>
#include <string>

#include "base/SanitizeText.h"
#include "base/TextForms.h"

namespace kelvo {

// The duration form without spaces ("2d03:00:00"), as PONG carries it.
std::string RelayDurationCompact(std::uint64_t AMs);

}  // namespace kelvo
