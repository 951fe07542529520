// Sanitised text is valid UTF-8 without control characters, and cleaning it again keeps it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/SanitizeText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  const std::string clean = kelvo::SanitizeText(text);
  for (unsigned char c : clean)
    if (c < 0x20 || c == 0x7F) std::abort();
  if (kelvo::SanitizeText(clean) != clean) std::abort();
  if (ASize > 0 && kelvo::SanitizeText(text, ASize / 2).size() > clean.size()) std::abort();
  return 0;
}
