/*
 * Formats values for display (nine-character IDs in groups of three, millisecond durations, byte
 * counts in powers of 1024) and filters outside text byte by byte into a bounded string.
 */
#include "relay/RelayText.h"

#include <cstdio>

namespace kelvo {

std::string RelayDisplayID(std::string_view AId) {
  if (AId.size() != 9) return std::string(AId);
  std::string Out;
  Out.reserve(11);
  // For example, "123456789" becomes "123 456 789"; eleven bytes cover nine characters and two
  // spaces.
  Out.append(AId.substr(0, 3)).append(" ").append(AId.substr(3, 3)).append(" ").append(AId.substr(6, 3));
  return Out;
}

std::string RelayDuration(std::uint64_t AMs) {
  // For example, 93784000 ms is 93784 s, which is 1 day and 7384 s, giving "1d 02:03:04"; the
  // %.2llu precision pads each field to two digits.
  std::uint64_t Secs = AMs / 1000;
  std::uint64_t Days = Secs / 86400;
  Secs %= 86400;
  char Buf[64];
  if (Days > 0)
    std::snprintf(Buf, sizeof Buf, "%llud %.2llu:%.2llu:%.2llu", static_cast<unsigned long long>(Days),
                  static_cast<unsigned long long>(Secs / 3600),
                  static_cast<unsigned long long>(Secs / 60 % 60), static_cast<unsigned long long>(Secs % 60));
  else
    std::snprintf(Buf, sizeof Buf, "%.2llu:%.2llu:%.2llu", static_cast<unsigned long long>(Secs / 3600),
                  static_cast<unsigned long long>(Secs / 60 % 60), static_cast<unsigned long long>(Secs % 60));
  return Buf;
}

std::string RelayDurationCompact(std::uint64_t AMs) {
  std::string Out;
  // Only spaces are removed, so "1d 02:03:04" becomes "1d02:03:04".
  for (char c : RelayDuration(AMs))
    if (c != ' ') Out += c;
  return Out;
}

std::string RelayByteCount(std::uint64_t ABytes) {
  char Buf[64];
  double V = static_cast<double>(ABytes);
  // The thresholds are 1024, 1024² and 1024³; for example, 1536 gives "1.5 KB".
  if (ABytes < 1024)
    std::snprintf(Buf, sizeof Buf, "%llu B", static_cast<unsigned long long>(ABytes));
  else if (ABytes < 1048576ULL)
    std::snprintf(Buf, sizeof Buf, "%.1f KB", V / 1024.0);
  else if (ABytes < 1073741824ULL)
    std::snprintf(Buf, sizeof Buf, "%.1f MB", V / 1048576.0);
  else
    std::snprintf(Buf, sizeof Buf, "%.2f GB", V / 1073741824.0);
  return Buf;
}

std::string SafeText(std::string_view AText, std::size_t AMaxChars) {
  std::string Out;
  Out.reserve(std::min(AText.size(), AMaxChars));
  std::size_t i = 0;
  // AMaxChars limits output bytes, and each '?' costs one.
  while (i < AText.size() && Out.size() < AMaxChars) {
    unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c < 0x20 || c == 0x7F) {
      Out += '?';
      ++i;
      continue;
    }
    if (c < 0x80) {
      Out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence: keep it whole when it is well formed and not a C1 control.
    std::size_t Len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool Ok = Len != 0 && i + Len <= AText.size();
    for (std::size_t k = 1; Ok && k < Len; ++k)
      Ok = (static_cast<unsigned char>(AText[i + k]) & 0xC0) == 0x80;
    // C2 80–C2 9F encode U+0080–U+009F, so both bytes become a single '?'.
    if (Ok && Len == 2 && c == 0xC2 && static_cast<unsigned char>(AText[i + 1]) < 0xA0) {
      Out += '?';  // a C1 control character
      i += Len;
      continue;
    }
    // A sequence that would pass the limit is never cut: its lead byte becomes '?'. For example,
    // with a limit of 3, "ab" followed by the three-byte euro sign gives "ab?".
    if (!Ok || Out.size() + Len > AMaxChars) {
      Out += '?';
      ++i;
      continue;
    }
    Out.append(AText.substr(i, Len));
    i += Len;
  }
  return Out;
}

}  // namespace kelvo
