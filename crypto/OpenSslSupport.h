#pragma once
// Internal helpers of the crypto library: owning handles for OpenSSL objects, the failure texts
// and the algorithms fetched once per process. Not for use outside crypto/.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/KelvoCrypto.h"

namespace kelvo::ossl {

struct TPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct TPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct TMdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct TCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct TBnClearFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };

using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;
using TBignum = std::unique_ptr<BIGNUM, TBnClearFree>;

// The most recent OpenSSL error code of this thread (0 when there is none); clears the queue.
std::uint32_t TakeErrorCode();

// "<operation> failed (0xXXXXXXXX)" with the given code.
[[noreturn]] void FailWithCode(std::string_view AOperation, std::uint32_t ACode);
// The same with the code taken from OpenSSL's error queue.
[[noreturn]] void Fail(std::string_view AOperation);
// Throws Fail(AOperation) unless AResult is 1 (the OpenSSL success value).
inline void Check(int AResult, std::string_view AOperation) {
  if (AResult != 1) Fail(AOperation);
}

// Algorithms fetched once per process; a missing one raises "<name> is not available (OpenSSL)".
const EVP_CIPHER* AesGcmCipher();
const EVP_MD* Sha256Digest();

// The curve name used for every key of this library.
inline constexpr const char* KCurveName = "prime256v1";

// A key that holds only the P-256 group, the template of every new key; shared, never changed.
EVP_PKEY* CurveTemplate();

// Builds a P-256 key from a 64-byte X || Y public key (and optionally a 32-byte private scalar).
// Returns null when OpenSSL rejects the values; the error stays in the queue.
TPkey ImportKey(TByteView APublic, TByteView APrivate);
// The 64-byte X || Y public key of a P-256 key; throws "Unexpected public key size" when
// OpenSSL does not hand out an uncompressed point.
TBytes ExportPublic(EVP_PKEY* AKey, std::string_view AOperation);
// The 64-byte public key d * G of a 32-byte private scalar; throws for a scalar outside 1..n-1.
TBytes PublicFromScalar(TByteView AScalar, std::string_view AOperation);
// A fresh P-256 key pair.
TPkey GenerateKey();

}  // namespace kelvo::ossl
