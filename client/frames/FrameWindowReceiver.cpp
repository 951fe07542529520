/*
 * Windowed receiver: frames are kept in a map by ID, and FNext is the next one to deliver. A
 * chunk's base ID moves FNext forward and discards frames below it. Room is counted by declared
 * chunk counts: FReserved is the sum of the held frames' Reserved. New frames other than FNext
 * must fit in FCapacity minus one largest frame. Every HandleChunk ends in Deliver, which hands
 * out complete frames in order from FNext up.
 */
#include "client/frames/FrameWindowReceiver.h"

#include <algorithm>

namespace kelvo {

namespace {
bool QuietFor(const std::optional<std::uint64_t>& stamp, std::uint64_t now, std::uint64_t ms) {
  return !stamp || now < *stamp || now - *stamp >= ms;
}
}  // namespace

TFrameWindowReceiver::TFrameWindowReceiver(std::size_t maxFrameBytes, int framesInFlight)
    : FMaxChunks(ChunkCountFor(std::min(maxFrameBytes, kFrameBytesLimit))),
      FMaxFrameReserve(FMaxChunks * kChunkDataBytes),
      FCapacity(FMaxFrameReserve * static_cast<std::size_t>(std::max(framesInFlight, 1))) {}

void TFrameWindowReceiver::Drop(std::map<std::uint32_t, TRxFrame>::iterator it) {
  FReserved -= it->second.Frame.Reserved();
  FFrames.erase(it);
}

bool TFrameWindowReceiver::Admit(std::uint32_t id, std::size_t reserve) const {
  if (id == FNext) return true;  // room for it is always kept free
  std::size_t others = FReserved;
  if (auto it = FFrames.find(FNext); it != FFrames.end()) others -= it->second.Frame.Reserved();
  // FNext's own frame is left out because its room is the one kept free; with 4 frames in flight
  // the others share three largest frames.
  return others + reserve <= FCapacity - FMaxFrameReserve;
}

std::vector<TBytes> TFrameWindowReceiver::Deliver() {
  std::vector<TBytes> out;
  for (auto it = FFrames.find(FNext); it != FFrames.end() && it->second.Frame.Complete();
       it = FFrames.find(FNext)) {
    out.push_back(it->second.Frame.Join());
    Drop(it);
    ++FNext;
  }
  return out;
}

std::vector<TBytes> TFrameWindowReceiver::HandleChunk(TByteView data, std::uint64_t now,
                                                      TBytes& reply) {
  reply.clear();
  const auto c = ParseChunk(data, true);
  // A base ID of 0 or a frame below its own base is refused without reply.
  if (!c || c->Count > FMaxChunks || c->FrameID < c->BaseID || c->BaseID == 0) return {};

  // The sender no longer holds frames below the base ID: give them up and move on.
  if (FNext == 0) {
    FNext = c->BaseID;
  } else if (FNext < c->BaseID) {
    // The iterator is advanced before Drop erases its element.
    for (auto it = FFrames.begin(); it != FFrames.end() && it->first < c->BaseID;) Drop(it++);
    FNext = c->BaseID;
  }

  // The frame was already delivered or given up, so it is acked to stop the sender repeating it.
  if (c->FrameID < FNext) {
    reply = BuildFrameAck(c->FrameID);
    return Deliver();
  }
  // Widened to avoid wrap-around: FNext + 64 is accepted and FNext + 65 ignored, so 65 frames can
  // be in assembly.
  if (std::uint64_t{c->FrameID} - FNext > kWindow) return Deliver();

  auto it = FFrames.find(c->FrameID);
  if (it == FFrames.end()) {
    TFrameAssembly fresh(c->Count);
    // Without room the chunk is dropped without reply.
    if (!Admit(c->FrameID, fresh.Reserved())) return Deliver();
    FReserved += fresh.Reserved();
    it = FFrames.emplace(c->FrameID, TRxFrame{std::move(fresh), {}, {}}).first;
  }
  TRxFrame& f = it->second;
  if (c->Count != f.Frame.Count()) return Deliver();
  // A frame that is complete but waits behind an earlier one is acked again.
  if (f.Frame.Complete()) {
    reply = BuildFrameAck(c->FrameID);
    return Deliver();
  }
  f.LastChunk = now;
  const bool fresh = f.Frame.Store(c->Index, c->Data);
  if (f.Frame.Complete()) {
    reply = BuildFrameAck(c->FrameID);
  } else if (!fresh || c->Index + 1u == c->Count) {
    reply = BuildFrameNack(c->FrameID, f.Frame.Missing(kMaxNackIndexes));
    f.LastNack = now;
  }
  return Deliver();
}

std::vector<TBytes> TFrameWindowReceiver::PendingNacks(std::uint64_t now, std::uint64_t quietMs) {
  std::vector<TBytes> out;
  for (auto& [id, f] : FFrames) {
    if (f.Frame.Complete() || f.Frame.Have() == 0) continue;
    // With quietMs 0 every incomplete frame is nacked at each call.
    if (!QuietFor(f.LastChunk, now, quietMs) || !QuietFor(f.LastNack, now, quietMs)) continue;
    f.LastNack = now;
    out.push_back(BuildFrameNack(id, f.Frame.Missing(kMaxNackIndexes)));
  }
  return out;
}

}  // namespace kelvo
