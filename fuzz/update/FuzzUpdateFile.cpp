// Update files from the network: any text is refused or accepted without crashing, an accepted
// file always satisfies the format's rules and a refused one leaves nothing behind.
#include <cstdlib>
#include <string_view>

#include "client/update/KelvoUpdateFile.h"
#include "crypto/KelvoCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static const auto key = kelvo::TEcdsaKey::CreateNew();
  std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  kelvo::TUpdateInfo info{5, 5, "stale", "https://stale"};
  std::string reason;
  bool accepted = kelvo::ParseUpdateFile(text, key->PublicKey(), info, reason);
  if (accepted != reason.empty()) std::abort();
  // A refused file leaves an empty record.
  if (!accepted && (info.Build != 0 || info.Size != 0 || !info.Sha256.empty() || !info.Url.empty())) std::abort();
  if (accepted && (info.Build <= 0 || info.Size <= 0 || info.Sha256.size() != 64)) std::abort();
  (void)kelvo::UpdateSignedText(info);
  return 0;
}
