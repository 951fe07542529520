#pragma once
// Hex and strict Base64 texts.
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace kelvo {

// Upper-case hex, two characters per byte.
std::string BytesToHex(TByteView data);
// Accepts 0-9, A-F, a-f; odd length or any other character gives an empty array.
TBytes HexToBytes(std::string_view text);

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(TByteView data);
// Strict: anything that is not canonical Base64 (wrong length, a character outside the
// alphabet, misplaced or non-zero padding bits, line breaks) gives false and an empty AOut.
bool Base64Decode(std::string_view text, TBytes& AOut);

}  // namespace kelvo
