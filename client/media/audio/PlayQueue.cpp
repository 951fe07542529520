/*
 * Runs the jitter ring. Play decodes µ-law into the slot after the last one in use, and Read
 * copies samples from the oldest slot onward, freeing each slot once it has been fully read.
 * FWaiting blocks Read until a refill. With 16 slots and at most 10 in use, the write slot is
 * always a free one.
 */
#include "client/media/audio/PlayQueue.h"

#include <algorithm>

#include "client/media/audio/AudioConvert.h"

namespace kelvo {

void TPlayQueue::Play(std::span<const std::uint8_t> APacket) {
  if (FCount >= kMaxInUse) {
    ++FDropped;  // 180 ms or more already waiting
    return;
  }
  if (FCount == 0) FWaiting = true;  // ran dry: wait for a few blocks before playing again
  if (APacket.empty() || APacket.size() > kMaxSoundPacket) return;
  // FFirst 14 and FCount 3 write to slot 1.
  TBuf& b = FBufs[std::size_t((FFirst + FCount) % kBuffers)];
  for (std::size_t i = 0; i < APacket.size(); ++i) b.Data[i] = MuLawDecode(APacket[i]);
  b.Len = APacket.size();
  b.Read = 0;
  ++FCount;
  if (FWaiting && FCount >= kStartAt) FWaiting = false;
}

void TPlayQueue::Clear() {
  FFirst = 0;
  FCount = 0;
  FWaiting = true;
}

std::size_t TPlayQueue::Read(std::int16_t* AOut, std::size_t AMax) {
  if (FWaiting) return 0;
  std::size_t done = 0;
  while (done < AMax && FCount > 0) {
    TBuf& b = FBufs[std::size_t(FFirst)];
    // A read may stop partway through a buffer, and b.Read keeps the place: with 1280-sample
    // blocks and 2048-sample reads, the first read takes block one and 768 samples of block two.
    const std::size_t n = std::min(AMax - done, b.Len - b.Read);
    std::copy_n(b.Data.begin() + std::ptrdiff_t(b.Read), n, AOut + done);
    b.Read += n;
    done += n;
    if (b.Read == b.Len) {
      FFirst = (FFirst + 1) % kBuffers;
      --FCount;
    }
  }
  return done;
}

std::size_t TPlayQueue::QueuedSamples() const {
  std::size_t n = 0;
  for (int i = 0; i < FCount; ++i) {
    const TBuf& b = FBufs[std::size_t((FFirst + i) % kBuffers)];
    n += b.Len - b.Read;
  }
  return n;
}

}  // namespace kelvo
