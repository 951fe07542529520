#pragma once
// Small counting windows for the relay's limits: a fixed window that counts and remembers what
// it refused, and a token bucket for a rate per second. Both are fed the current tick.
#include <algorithm>
#include <cstdint>

namespace kelvo {

// At most ALimit accepted per window of AWindowMs; refusals are counted in Suppressed until the
// owner reports and clears them.
struct TWindowBudget {
  std::uint64_t WindowStart = 0;
  std::int32_t Count = 0;
  std::int64_t Suppressed = 0;

  bool Allow(std::uint64_t ANow, std::int32_t ALimit, std::uint64_t AWindowMs) {
    if (WindowStart == 0 || ANow - WindowStart > AWindowMs) {
      WindowStart = ANow == 0 ? 1 : ANow;
      Count = 0;
    }
    if (Count >= ALimit) {
      ++Suppressed;
      return false;
    }
    ++Count;
    return true;
  }
  bool Expired(std::uint64_t ANow, std::uint64_t AWindowMs) const { return ANow - WindowStart > AWindowMs; }
};

// ARate tokens a second, at most ARate in store.
class TTokenBucket {
 public:
  explicit TTokenBucket(std::uint32_t ARate) : FRate(ARate), FTokens(ARate) {}
  bool Take(std::uint64_t ANow) {
    if (ANow > FLast) {
      const std::uint64_t Add = (ANow - FLast) * FRate / 1000;
      if (Add > 0) {
        FTokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(FRate, FTokens + Add));
        FLast = ANow;
      }
    }
    if (FTokens == 0) return false;
    --FTokens;
    return true;
  }

 private:
  std::uint32_t FRate;
  std::uint32_t FTokens;
  std::uint64_t FLast = 0;
};

}  // namespace kelvo
