// Random numbers, hashes, HMAC, HKDF, PBKDF2 and key fingerprints.
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/KelvoCrypto.h"
#include "crypto/OpenSslSupport.h"

namespace kelvo {

namespace {
// SHA-256 output length; also the length of HMAC's zero key.
constexpr std::size_t KHashSize = 32;
}

TBytes RandomBytes(std::size_t n) {
  TBytes out(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so output is drawn in chunks of at most 1 MiB. For example,
    // 3 MiB plus 5 bytes takes four calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 20));
    ossl::Check(RAND_bytes(out.data() + done, chunk), "RAND_bytes");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string RandomDigits(std::size_t n) {
  std::string out;
  out.reserve(n);
  // When n is 0 no bytes are drawn. A round of 16 bytes can yield fewer than 16 digits, so rounds
  // repeat until n digits exist. Bytes 0..249 are 25 full runs of ten, so b % 10 is uniform.
  while (out.size() < n) {
    // Bytes of 250 and above are skipped so that every digit is equally likely.
    for (std::uint8_t b : RandomBytes(16)) {
      if (b >= 250) continue;
      out.push_back(static_cast<char>('0' + b % 10));
      if (out.size() == n) break;
    }
  }
  return out;
}

TBytes Sha256(TByteView data) {
  TBytes out(KHashSize);
  unsigned int len = 0;
  ossl::Check(EVP_Digest(data.data(), data.size(), out.data(), &len, ossl::Sha256Digest(), nullptr),
              "EVP_Digest");
  return out;
}

TBytes HmacSha256(TByteView key, TByteView data) {
  // An absent key counts as 32 zero bytes (the HKDF rule for an absent salt).
  static const std::uint8_t zeroKey[KHashSize] = {};
  const std::uint8_t* k = key.empty() ? zeroKey : key.data();
  const std::size_t kLen = key.empty() ? KHashSize : key.size();
  if (kLen > INT_MAX) throw EKelvoCrypto("HMAC key is too large");
  TBytes out(KHashSize);
  unsigned int len = 0;
  // HMAC returns null on failure, and the length is checked as well.
  if (!HMAC(ossl::Sha256Digest(), k, static_cast<int>(kLen), data.data(), data.size(), out.data(),
            &len) ||
      len != KHashSize)
    ossl::Fail("HMAC");
  return out;
}

TBytes HkdfSha256(TByteView salt, TByteView ikm, TByteView info, std::size_t length) {
  // The block counter is one byte, so 255 blocks are the most there can be.
  if (length > 255 * KHashSize) throw EKelvoCrypto("HKDF output is limited to 8160 bytes");
  // Extract step: the PRK is HMAC keyed with the salt over the input key material. An empty salt
  // becomes 32 zero bytes inside HmacSha256.
  const TBytes prk = HmacSha256(salt, ikm);
  TBytes out;
  out.reserve(length);
  TBytes block;
  // Expand step: block i is HMAC(PRK, previous block || info || i), starting from an empty block.
  // For length 40 this takes all 32 bytes of block 1 and 8 of block 2. The 8160-byte limit keeps i
  // from wrapping.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    const std::uint8_t counter[1] = {i};
    block = HmacSha256(prk, ConcatBytes({block, info, counter}));
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

TBytes Pbkdf2Sha256(std::string_view password, TByteView salt, std::uint32_t iterations,
                    std::size_t length) {
  // A zero length returns before the argument checks, so even zero iterations succeed then.
  if (length == 0) return {};
  // Arguments outside OpenSSL's int range, or zero iterations, fail with a packed invalid-argument
  // code instead of reaching OpenSSL.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX ||
      iterations > INT_MAX || iterations == 0)
    ossl::FailWithCode("PKCS5_PBKDF2_HMAC", ERR_PACK(ERR_LIB_EVP, 0, ERR_R_PASSED_INVALID_ARGUMENT));
  TBytes out(length);
  ossl::Check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations),
                                ossl::Sha256Digest(), static_cast<int>(length), out.data()),
              "PKCS5_PBKDF2_HMAC");
  return out;
}

std::string KeyFingerprint(TByteView key) {
  if (key.empty()) return "(none)";
  const TBytes digest = Sha256(key);
  // The first 8 digest bytes give 16 hex digits, split into four groups of four, such as "1a2b
  // 3c4d 5e6f 7081".
  const std::string hex = BytesToHex(TByteView(digest).first(8));
  return hex.substr(0, 4) + ' ' + hex.substr(4, 4) + ' ' + hex.substr(8, 4) + ' ' +
         hex.substr(12, 4);
}

}  // namespace kelvo
