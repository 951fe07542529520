/*
 * Implements the clocks. The real clock reads std::chrono's steady and system clocks. The manual
 * clock keeps both times in atomics that only Advance and SetUnixMs change. UnixSeconds derives
 * its value from whichever UnixMs is in use.
 */
#include "base/TickClock.h"

#include <chrono>

namespace kelvo {

std::int64_t ITickClock::UnixSeconds() const {
  const std::int64_t ms = UnixMs();
  // Rounds down for times before 1970 as well: -1500 ms gives -2, not -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::uint64_t TRealTickClock::TickMs() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::int64_t TRealTickClock::UnixMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ITickClock& RealTickClock() {
  // A function-local static is built once, on first use, and that first use is thread-safe.
  static TRealTickClock clock;
  return clock;
}

TManualTickClock::TManualTickClock(std::uint64_t ATickMs, std::int64_t AUnixMs) : FTick(ATickMs), FUnix(AUnixMs) {}

void TManualTickClock::Advance(std::uint64_t AMs) {
  FTick.fetch_add(AMs);
  FUnix.fetch_add(static_cast<std::int64_t>(AMs));
}

}  // namespace kelvo
