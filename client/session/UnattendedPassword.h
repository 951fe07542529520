#pragma once
// The unattended-access password as it is kept in the user's settings: a salted PBKDF2 record,
// never the password itself, and the proof a helper gives for it on one peer link.
//
// Record text (one INI value): "PBKDF2-SHA256:<iterations>:<salt, 32 hex>:<hash, 64 hex>".
// The stored hash is PBKDF2-HMAC-SHA256(password, salt, iterations, 32 bytes); the same 32
// bytes key the proof, so the helped side checks a proof without knowing the password.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace kelvo {

class TUnattendedPassword {
 public:
  static constexpr std::string_view KAlgorithm = "PBKDF2-SHA256";
  static constexpr std::uint32_t KMinIterations = 600'000;
  // A peer may not make us spend longer than this on one challenge.
  static constexpr std::uint32_t KMaxIterations = 10'000'000;
  static constexpr std::size_t KSaltBytes = 16;
  static constexpr std::size_t KHashBytes = 32;

  // A new record with a fresh random salt. Throws std::invalid_argument for an empty password
  // or iterations outside KMinIterations..KMaxIterations.
  static TUnattendedPassword Make(std::string_view APassword, std::uint32_t AIterations = KMinIterations);
  // Reads a record text; nothing for anything malformed, another algorithm or too few or too
  // many iterations.
  static std::optional<TUnattendedPassword> Parse(std::string_view AText);
  std::string ToText() const;

  // True when the password matches (the comparison takes the same time wherever it differs).
  bool Check(std::string_view APassword) const;

  std::uint32_t Iterations() const { return FIterations; }
  const TBytes& Salt() const { return FSalt; }
  const TBytes& Hash() const { return FHash; }

 private:
  TUnattendedPassword() = default;
  std::uint32_t FIterations = 0;
  TBytes FSalt;
  TBytes FHash;
};

// The key a proof is made with: PBKDF2-HMAC-SHA256(password, salt, iterations, 32 bytes).
TBytes UnattendedKey(std::string_view APassword, TByteView ASalt, std::uint32_t AIterations);
// HMAC-SHA256 under AKey of a fixed label, the challenge nonce and both peers' session public
// keys (the helped side's first), so a proof is worth nothing on another link.
TBytes UnattendedProof(TByteView AKey, TByteView ANonce, TByteView AHelpedKey, TByteView AHelperKey);

}  // namespace kelvo
