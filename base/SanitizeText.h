#pragma once
// Cleaning of untrusted text before it is logged or shown on a terminal, and cutting texts
// to a number of characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

// Every control character (U+0000-U+001F, U+007F, U+0080-U+009F) becomes a space and every
// byte that is not part of well-formed UTF-8 becomes "?", so the result is valid UTF-8 on one
// line without terminal escapes. When AMaxChars is given the result is cut to that many
// characters (never inside a character).
std::string SanitizeText(std::string_view AText, std::size_t AMaxChars = std::string_view::npos);

// The first AMaxChars characters of a UTF-8 text, cut before a character and never inside one
// (a byte that does not continue a character counts as one). The bytes are kept as they are.
std::string CutUtf8(std::string_view AText, std::size_t AMaxChars);

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool IsValidUtf8(std::string_view AText);

}  // namespace kelvo
