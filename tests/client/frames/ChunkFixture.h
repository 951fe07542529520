/*
 * Builds the legacy and windowed chunk packets of one frame, byte for byte, so receiver tests can
 * feed them in any order and drop or repeat them. The blobs are reproducible, so a delivered frame
 * can be compared with the original. NackIndexes turns a receiver's reply back into the list of
 * chunk indexes it asks for.
 */
#pragma once
// Builds the chunk packets of one frame for the receiver tests.
#include <vector>

#include "client/frames/FramePackets.h"

namespace kelvo::test {

// Byte i is i*31+salt truncated to 8 bits, so two salts give different frames of the same size.
inline TBytes FrameBlob(std::size_t n, std::uint8_t salt) {
  TBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

inline TBytes RawChunk(bool windowed, std::uint32_t id, std::uint16_t index, std::uint16_t count,
                       TByteView data, std::uint32_t base = 1) {
  // Kind byte, then the frame id as u32 LE at 1, the index at 5 and the count at 7. The windowed
  // form adds the base id at 9, giving a 9- or 13-byte header.
  TBytes p(windowed ? 13 : 9);
  p[0] = windowed ? pkFrameChunkWindow : pkFrameChunk;
  PutU32LE(&p[1], id);
  PutU16LE(&p[5], index);
  PutU16LE(&p[7], count);
  if (windowed) PutU32LE(&p[9], base);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// The chunk packets of `blob` as frame `id`.
inline std::vector<TBytes> ChunksOf(bool windowed, std::uint32_t id, const TBytes& blob, std::uint32_t base = 1) {
  const std::size_t count = ChunkCountFor(blob.size());
  std::vector<TBytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Clamping keeps the subspan in range; an empty blob still yields one chunk with no data. With
    // 1200-byte chunks, 4805 bytes give five chunks, the last holding 5 bytes.
    const std::size_t from = std::min(i * kChunkDataBytes, blob.size());
    const std::size_t len = std::min(kChunkDataBytes, blob.size() - from);
    out.push_back(RawChunk(windowed, id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                           TByteView(blob).subspan(from, len), base));
  }
  return out;
}

inline std::vector<std::uint16_t> NackIndexes(const TBytes& reply) {
  const auto n = ParseFrameNack(reply);
  // Anything that does not parse as a nack, such as an ack or an empty reply, gives an empty list.
  return n ? n->Indexes : std::vector<std::uint16_t>{};
}

}  // namespace kelvo::test
