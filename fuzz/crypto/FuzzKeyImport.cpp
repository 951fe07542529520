// Public keys from the wire and key files from disk: any bytes must give a key or EKelvoCrypto.
// With the first input byte odd, the rest is laid over a genuine key file (XOR), so that the
// fuzzer also works near valid keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/KelvoCrypto.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static TEcdhKey ecdh;
  static const TBytes genuine = TEcdsaKey::CreateNew()->PrivateBlob();
  if (ASize == 0) return 0;
  TBytes input(AData + 1, AData + ASize);
  if (AData[0] & 1) {
    TBytes mixed = genuine;
    for (std::size_t i = 0; i < input.size() && i < mixed.size(); ++i) mixed[i] ^= input[i];
    if (AData[0] & 2) mixed.resize(input.size() < 8 ? mixed.size() - input.size() : mixed.size());
    input = mixed;
  }
  const TByteView publicPart = input.size() == 104 ? TByteView(input).subspan(8, 64) : TByteView(input);
  try {
    ecdh.SharedSecret(publicPart);
  } catch (const EKelvoCrypto&) {
  }
  try {
    const auto key = TEcdsaKey::CreateFromPublic(publicPart);
    if (key->HasPrivate()) std::abort();
    key->Verify(input, TByteView(genuine).subspan(8, 64));
  } catch (const EKelvoCrypto&) {
  }
  try {
    const auto key = TEcdsaKey::CreateFromPrivateBlob(input);
    // A key file that loads writes itself back unchanged and signs verifiably.
    if (!SameBytes(key->PrivateBlob(), input)) std::abort();
    if (!key->Verify(input, key->Sign(input))) std::abort();
  } catch (const EKelvoCrypto&) {
  }
  return 0;
}
