/*
 * Byte-wise ASCII text helpers: trimming, case-insensitive comparison and lowercasing that change
 * only A to Z and leave other bytes, including UTF-8 sequences, as they are.
 */
#include "client/shell/KelvoText.h"

namespace kelvo {
namespace {
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string TrimText(std::string_view AText) {
  std::size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
  return std::string(AText.substr(b, e - b));
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (LowerChar(A[i]) != LowerChar(B[i])) return false;
  return true;
}

std::string LowerAscii(std::string AText) {
  for (char& c : AText) c = LowerChar(c);
  return AText;
}

}  // namespace kelvo
