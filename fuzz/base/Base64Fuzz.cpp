// Strict Base64: never crashes; accepted text is canonical, so it encodes back unchanged;
// any bytes encode to text that decodes to the same bytes.
#include <cstdlib>
#include <string_view>

#include "base/Hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  kelvo::TBytes out;
  if (kelvo::Base64Decode(text, out)) {
    if (kelvo::Base64Encode(out) != text) std::abort();
  } else if (!out.empty()) {
    std::abort();
  }
  const std::string encoded = kelvo::Base64Encode(kelvo::TByteView(AData, ASize));
  kelvo::TBytes back;
  if (!kelvo::Base64Decode(encoded, back) || !kelvo::SameBytes(back, kelvo::TByteView(AData, ASize))) std::abort();
  return 0;
}
