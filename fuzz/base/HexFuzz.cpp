// Hex decoding: never crashes; what decodes encodes back to the same text (ignoring case).
#include <cstdlib>
#include <string_view>

#include "base/Hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  const kelvo::TBytes bytes = kelvo::HexToBytes(text);
  if (bytes.empty()) return 0;
  const std::string again = kelvo::BytesToHex(bytes);
  if (again.size() != text.size()) std::abort();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'a' && text[i] <= 'f' ? static_cast<char>(text[i] - 32) : text[i];
    if (c != again[i]) std::abort();
  }
  return 0;
}
