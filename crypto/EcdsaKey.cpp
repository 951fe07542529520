// P-256 signing keys: the 104-byte private key file format and P1363 signatures.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include "crypto/KelvoCrypto.h"
#include "crypto/OpenSslSupport.h"

namespace kelvo {

namespace {

// The key file starts with the letters "ECS2" read as a little-endian number, then the
// coordinate length, then X, Y and the private scalar d.
constexpr std::uint32_t KPrivateBlobMagic = 0x32534345;
// The length of each of X, Y and d; the blob is 8 header bytes, 64 public bytes and 32 scalar
// bytes, 104 in all.
constexpr std::uint32_t KCoordinateSize = 32;

struct TSigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
using TSig = std::unique_ptr<ECDSA_SIG, TSigFree>;

}  // namespace

// Private records whether the key holds a scalar; keys made from a public point can only verify.
struct TEcdsaKey::TImpl {
  ossl::TPkey Key;
  bool Private = false;
};

// Every factory goes through here, so FPublic is always filled from the key actually held.
TEcdsaKey::TEcdsaKey(std::unique_ptr<TImpl> AImpl) : FKey(std::move(AImpl)) {
  FPublic = ossl::ExportPublic(FKey->Key.get(), "EVP_PKEY_get_octet_string_param");
}

TEcdsaKey::~TEcdsaKey() = default;

std::unique_ptr<TEcdsaKey> TEcdsaKey::CreateNew() {
  auto impl = std::make_unique<TImpl>();
  impl->Key = ossl::GenerateKey();
  impl->Private = true;
  return std::unique_ptr<TEcdsaKey>(new TEcdsaKey(std::move(impl)));
}

std::unique_ptr<TEcdsaKey> TEcdsaKey::CreateFromPrivateBlob(TByteView ABlob) {
  // The size check comes before the header reads so GetU32LE stays inside the blob.
  if (ABlob.size() < 8) throw EKelvoCrypto("Key file is damaged");
  ERR_clear_error();
  if (GetU32LE(ABlob.data()) != KPrivateBlobMagic || GetU32LE(ABlob.data() + 4) != KCoordinateSize ||
      ABlob.size() != KPrivateBlobSize) {
    // A wrong magic, coordinate length or total size raises an EC encoding error so Fail reports
    // it.
    ERR_raise(ERR_LIB_EC, EC_R_INVALID_ENCODING);
    ossl::Fail("Importing private key");
  }
  auto impl = std::make_unique<TImpl>();
  // Bytes 8 to 71 are X then Y, and the remaining 32 are d.
  impl->Key = ossl::ImportKey(ABlob.subspan(8, KPublicKeySize), ABlob.subspan(8 + KPublicKeySize));
  if (!impl->Key) ossl::Fail("Importing private key");
  impl->Private = true;
  return std::unique_ptr<TEcdsaKey>(new TEcdsaKey(std::move(impl)));
}

std::unique_ptr<TEcdsaKey> TEcdsaKey::CreateFromPublic(TByteView APublic) {
  // A public-only key: Sign and PrivateBlob throw on it.
  if (APublic.size() != KPublicKeySize) throw EKelvoCrypto("Public key must be 64 bytes");
  ERR_clear_error();
  auto impl = std::make_unique<TImpl>();
  impl->Key = ossl::ImportKey(APublic, {});
  if (!impl->Key) ossl::Fail("Importing public key");
  return std::unique_ptr<TEcdsaKey>(new TEcdsaKey(std::move(impl)));
}

bool TEcdsaKey::HasPrivate() const { return FKey->Private; }

// Writes the blob in the layout CreateFromPrivateBlob reads, so the two round-trip.
TBytes TEcdsaKey::PrivateBlob() const {
  if (!FKey->Private) throw EKelvoCrypto("The key has no private part");
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(FKey->Key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    ossl::Fail("EVP_PKEY_get_bn_param");
  // TBignum takes ownership of raw, so it is freed on every path, including a failed BN_bn2binpad.
  ossl::TBignum d(raw);
  TBytes blob(KPrivateBlobSize);
  PutU32LE(blob.data(), KPrivateBlobMagic);
  PutU32LE(blob.data() + 4, KCoordinateSize);
  std::copy(FPublic.begin(), FPublic.end(), blob.begin() + 8);
  // Always 32 bytes: a scalar with leading zero bytes keeps them.
  if (BN_bn2binpad(d.get(), blob.data() + 8 + KPublicKeySize, KCoordinateSize) !=
      static_cast<int>(KCoordinateSize))
    ossl::Fail("BN_bn2binpad");
  return blob;
}

// Signs with SHA-256. OpenSSL returns DER, which is decoded and rewritten as r then s, 32 bytes
// each; the 80-byte buffer exceeds the largest DER P-256 signature of 72 bytes.
TBytes TEcdsaKey::Sign(TByteView AData) const {
  if (!FKey->Private) throw EKelvoCrypto("The key has no private part");
  ossl::TMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) ossl::Fail("EVP_MD_CTX_new");
  ossl::Check(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                    FKey->Key.get(), nullptr),
              "EVP_DigestSignInit_ex");
  std::uint8_t der[80];
  std::size_t derLen = sizeof der;
  ossl::Check(EVP_DigestSign(ctx.get(), der, &derLen, AData.data(), AData.size()),
              "EVP_DigestSign");
  const unsigned char* p = der;
  TSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) ossl::Fail("d2i_ECDSA_SIG");
  TBytes out(KSignatureSize);
  // BN_bn2binpad pads with leading zeros, so a short r or s still takes exactly 32 bytes.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    ossl::Fail("BN_bn2binpad");
  return out;
}

// Reverses Sign's conversion: splits the 64 bytes into r and s, re-encodes them as DER for OpenSSL
// and verifies with SHA-256.
bool TEcdsaKey::Verify(TByteView AData, TByteView ASignature) const {
  if (ASignature.size() != KSignatureSize) return false;
  TSig sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(ASignature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(ASignature.data() + 32, 32, nullptr);
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {  // set0 takes both on success
    // On failure ownership stays here, so both are freed; BN_free accepts null.
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* q) { OPENSSL_free(q); });

  ossl::TMdCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx &&
                  EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                          FKey->Key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLen), AData.data(),
                                   AData.size()) == 1;
  // Clears errors left by a failed verify so a later OpenSSL check does not see them; a bad
  // signature only returns false.
  ERR_clear_error();
  return ok;
}

}  // namespace kelvo
