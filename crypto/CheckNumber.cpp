// The check number of a peer link: six digits both users can compare by voice. It goes
// through scrypt so that a relay that swaps the two keys pays a memory-hard computation for
// every key it tries in search of two links that show the same digits.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <memory>

#include "crypto/KelvoCrypto.h"
#include "crypto/OpenSslSupport.h"

namespace kelvo {

namespace {

struct TKdfFree { void operator()(EVP_KDF* p) const { EVP_KDF_free(p); } };
struct TKdfCtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };

}  // namespace

TBytes Scrypt(TByteView APassword, TByteView ASalt, const TScryptCost& ACost, std::size_t ALength) {
  std::unique_ptr<EVP_KDF, TKdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) ossl::Fail("EVP_KDF_fetch SCRYPT");
  std::unique_ptr<EVP_KDF_CTX, TKdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) ossl::Fail("EVP_KDF_CTX_new");
  std::uint64_t n = ACost.N;
  std::uint32_t r = ACost.R, p = ACost.P;
  // Room for the working memory (128 * N * r * p bytes) and OpenSSL's own bookkeeping.
  std::uint64_t maxmem = 128ull * n * r * p * 2 + (1u << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<std::uint8_t*>(APassword.data()), APassword.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(ASalt.data()),
                                        ASalt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  TBytes out(ALength);
  ossl::Check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "EVP_KDF_derive SCRYPT");
  return out;
}

std::string PeerCheckNumber(TByteView myPublic, TByteView peerPublic, const TScryptCost& ACost) {
  const auto [low, high] = OrderKeys(myPublic, peerPublic);
  const TBytes h = Scrypt(ConcatBytes({low, high}),
                          TByteView(reinterpret_cast<const std::uint8_t*>(KCheckNumberLabel.data()),
                                    KCheckNumberLabel.size()),
                          ACost, 32);
  const std::uint32_t number = GetU32BE(h.data()) % 1000000u;
  char text[16];
  std::snprintf(text, sizeof text, "%.3u %.3u", number / 1000, number % 1000);
  return text;
}

}  // namespace kelvo
