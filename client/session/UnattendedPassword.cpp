/*
 * Makes, stores, reads and checks the salted PBKDF2 password record, and derives the key and HMAC
 * proof a helper sends for one link.
 */
#include "client/session/UnattendedPassword.h"

#include <stdexcept>

#include "base/Hex.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo {

namespace {

constexpr std::string_view KProofLabel = "kelvo unattended proof v1";

std::optional<std::uint32_t> ParseIterations(std::string_view AText) {
  // At most ten digits, so the value cannot overflow 64 bits before the range check.
  if (AText.empty() || AText.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < TUnattendedPassword::KMinIterations || v > TUnattendedPassword::KMaxIterations) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

TUnattendedPassword TUnattendedPassword::Make(std::string_view APassword, std::uint32_t AIterations) {
  if (APassword.empty()) throw std::invalid_argument("the password is empty");
  if (AIterations < KMinIterations || AIterations > KMaxIterations)
    throw std::invalid_argument("iterations out of range");
  TUnattendedPassword r;
  r.FIterations = AIterations;
  // A fresh salt each time, so two records of the same password differ.
  r.FSalt = RandomBytes(KSaltBytes);
  r.FHash = UnattendedKey(APassword, r.FSalt, AIterations);
  return r;
}

std::optional<TUnattendedPassword> TUnattendedPassword::Parse(std::string_view AText) {
  // Exactly four colon-separated parts: a missing colon, or another colon inside the last part,
  // rejects the text.
  std::string_view parts[4];
  std::size_t n = 0;
  while (n < 4) {
    std::size_t colon = AText.find(':');
    if (n == 3) {
      if (colon != std::string_view::npos) return std::nullopt;
      parts[n++] = AText;
      break;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    parts[n++] = AText.substr(0, colon);
    AText.remove_prefix(colon + 1);
  }
  if (parts[0] != KAlgorithm) return std::nullopt;
  auto iterations = ParseIterations(parts[1]);
  if (!iterations) return std::nullopt;
  TUnattendedPassword r;
  r.FIterations = *iterations;
  r.FSalt = HexToBytes(parts[2]);
  r.FHash = HexToBytes(parts[3]);
  // The length check rejects salt or hash text that does not decode to 16 and 32 bytes.
  if (r.FSalt.size() != KSaltBytes || r.FHash.size() != KHashBytes) return std::nullopt;
  return r;
}

std::string TUnattendedPassword::ToText() const {
  return std::string(KAlgorithm) + ":" + std::to_string(FIterations) + ":" + BytesToHex(FSalt) + ":" +
         BytesToHex(FHash);
}

bool TUnattendedPassword::Check(std::string_view APassword) const {
  // An empty password never matches, whatever the record holds.
  if (APassword.empty()) return false;
  return SameBytesConst(UnattendedKey(APassword, FSalt, FIterations), FHash);
}

TBytes UnattendedKey(std::string_view APassword, TByteView ASalt, std::uint32_t AIterations) {
  return Pbkdf2Sha256(APassword, ASalt, AIterations, TUnattendedPassword::KHashBytes);
}

TBytes UnattendedProof(TByteView AKey, TByteView ANonce, TByteView AHelpedKey, TByteView AHelperKey) {
  // Both sides must concatenate label, nonce, helped key and helper key in this order, or the
  // proofs differ.
  TBytes label = Utf8Bytes(KProofLabel);
  return HmacSha256(AKey, ConcatBytes({label, ANonce, AHelpedKey, AHelperKey}));
}

}  // namespace kelvo
