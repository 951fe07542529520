// Ephemeral P-256 key agreement.
#include <openssl/err.h>

#include "crypto/KelvoCrypto.h"
#include "crypto/OpenSslSupport.h"

namespace kelvo {

// Keeps the OpenSSL key out of the header; TEcdhKey reaches it through FKey.
struct TEcdhKey::TImpl {
  ossl::TPkey Key;
};

// Generates a fresh key pair and caches its public point in FPublic, so reading it needs no
// OpenSSL call.
TEcdhKey::TEcdhKey() : FKey(std::make_unique<TImpl>()) {
  FKey->Key = ossl::GenerateKey();
  FPublic = ossl::ExportPublic(FKey->Key.get(), "EVP_PKEY_get_octet_string_param");
}

TEcdhKey::TEcdhKey(std::unique_ptr<TImpl> AImpl) : FKey(std::move(AImpl)) {
  FPublic = ossl::ExportPublic(FKey->Key.get(), "EVP_PKEY_get_octet_string_param");
}

std::unique_ptr<TEcdhKey> TEcdhKey::CreateFromPrivate(TByteView AScalar) {
  // The public point is derived from the scalar first because ImportKey takes both; a scalar that
  // yields no point fails there.
  const TBytes pub = ossl::PublicFromScalar(AScalar, "Importing private key");
  auto impl = std::make_unique<TImpl>();
  impl->Key = ossl::ImportKey(pub, AScalar);
  if (!impl->Key) ossl::Fail("Importing private key");
  return std::unique_ptr<TEcdhKey>(new TEcdhKey(std::move(impl)));
}

TEcdhKey::~TEcdhKey() = default;

// Imports the peer point, which ImportKey checks, runs ECDH with the own private key and returns
// the 32-byte x coordinate; any OpenSSL failure throws.
TBytes TEcdhKey::SharedSecret(TByteView APeerPublic) const {
  if (APeerPublic.size() != KPublicKeySize) throw EKelvoCrypto("Public key must be 64 bytes");
  // Clears stale OpenSSL errors so that a failure reported below carries the error of this call.
  ERR_clear_error();
  ossl::TPkey peer = ossl::ImportKey(APeerPublic, {});
  if (!peer) ossl::Fail("Importing public key");

  ossl::TPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, FKey->Key.get(), nullptr));
  if (!ctx) ossl::Fail("EVP_PKEY_CTX_new_from_pkey");
  ossl::Check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
  // ImportKey has checked the point already; the derive need not check it again.
  ossl::Check(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0), "EVP_PKEY_derive_set_peer");
  // OpenSSL hands out the x coordinate of the shared point, most significant byte first.
  TBytes secret(32);
  std::size_t len = secret.size();
  ossl::Check(EVP_PKEY_derive(ctx.get(), secret.data(), &len), "EVP_PKEY_derive");
  // A derive that writes fewer than 32 bytes is treated as a failure rather than returning a short
  // secret.
  if (len != secret.size()) ossl::FailWithCode("EVP_PKEY_derive", 0);
  return secret;
}

}  // namespace kelvo
