#pragma once
// Text helpers used inside the relay client (the public ones are declared in KelvoNet.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// Spaces, tabs and line ends removed at both ends.
std::string TrimText(const std::string& AText);
// Decimal digits only, at most 19 of them.
std::optional<std::uint64_t> ParseNumber(const std::string& AText);
// Four decimal parts of 0-255 separated by dots.
bool IsDottedIPv4(const std::string& AText);
void RaiseTcpPortsChanged();

}  // namespace kelvo
