/*
 * Cleans partner texts byte by byte as UTF-8. Bidirectional controls are found as three-byte
 * patterns and replaced. The display form also drops control bytes before sanitizing, then trims
 * and counts characters to decide whether to cut.
 */
#include "client/shell/KelvoPeerText.h"

#include "base/SanitizeText.h"
#include "client/shell/KelvoText.h"

namespace kelvo {
namespace {

// The UTF-8 forms of U+202A-U+202E and U+2066-U+2069: E2 80 AA-AE and E2 81 A6-A9.
bool IsBidiControl(std::string_view AText, std::size_t AAt) {
  // Needs three bytes from AAt; a lead byte other than E2 is never a bidi control.
  if (AAt + 2 >= AText.size() || static_cast<unsigned char>(AText[AAt]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(AText[AAt + 1]), b2 = static_cast<unsigned char>(AText[AAt + 2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

std::string ReplaceBidi(std::string_view AText, std::string_view AWith) {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size();) {
    if (i + 2 < AText.size() && IsBidiControl(AText, i)) {
      out += AWith;
      i += 3;
    } else {
      out += AText[i++];
    }
  }
  return out;
}

std::size_t Utf8Length(std::string_view AText) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é" as C3 A9 counts once.
  for (unsigned char c : AText) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string PeerTextForLog(std::string_view AText) { return SanitizeText(ReplaceBidi(SanitizeText(AText), " ")); }

std::string PeerTextForDisplay(std::string_view AText, std::size_t AMaxChars) {
  // Control characters (C0, DEL and the C1 range, U+0080-U+009F as C2 80-9F) are dropped.
  std::string kept;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < AText.size() && static_cast<unsigned char>(AText[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(AText[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    kept += AText[i];
  }
  std::string out = TrimText(ReplaceBidi(SanitizeText(kept), ""));
  if (Utf8Length(out) <= AMaxChars) return out;
  // With AMaxChars 64 the text keeps 61 characters plus "...", 64 in all; with AMaxChars 3 or less
  // keep is 0.
  const std::size_t keep = AMaxChars > 3 ? AMaxChars - 3 : 0;
  return SanitizeText(out, keep) + "...";
}

}  // namespace kelvo
