/*
 * Encodes and decodes frame chunk, ack and nack packets. The kind byte comes first, and the
 * multibyte fields follow at fixed offsets in little-endian order. Builders and parsers use the
 * same limits.
 */
#include "client/frames/FramePackets.h"

#include <algorithm>

namespace kelvo {

std::size_t ChunkCountFor(std::size_t bytes) {
  if (bytes == 0) return 1;
  // Rounds up: 1200 bytes give 1 chunk, 1201 give 2, and 0 gives 1.
  return (bytes + kChunkDataBytes - 1) / kChunkDataBytes;
}

std::optional<TChunkView> ParseChunk(TByteView packet, bool windowed) {
  const std::size_t header = windowed ? kWindowChunkHeaderBytes : kChunkHeaderBytes;
  if (packet.size() < header) return std::nullopt;
  if (packet[0] != (windowed ? pkFrameChunkWindow : pkFrameChunk)) return std::nullopt;
  TChunkView c;
  // Layout: kind at 0, frame ID at 1–4, index at 5–6, count at 7–8, and for windowed chunks the
  // base ID at 9–12.
  c.FrameID = GetU32LE(&packet[1]);
  c.Index = GetU16LE(&packet[5]);
  c.Count = GetU16LE(&packet[7]);
  if (windowed) c.BaseID = GetU32LE(&packet[9]);
  c.Data = packet.subspan(header);
  // The checks run only after all fields are decoded; the data may be empty.
  if (c.FrameID == 0 || c.Count == 0 || c.Index >= c.Count) return std::nullopt;
  if (c.Data.size() > kChunkDataBytes) return std::nullopt;
  return c;
}

std::optional<std::uint32_t> ParseFrameAck(TByteView packet) {
  if (packet.size() < kFrameAckBytes || packet[0] != pkFrameAck) return std::nullopt;
  return GetU32LE(&packet[1]);
}

TBytes BuildFrameAck(std::uint32_t frameID) {
  TBytes p(kFrameAckBytes);
  p[0] = pkFrameAck;
  PutU32LE(&p[1], frameID);
  return p;
}

std::optional<TFrameNack> ParseFrameNack(TByteView packet) {
  if (packet.size() < kFrameNackHeaderBytes || packet[0] != pkFrameNack) return std::nullopt;
  // The count is at offset 5 and the indexes start at byte 7, two bytes each, so n = 3 needs at
  // least 13 bytes; extra trailing bytes are ignored.
  const std::size_t n = GetU16LE(&packet[5]);
  if (n > kMaxNackIndexes || packet.size() < kFrameNackHeaderBytes + 2 * n) return std::nullopt;
  TFrameNack nack;
  nack.FrameID = GetU32LE(&packet[1]);
  nack.Indexes.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    nack.Indexes.push_back(GetU16LE(&packet[kFrameNackHeaderBytes + 2 * i]));
  return nack;
}

TBytes BuildFrameNack(std::uint32_t frameID, const std::vector<std::uint16_t>& indexes) {
  // Indexes past the first 500 are dropped, so n always fits the 16-bit count.
  const std::size_t n = std::min(indexes.size(), kMaxNackIndexes);
  TBytes p(kFrameNackHeaderBytes + 2 * n);
  p[0] = pkFrameNack;
  PutU32LE(&p[1], frameID);
  PutU16LE(&p[5], static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) PutU16LE(&p[kFrameNackHeaderBytes + 2 * i], indexes[i]);
  return p;
}

}  // namespace kelvo
