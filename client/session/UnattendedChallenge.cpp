/*
 * Encodes and checks the challenge bytes, and counts wrong proofs toward a time-limited lock-out.
 */
#include "client/session/UnattendedChallenge.h"

#include "client/session/UnattendedPassword.h"

namespace kelvo {

namespace {
// 1 + 4 + 16 + 32 = 53 bytes; ParseChallenge accepts no other length.
constexpr std::size_t KChallengeBytes =
    1 + 4 + TUnattendedPassword::KSaltBytes + KChallengeNonceBytes;
}

TBytes BuildChallenge(const TUnattendedChallenge& AChallenge) {
  TBytes out(5);
  out[0] = KChallengeVersion;
  PutU32LE(out.data() + 1, AChallenge.Iterations);
  out.insert(out.end(), AChallenge.Salt.begin(), AChallenge.Salt.end());
  out.insert(out.end(), AChallenge.Nonce.begin(), AChallenge.Nonce.end());
  return out;
}

std::optional<TUnattendedChallenge> ParseChallenge(TByteView APayload) {
  if (APayload.size() != KChallengeBytes || APayload[0] != KChallengeVersion) return std::nullopt;
  TUnattendedChallenge c;
  c.Iterations = GetU32LE(APayload.data() + 1);
  // The same bounds as the stored record, so a peer cannot ask for a derivation that is too cheap
  // or too long.
  if (c.Iterations < TUnattendedPassword::KMinIterations || c.Iterations > TUnattendedPassword::KMaxIterations)
    return std::nullopt;
  auto salt = APayload.subspan(5, TUnattendedPassword::KSaltBytes);
  auto nonce = APayload.subspan(5 + TUnattendedPassword::KSaltBytes);
  c.Salt.assign(salt.begin(), salt.end());
  c.Nonce.assign(nonce.begin(), nonce.end());
  return c;
}

// Entries older than KWindowMs are dropped first. The fifth wrong proof inside one window clears
// the count and locks until ANowMs + KLockMs. For example, proofs at minutes 0, 1, 2, 3 and 4 lock
// until minute 14.
bool TUnattendedGate::Wrong(std::uint64_t ANowMs) {
  while (!FWrong.empty() && ANowMs - FWrong.front() >= KWindowMs) FWrong.pop_front();
  FWrong.push_back(ANowMs);
  if (static_cast<int>(FWrong.size()) < KMaxWrong) return false;
  FWrong.clear();
  FLockedUntil = ANowMs + KLockMs;
  return true;
}

}  // namespace kelvo
