#pragma once
// Clocks behind an interface, so that time-outs and timers can run on virtual time in tests.
#include <atomic>
#include <cstdint>

namespace kelvo {

class ITickClock {
 public:
  virtual ~ITickClock() = default;
  // Monotonic milliseconds since an arbitrary start; never goes back.
  virtual std::uint64_t TickMs() const = 0;
  // Wall-clock time as Unix milliseconds (UTC).
  virtual std::int64_t UnixMs() const = 0;
  // Wall-clock time as whole Unix seconds (rounded down).
  std::int64_t UnixSeconds() const;
};

// The system's monotonic and real-time clocks.
class TRealTickClock final : public ITickClock {
 public:
  std::uint64_t TickMs() const override;
  std::int64_t UnixMs() const override;
};

// One process-wide real clock for code that is not given another.
ITickClock& RealTickClock();

// A clock that moves only when told to; safe to read and move from several threads.
class TManualTickClock final : public ITickClock {
 public:
  explicit TManualTickClock(std::uint64_t ATickMs = 1000, std::int64_t AUnixMs = 1'700'000'000'000);
  std::uint64_t TickMs() const override { return FTick.load(); }
  std::int64_t UnixMs() const override { return FUnix.load(); }
  // Moves both clocks forward.
  void Advance(std::uint64_t AMs);
  // Sets the wall clock alone (it may jump either way, as a real one can).
  void SetUnixMs(std::int64_t AUnixMs) { FUnix.store(AUnixMs); }

 private:
  std::atomic<std::uint64_t> FTick;
  std::atomic<std::int64_t> FUnix;
};

}  // namespace kelvo
