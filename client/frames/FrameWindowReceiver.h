#pragma once
// The helper's receiver for windowed mode: assembles up to 65 frames at once and hands them
// out strictly in frame-ID order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/Bytes.h"
#include "client/frames/FrameAssembly.h"
#include "client/frames/FramePackets.h"

namespace kelvo {

class TFrameWindowReceiver {
 public:
  // Frames more than this far above the next one to deliver are ignored.
  static constexpr std::uint32_t kWindow = 64;

  // The receiver holds at most `framesInFlight` × `maxFrameBytes` (counted by the chunk
  // counts the sender declares); room for one largest frame is always kept for the next
  // frame to deliver, so delivery can never stall for want of room.
  explicit TFrameWindowReceiver(std::size_t maxFrameBytes = kDefaultMaxFrameBytes,
                                int framesInFlight = 4);

  // The frames that became deliverable, in order. `reply` is an ack, a nack or empty.
  std::vector<TBytes> HandleChunk(TByteView data, std::uint64_t now, TBytes& reply);
  // A nack for every incomplete frame that has been quiet for `quietMs`.
  std::vector<TBytes> PendingNacks(std::uint64_t now, std::uint64_t quietMs);

  std::uint32_t Next() const { return FNext; }
  std::size_t HeldBytes() const { return FReserved; }
  std::size_t Capacity() const { return FCapacity; }

 private:
  struct TRxFrame {
    TFrameAssembly Frame;
    std::optional<std::uint64_t> LastChunk;
    std::optional<std::uint64_t> LastNack;
  };

  void Drop(std::map<std::uint32_t, TRxFrame>::iterator it);
  bool Admit(std::uint32_t id, std::size_t reserve) const;
  std::vector<TBytes> Deliver();

  std::size_t FMaxChunks;
  std::size_t FMaxFrameReserve;
  std::size_t FCapacity;
  std::size_t FReserved = 0;
  std::map<std::uint32_t, TRxFrame> FFrames;
  std::uint32_t FNext = 0;  // 0 until the first chunk arrives
};

}  // namespace kelvo
