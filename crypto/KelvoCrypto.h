#pragma once
// The only place where cryptography is done: ECDH/ECDSA P-256, AES-256-GCM, SHA-256, HMAC,
// HKDF, PBKDF2, random numbers, and the key schedules of the relay handshake and the peer link.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/Hex.h"

namespace kelvo {

class EKelvoCrypto : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t KPublicKeySize = 64;
inline constexpr std::size_t KSignatureSize = 64;
inline constexpr std::size_t KPrivateBlobSize = 104;
inline constexpr std::size_t KGcmKeySize = 32;
inline constexpr std::size_t KGcmNonceSize = 12;
inline constexpr std::size_t KGcmTagSize = 16;

// An ephemeral P-256 key pair for key agreement.
class TEcdhKey {
 public:
  TEcdhKey();  // generates a fresh pair
  // The pair of a known 32-byte private scalar (published test vectors); throws for a scalar
  // that is not a valid P-256 private key.
  static std::unique_ptr<TEcdhKey> CreateFromPrivate(TByteView AScalar);
  ~TEcdhKey();
  TEcdhKey(const TEcdhKey&) = delete;
  TEcdhKey& operator=(const TEcdhKey&) = delete;

  const TBytes& PublicKey() const { return FPublic; }
  // 32-byte raw shared secret (x coordinate, big-endian). Throws EKelvoCrypto on a bad peer key.
  TBytes SharedSecret(TByteView APeerPublic) const;

 private:
  struct TImpl;
  explicit TEcdhKey(std::unique_ptr<TImpl> AImpl);
  std::unique_ptr<TImpl> FKey;
  TBytes FPublic;
};

// A P-256 signing key (or a verify-only key).
class TEcdsaKey {
 public:
  static std::unique_ptr<TEcdsaKey> CreateNew();
  static std::unique_ptr<TEcdsaKey> CreateFromPrivateBlob(TByteView ABlob);
  static std::unique_ptr<TEcdsaKey> CreateFromPublic(TByteView APublic);
  ~TEcdsaKey();
  TEcdsaKey(const TEcdsaKey&) = delete;
  TEcdsaKey& operator=(const TEcdsaKey&) = delete;

  const TBytes& PublicKey() const { return FPublic; }
  bool HasPrivate() const;
  TBytes PrivateBlob() const;           // 104 bytes; throws for a verify-only key
  TBytes Sign(TByteView AData) const;   // 64 bytes r||s over SHA-256(AData)
  bool Verify(TByteView AData, TByteView ASignature) const;  // never throws for a bad signature

  struct TImpl;

 private:
  explicit TEcdsaKey(std::unique_ptr<TImpl> AImpl);
  std::unique_ptr<TImpl> FKey;
  TBytes FPublic;
};

// What an AES-GCM key is used for: a key of one direction keeps only the context it needs
// (a context holds about a kilobyte, and a relay holds a channel per client).
enum class TGcmUse { Both, Encrypt, Decrypt };

// An AES-256-GCM key. The cipher contexts live as long as the key; only the nonce is set per call.
class TGcmKey {
 public:
  // 32 bytes, else "AES-256 needs a 32-byte key". Encrypting with a decrypt-only key throws;
  // decrypting with an encrypt-only key fails like a bad tag.
  explicit TGcmKey(TByteView AKey, TGcmUse AUse = TGcmUse::Both);
  ~TGcmKey();
  TGcmKey(const TGcmKey&) = delete;
  TGcmKey& operator=(const TGcmKey&) = delete;

  TBytes Encrypt(TByteView ANonce, TByteView AAad, TByteView APlain, TBytes& ATag);
  // Writes ciphertext into AOut (APlain.size() bytes) and the tag into ATag (16 bytes).
  void EncryptTo(TByteView ANonce, TByteView AAad, TByteView APlain, std::uint8_t* AOut,
                 std::uint8_t* ATag);
  bool Decrypt(TByteView ANonce, TByteView AAad, TByteView ACipher, TByteView ATag, TBytes& APlain);
  // Writes the plaintext into AOut (ACipher.size() bytes); false on a bad tag.
  bool DecryptTo(TByteView ANonce, TByteView AAad, TByteView ACipher, TByteView ATag,
                 std::uint8_t* AOut);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FKey;
};

TBytes RandomBytes(std::size_t n);
std::string RandomDigits(std::size_t n);
TBytes Sha256(TByteView data);
TBytes HmacSha256(TByteView key, TByteView data);
TBytes HkdfSha256(TByteView salt, TByteView ikm, TByteView info, std::size_t length);
TBytes Pbkdf2Sha256(std::string_view password, TByteView salt, std::uint32_t iterations,
                    std::size_t length);

// "(none)" for an empty key, else four groups of four hex digits of SHA-256(key).
std::string KeyFingerprint(TByteView key);

// Labels that keep the uses of the key material apart. Every copy of every program must use
// exactly these bytes: changing one breaks every handshake and every peer link.
inline constexpr std::string_view KHandshakeLabel = "KELVO-RELAY-HANDSHAKE-V1";
inline constexpr std::string_view KClientToRelayLabel = "client to relay v1";
inline constexpr std::string_view KRelayToClientLabel = "relay to client v1";
inline constexpr std::string_view KLowToHighLabel = "kelvo peer low to high v1";
inline constexpr std::string_view KHighToLowLabel = "kelvo peer high to low v1";
inline constexpr std::string_view KCheckNumberLabel = "kelvo check number v2";

// The handshake label followed by the four arguments (64 + 16 + 64 + 64 bytes).
TBytes RelayTranscript(TByteView clientEcdhPublic, TByteView clientRandom,
                       TByteView relayEcdhPublic, TByteView relaySigningPublic);

struct TRelayKeys {
  TBytes C2S;
  TBytes S2C;
};
TRelayKeys RelaySessionKeys(TByteView secret, TByteView clientRandom);

struct TPeerKeys {
  TBytes SendKey;
  TBytes RecvKey;
  std::uint32_t SendLabel = 0;
  std::uint32_t RecvLabel = 0;
};
TPeerKeys PeerSessionKeys(TByteView secret, TByteView myPublic, TByteView peerPublic);

// scrypt (RFC 7914) through OpenSSL; N a power of two above 1.
struct TScryptCost {
  std::uint64_t N;
  std::uint32_t R;
  std::uint32_t P;
};
TBytes Scrypt(TByteView APassword, TByteView ASalt, const TScryptCost& ACost, std::size_t ALength);

// The cost of one check number: 32 MiB and a good tenth of a second of one core, so that a
// relay that swaps keys cannot try a million of its own in search of matching digits.
inline constexpr TScryptCost KCheckNumberCost{1u << 15, 8, 1};
// "ddd ddd": the first four bytes (big-endian) of scrypt(low key || high key, salt = the
// check-number label) modulo 1 000 000. Slow on purpose: callers run it off their loop thread.
// Only tests pass a cheaper cost.
std::string PeerCheckNumber(TByteView myPublic, TByteView peerPublic,
                            const TScryptCost& ACost = KCheckNumberCost);

}  // namespace kelvo
