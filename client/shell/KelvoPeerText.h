#pragma once
// Texts that come from a partner or the relay (names, notices, the brand name): cleaned before
// they are shown or logged. Both remove the power of control characters and of the bidirectional
// overrides and isolates (U+202A-U+202E, U+2066-U+2069), which could reorder what a user reads.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

// For the log: control characters and bidirectional controls become spaces (one line, so a
// partner cannot forge log lines), invalid UTF-8 becomes "?".
std::string PeerTextForLog(std::string_view AText);
// For a label: control characters and bidirectional controls removed, surrounding blanks
// trimmed, cut to AMaxChars characters with "..." when longer.
std::string PeerTextForDisplay(std::string_view AText, std::size_t AMaxChars = 64);

}  // namespace kelvo
