/*
 * Walks UTF-8 text one sequence at a time through a shared decoder that rejects overlong forms,
 * surrogates and values above U+10FFFF. SanitizeText rewrites control characters and bad bytes as
 * it goes, and IsValidUtf8 stops at the first bad sequence. CutUtf8 does not decode at all; it
 * only counts bytes that are not continuation bytes.
 */
#include "base/SanitizeText.h"

#include <cstdint>

namespace kelvo {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when it is malformed
// (overlong forms, surrogates and values above U+10FFFF are malformed).
std::size_t Utf8SequenceLength(std::string_view s, std::uint32_t& ACode) {
  // Both callers loop only while the view is non-empty, so reading s[0] is in range.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    ACode = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t code, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed, so a lone 0xE2 as the last byte
  // becomes one "?".
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // For example, C0 AF decodes to 0x2F, which is below the minimum of 0x80 for two bytes, so this
  // overlong "/" is rejected.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  ACode = code;
  return len;
}

}  // namespace

std::string SanitizeText(std::string_view AText, std::size_t AMaxChars) {
  std::string out;
  out.reserve(AText.size());
  std::size_t chars = 0;
  while (!AText.empty() && chars < AMaxChars) {
    std::uint32_t code = 0;
    const std::size_t len = Utf8SequenceLength(AText, code);
    // Only one byte is dropped, and decoding resumes at the next byte, so each byte of a broken
    // sequence becomes its own "?" and counts as one character.
    if (len == 0) {
      out += '?';
      AText.remove_prefix(1);
    } else {
      if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
        out += ' ';
      else
        out.append(AText.substr(0, len));
      AText.remove_prefix(len);
    }
    ++chars;
  }
  return out;
}

bool IsValidUtf8(std::string_view AText) {
  while (!AText.empty()) {
    std::uint32_t code = 0;
    const std::size_t len = Utf8SequenceLength(AText, code);
    if (len == 0) return false;
    AText.remove_prefix(len);
  }
  return true;
}

std::string CutUtf8(std::string_view AText, std::size_t AMaxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if ((static_cast<unsigned char>(AText[i]) & 0xC0) == 0x80) continue;  // continues a character
    // chars counts the characters begun before i, and the cut falls just before the lead byte that
    // would exceed the limit. For "aé" (61 C3 A9) with a limit of 1, the cut is at i=1 and gives
    // "a".
    if (chars++ == AMaxChars) return std::string(AText.substr(0, i));
  }
  return std::string(AText);
}

}  // namespace kelvo
