/*
 * Single-frame receiver: only the highest frame ID seen is assembled. A higher ID discards the
 * partial frame, lower IDs are ignored, and chunks of the last completed ID are answered with a
 * fresh ack. Nacks go out on a duplicate chunk or on a frame's last-index chunk, or later through
 * PendingNack after a quiet time.
 */
#include "client/frames/FrameReceiver.h"

#include <algorithm>

namespace kelvo {

namespace {
std::size_t ChunksFor(std::size_t maxFrameBytes) {
  // Capped at the 16-bit limit; the default 16777216 bytes give 13982 chunks (13981 full ones plus
  // 16 bytes).
  return ChunkCountFor(std::min(maxFrameBytes, kFrameBytesLimit));
}
bool QuietFor(const std::optional<std::uint64_t>& stamp, std::uint64_t now, std::uint64_t ms) {
  // A stamp never set counts as quiet, and so does a clock that went backwards.
  return !stamp || now < *stamp || now - *stamp >= ms;
}
}  // namespace

TFrameReceiver::TFrameReceiver(std::size_t maxFrameBytes) : FMaxChunks(ChunksFor(maxFrameBytes)) {}

TBytes TFrameReceiver::Nack() { return BuildFrameNack(FFrameID, FFrame.Missing(kMaxNackIndexes)); }

bool TFrameReceiver::HandleChunk(TByteView data, std::uint64_t now, TBytes& blob, TBytes& reply) {
  blob.clear();
  reply.clear();
  // Everything about the chunk is checked before the frame being assembled is touched, so a
  // malformed chunk can never replace it.
  const auto c = ParseChunk(data, false);
  if (!c || c->Count > FMaxChunks) return false;
  if (c->FrameID == FDoneID) {
    reply = BuildFrameAck(c->FrameID);
    return false;
  }
  // Once a newer frame has begun, chunks of older ones get no reply.
  if (c->FrameID < FFrameID) return false;
  if (c->FrameID > FFrameID) {
    FFrameID = c->FrameID;
    FFrame = TFrameAssembly(c->Count);
    FLastNack.reset();
  }
  // A chunk whose count disagrees with the frame under way is dropped.
  if (c->Count != FFrame.Count()) return false;
  FLastChunk = now;
  const bool fresh = FFrame.Store(c->Index, c->Data);
  if (FFrame.Complete()) {
    blob = FFrame.Join();
    FDoneID = FFrameID;
    // The empty assembly makes PendingNack stay silent and HeldBytes return 0 until the next
    // frame.
    FFrame = TFrameAssembly();
    reply = BuildFrameAck(FDoneID);
    return true;
  }
  // E.g. count 5 with 0, 1 and 4 received: the chunk at index 4 triggers a nack for {2, 3}.
  if (!fresh || c->Index + 1u == c->Count) {
    reply = Nack();
    FLastNack = now;
  }
  return false;
}

bool TFrameReceiver::PendingNack(std::uint64_t now, std::uint64_t quietMs, TBytes& reply) {
  reply.clear();
  // With quietMs 0 the nack is sent at once.
  if (FFrame.Have() == 0 || FFrame.Complete()) return false;
  if (quietMs > 0 && !(QuietFor(FLastChunk, now, quietMs) && QuietFor(FLastNack, now, quietMs)))
    return false;
  FLastNack = now;
  reply = Nack();
  return true;
}

}  // namespace kelvo
