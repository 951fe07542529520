/*
 * Holds one frame's chunks by index, with a received flag per index and a count of stored chunks.
 * Duplicates are rejected, and the frame is complete once every index has arrived. Reserved counts
 * full-size chunks, whatever the real data sizes are.
 */
#include "client/frames/FrameAssembly.h"

#include "client/frames/FramePackets.h"

namespace kelvo {

// For example 3 chunks reserve 3600 bytes even when the last chunk is short.
std::size_t TFrameAssembly::Reserved() const { return FChunks.size() * kChunkDataBytes; }

bool TFrameAssembly::Store(std::uint16_t index, TByteView data) {
  // An index out of range is also refused; a default-constructed assembly refuses every index.
  if (index >= FChunks.size() || FGot[index]) return false;
  FChunks[index].assign(data.begin(), data.end());
  FGot[index] = true;
  ++FHave;
  return true;
}

std::vector<std::uint16_t> TFrameAssembly::Missing(std::size_t max) const {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < FGot.size() && out.size() < max; ++i)
    if (!FGot[i]) out.push_back(static_cast<std::uint16_t>(i));
  return out;
}

TBytes TFrameAssembly::Join() const {
  std::size_t total = 0;
  for (const TBytes& c : FChunks) total += c.size();
  TBytes out;
  out.reserve(total);
  for (const TBytes& c : FChunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace kelvo
