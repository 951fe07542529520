#pragma once
// Small text helpers of the client.
#include <string>
#include <string_view>

namespace kelvo {

// White space and control characters (every byte up to and including the space) removed from
// both ends.
std::string TrimText(std::string_view AText);
// Equal when they differ at most in the case of ASCII letters.
bool SameTextAscii(std::string_view A, std::string_view B);
std::string LowerAscii(std::string AText);

}  // namespace kelvo
