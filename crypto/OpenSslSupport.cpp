#include "crypto/OpenSslSupport.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdio>

namespace kelvo::ossl {

namespace {

struct TCipherFree { void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); } };
struct TMdFree { void operator()(EVP_MD* p) const { EVP_MD_free(p); } };
struct TParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct TParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };

}  // namespace

std::uint32_t TakeErrorCode() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return static_cast<std::uint32_t>(code);
}

void FailWithCode(std::string_view AOperation, std::uint32_t ACode) {
  char code[16];
  std::snprintf(code, sizeof code, "%.8X", static_cast<unsigned>(ACode));
  throw EKelvoCrypto(std::string(AOperation) + " failed (0x" + code + ")");
}

void Fail(std::string_view AOperation) { FailWithCode(AOperation, TakeErrorCode()); }

const EVP_CIPHER* AesGcmCipher() {
  static const std::unique_ptr<EVP_CIPHER, TCipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) throw EKelvoCrypto("AES-GCM is not available (OpenSSL)");
  return cipher.get();
}

const EVP_MD* Sha256Digest() {
  static const std::unique_ptr<EVP_MD, TMdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) throw EKelvoCrypto("SHA-256 is not available (OpenSSL)");
  return md.get();
}

// A key that holds only the curve: new keys copy their group from it, which costs far less
// than building the group from its name for every key. Only read after it is made, so it may
// be used from any thread.
EVP_PKEY* CurveTemplate() {
  static const TPkey curve = [] {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(KCurveName), 0),
        OSSL_PARAM_construct_end()};
    TPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) != 1)
      return TPkey();
    return TPkey(raw);
  }();
  if (!curve) throw EKelvoCrypto("P-256 is not available (OpenSSL)");
  return curve.get();
}

namespace {

// A public key on the template's curve; null when OpenSSL rejects the point.
TPkey ImportPublic(const std::uint8_t* APoint, std::size_t ALength) {
  TPkey key(EVP_PKEY_new());
  if (!key || EVP_PKEY_copy_parameters(key.get(), CurveTemplate()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), APoint, ALength) != 1)
    return nullptr;
  return key;
}

}  // namespace

TPkey ImportKey(TByteView APublic, TByteView APrivate) {
  if (APublic.size() != KPublicKeySize) return nullptr;
  std::uint8_t point[1 + KPublicKeySize];
  point[0] = 0x04;  // uncompressed point: X then Y follow
  std::copy(APublic.begin(), APublic.end(), point + 1);
  if (APrivate.empty()) {
    TPkey key = ImportPublic(point, sizeof point);
    if (!key) return nullptr;
    // P-256 has cofactor 1, so every point of the curve other than infinity has the group's
    // prime order: the quick check (on the curve, not infinity, coordinates in range) is
    // complete, and the full one would only add a costly multiplication by the order.
    TPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check) return nullptr;
    if (EVP_PKEY_public_check_quick(check.get()) != 1) {
      if (ERR_peek_last_error() == 0) ERR_raise(ERR_LIB_EC, EC_R_INVALID_KEY);
      return nullptr;
    }
    return key;
  }

  std::unique_ptr<OSSL_PARAM_BLD, TParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  TBignum priv(BN_secure_new());
  if (!priv || !BN_bin2bn(APrivate.data(), static_cast<int>(APrivate.size()), priv.get())) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, KCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, TParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;

  TPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  TPkey key(raw);
  // fromdata accepts any bytes; the point must lie on the curve and the private scalar must be
  // in range and belong to the public point.
  TPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return nullptr;
  if (EVP_PKEY_check(check.get()) != 1) {
    if (ERR_peek_last_error() == 0) ERR_raise(ERR_LIB_EC, EC_R_INVALID_KEY);
    return nullptr;
  }
  return key;
}

TBytes ExportPublic(EVP_PKEY* AKey, std::string_view AOperation) {
  std::uint8_t point[1 + KPublicKeySize + 8];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(AKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &len) != 1)
    Fail(AOperation);
  if (len != 1 + KPublicKeySize || point[0] != 0x04) throw EKelvoCrypto("Unexpected public key size");
  return TBytes(point + 1, point + len);
}

TBytes PublicFromScalar(TByteView AScalar, std::string_view AOperation) {
  struct TGroupFree { void operator()(EC_GROUP* p) const { EC_GROUP_free(p); } };
  struct TPointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
  ERR_clear_error();
  std::unique_ptr<EC_GROUP, TGroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) Fail(AOperation);
  if (AScalar.size() != 32) FailWithCode(AOperation, ERR_PACK(ERR_LIB_EC, 0, EC_R_INVALID_PRIVATE_KEY));
  TBignum d(BN_secure_new());
  if (!d || !BN_bin2bn(AScalar.data(), static_cast<int>(AScalar.size()), d.get())) Fail(AOperation);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    FailWithCode(AOperation, ERR_PACK(ERR_LIB_EC, 0, EC_R_INVALID_PRIVATE_KEY));
  std::unique_ptr<EC_POINT, TPointFree> point(EC_POINT_new(group.get()));
  std::uint8_t out[1 + KPublicKeySize];
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out,
                         nullptr) != sizeof out)
    Fail(AOperation);
  return TBytes(out + 1, out + sizeof out);
}

TPkey GenerateKey() {
  TPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, CurveTemplate(), nullptr));
  if (!ctx) Fail("EVP_PKEY_CTX_new_from_pkey");
  Check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  EVP_PKEY* raw = nullptr;
  Check(EVP_PKEY_generate(ctx.get(), &raw), "EVP_PKEY_generate");
  return TPkey(raw);
}

}  // namespace kelvo::ossl
