#pragma once
// The unattended-access exchange on the peer link: the helped side's challenge (channel kind
// 20) and the helper's proof (kind 21), and the lock-out after repeated wrong proofs.
#include <cstdint>
#include <deque>
#include <optional>

#include "base/Bytes.h"

namespace kelvo {

inline constexpr std::uint8_t KChallengeVersion = 1;
inline constexpr std::size_t KChallengeNonceBytes = 32;

struct TUnattendedChallenge {
  std::uint32_t Iterations = 0;
  TBytes Salt;   // 16 bytes
  TBytes Nonce;  // 32 bytes
};

// Version byte, iterations (32-bit little-endian), salt, nonce.
TBytes BuildChallenge(const TUnattendedChallenge& AChallenge);
// Nothing for another version, a wrong length or iterations outside the accepted range.
std::optional<TUnattendedChallenge> ParseChallenge(TByteView APayload);

// Wrong proofs within a time window lock proofs out for a while. One gate lives as long as the
// program, so reconnecting does not reset it.
class TUnattendedGate {
 public:
  static constexpr int KMaxWrong = 5;
  static constexpr std::uint64_t KWindowMs = 10 * 60 * 1000;
  static constexpr std::uint64_t KLockMs = 10 * 60 * 1000;

  bool Locked(std::uint64_t ANowMs) const { return FLockedUntil && ANowMs < FLockedUntil; }
  // Counts a wrong proof; true when it starts a lock-out.
  bool Wrong(std::uint64_t ANowMs);

 private:
  std::deque<std::uint64_t> FWrong;
  std::uint64_t FLockedUntil = 0;
};

}  // namespace kelvo
