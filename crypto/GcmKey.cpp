// AES-256-GCM with a 12-byte nonce and a separate 16-byte tag. Each key keeps one encryption
// and one decryption context for its whole life; a call only sets the nonce.
#include <openssl/err.h>

#include <climits>

#include "crypto/KelvoCrypto.h"
#include "crypto/OpenSslSupport.h"

namespace kelvo {

// Each context pointer is null when the key was built without that direction, which is how
// EncryptTo and DecryptTo tell a one-way key.
struct TGcmKey::TImpl {
  ossl::TCipherCtx Enc;
  ossl::TCipherCtx Dec;
};

// The key is bound to each context once here, with no nonce. The contexts are built in a local
// TImpl and moved into FKey only at the end, so a throw frees whatever was made.
TGcmKey::TGcmKey(TByteView AKey, TGcmUse AUse) {
  if (AKey.size() != KGcmKeySize) throw EKelvoCrypto("AES-256 needs a 32-byte key");
  const EVP_CIPHER* cipher = ossl::AesGcmCipher();
  auto impl = std::make_unique<TImpl>();
  // Both and Encrypt get an encryption context, Both and Decrypt a decryption one.
  if (AUse != TGcmUse::Decrypt) {
    impl->Enc.reset(EVP_CIPHER_CTX_new());
    if (!impl->Enc) ossl::Fail("EVP_CIPHER_CTX_new");
    ossl::Check(EVP_EncryptInit_ex2(impl->Enc.get(), cipher, AKey.data(), nullptr, nullptr),
                "EVP_EncryptInit_ex2");
  }
  if (AUse != TGcmUse::Encrypt) {
    impl->Dec.reset(EVP_CIPHER_CTX_new());
    if (!impl->Dec) ossl::Fail("EVP_CIPHER_CTX_new");
    ossl::Check(EVP_DecryptInit_ex2(impl->Dec.get(), cipher, AKey.data(), nullptr, nullptr),
                "EVP_DecryptInit_ex2");
  }
  FKey = std::move(impl);
}

TGcmKey::~TGcmKey() = default;

TBytes TGcmKey::Encrypt(TByteView ANonce, TByteView AAad, TByteView APlain, TBytes& ATag) {
  // GCM ciphertext is exactly as long as the plaintext, and the tag always takes KGcmTagSize
  // bytes.
  TBytes cipher(APlain.size());
  ATag.resize(KGcmTagSize);
  EncryptTo(ANonce, AAad, APlain, cipher.data(), ATag.data());
  return cipher;
}

void TGcmKey::EncryptTo(TByteView ANonce, TByteView AAad, TByteView APlain, std::uint8_t* AOut,
                        std::uint8_t* ATag) {
  if (ANonce.size() != KGcmNonceSize) throw EKelvoCrypto("AES-GCM needs a 12-byte nonce");
  // OpenSSL takes lengths as int, so larger inputs are refused before any cast.
  if (AAad.size() > INT_MAX || APlain.size() > INT_MAX)
    throw EKelvoCrypto("AES-GCM input is too large");
  EVP_CIPHER_CTX* ctx = FKey->Enc.get();
  if (!ctx) throw EKelvoCrypto("This AES-GCM key only decrypts");
  int len = 0;
  // Passing null for cipher and key keeps the key already set and only resets the nonce, so every
  // call starts a fresh message on the same context.
  ossl::Check(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, ANonce.data(), nullptr),
              "EVP_EncryptInit_ex2");
  // AAD goes in with a null output buffer: it is authenticated but not encrypted. Empty parts skip
  // their update call.
  if (!AAad.empty())
    ossl::Check(EVP_EncryptUpdate(ctx, nullptr, &len, AAad.data(), static_cast<int>(AAad.size())),
                "EVP_EncryptUpdate");
  if (!APlain.empty())
    ossl::Check(
        EVP_EncryptUpdate(ctx, AOut, &len, APlain.data(), static_cast<int>(APlain.size())),
        "EVP_EncryptUpdate");
  // The pointer past the ciphertext is where Final would append output. The tag can be read only
  // after Final.
  ossl::Check(EVP_EncryptFinal_ex(ctx, AOut + APlain.size(), &len), "EVP_EncryptFinal_ex");
  ossl::Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(KGcmTagSize), ATag),
              "EVP_CIPHER_CTX_ctrl");
}

bool TGcmKey::Decrypt(TByteView ANonce, TByteView AAad, TByteView ACipher, TByteView ATag,
                      TBytes& APlain) {
  APlain.resize(ACipher.size());
  if (!DecryptTo(ANonce, AAad, ACipher, ATag, APlain.data())) {
    // On a bad tag the caller gets an empty buffer, never partial plaintext.
    APlain.clear();
    return false;
  }
  return true;
}

bool TGcmKey::DecryptTo(TByteView ANonce, TByteView AAad, TByteView ACipher, TByteView ATag,
                        std::uint8_t* AOut) {
  // Unlike EncryptTo, bad sizes return false like a failed tag, so callers handle a single failure
  // path.
  if (ANonce.size() != KGcmNonceSize || ATag.size() != KGcmTagSize) return false;
  if (AAad.size() > INT_MAX || ACipher.size() > INT_MAX) return false;
  EVP_CIPHER_CTX* ctx = FKey->Dec.get();
  if (!ctx) return false;  // an encrypt-only key
  int len = 0;
  // The tag is copied into the context; OpenSSL wants a writable pointer.
  std::uint8_t tag[KGcmTagSize];
  std::copy(ATag.begin(), ATag.end(), tag);
  // The chain stops at the first step that fails. The expected tag must be set before Final, which
  // compares it against the computed one.
  const bool ok =
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, ANonce.data(), nullptr) == 1 &&
      (AAad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &len, AAad.data(), static_cast<int>(AAad.size())) == 1) &&
      (ACipher.empty() || EVP_DecryptUpdate(ctx, AOut, &len, ACipher.data(),
                                            static_cast<int>(ACipher.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(KGcmTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, AOut + ACipher.size(), &len) == 1;
  if (!ok) {
    // The queue is cleared so a rejected packet leaves no error behind for a later Fail to report.
    ERR_clear_error();
    // Unauthenticated plaintext never leaves.
    if (!ACipher.empty()) OPENSSL_cleanse(AOut, ACipher.size());
  }
  return ok;
}

}  // namespace kelvo
