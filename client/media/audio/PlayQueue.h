#pragma once
// The player's jitter buffer, without a sound system: up to 16 fixed buffers of decoded 16-bit
// samples, handed to the output in order. At most 10 are queued; playback pauses when the queue
// runs dry and starts again once 3 blocks are waiting (60 ms).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo {

class TPlayQueue {
 public:
  static constexpr int kBuffers = 16;
  static constexpr std::size_t kBufferBytes = 2560;  // 1280 samples: the longest packet
  static constexpr int kMaxInUse = 10;
  static constexpr int kStartAt = 3;

  // Queues one packet of µ-law bytes: dropped when 10 are queued already, ignored when empty or
  // longer than 1280 bytes.
  void Play(std::span<const std::uint8_t> APacket);
  // Drops everything queued and pauses until 3 new blocks are there.
  void Clear();
  // The output takes up to AMax samples; returns how many it got (none while paused).
  std::size_t Read(std::int16_t* AOut, std::size_t AMax);

  bool Waiting() const { return FWaiting; }
  int InUse() const { return FCount; }
  // Samples queued and not yet read.
  std::size_t QueuedSamples() const;
  std::uint64_t Dropped() const { return FDropped; }

 private:
  struct TBuf {
    std::array<std::int16_t, kBufferBytes / 2> Data{};
    std::size_t Len = 0;   // samples
    std::size_t Read = 0;  // samples already given to the output
  };
  std::array<TBuf, kBuffers> FBufs;
  int FFirst = 0;  // the oldest buffer in use
  int FCount = 0;  // buffers in use
  bool FWaiting = true;
  std::uint64_t FDropped = 0;
};

}  // namespace kelvo
