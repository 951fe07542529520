#pragma once
// The helper's receiver for single-frame mode: assembles one frame at a time and answers
// every chunk with an ack, a nack or nothing.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.h"
#include "client/frames/FrameAssembly.h"
#include "client/frames/FramePackets.h"

namespace kelvo {

class TFrameReceiver {
 public:
  // Chunks of frames larger than `maxFrameBytes` are dropped.
  explicit TFrameReceiver(std::size_t maxFrameBytes = kDefaultMaxFrameBytes);

  // True when this chunk completed a frame (then `blob` holds it). `reply` is an ack, a nack
  // or empty; the caller sends it when not empty.
  bool HandleChunk(TByteView data, std::uint64_t now, TBytes& blob, TBytes& reply);
  // A nack for the frame being assembled when it is incomplete and, with `quietMs` above 0,
  // neither a chunk nor a nack has been seen for that long.
  bool PendingNack(std::uint64_t now, std::uint64_t quietMs, TBytes& reply);

  // Bytes this receiver has set aside for the frame it is assembling.
  std::size_t HeldBytes() const { return FFrame.Reserved(); }

 private:
  TBytes Nack();

  std::size_t FMaxChunks;
  std::uint32_t FFrameID = 0;
  std::uint32_t FDoneID = 0;
  TFrameAssembly FFrame;
  std::optional<std::uint64_t> FLastChunk;
  std::optional<std::uint64_t> FLastNack;
};

}  // namespace kelvo
