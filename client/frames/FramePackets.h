#pragma once
// Wire forms of the session packets that carry frames: chunks, frame acks and frame nacks,
// with the limits both ends share. Parsers take bytes straight from the partner and return
// nothing for anything short, inconsistent or oversized.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

// Raised for requests the transport refuses (a frame too large, a full message queue).
class EKelvoFrames : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// First byte of a session packet (the packet kind).
enum TSessionPacketKind : std::uint8_t {
  pkFrameChunk = 129,        // chunk, one frame at a time
  pkFrameAck = 130,
  pkFrameNack = 131,
  pkInput = 132,
  pkInputAck = 133,
  pkChannelMsg = 136,
  pkChannelAck = 137,
  pkFrameChunkWindow = 139,  // chunk, several frames in flight
};

inline constexpr std::size_t kChunkDataBytes = 1200;       // payload of one chunk
inline constexpr std::size_t kChunkHeaderBytes = 9;        // kind, frame ID, index, count
inline constexpr std::size_t kWindowChunkHeaderBytes = 13; // ... and the base ID
inline constexpr std::size_t kMaxChunksPerFrame = 65535;   // the chunk count is 16 bits
inline constexpr std::size_t kMaxNackIndexes = 500;
inline constexpr std::size_t kFrameAckBytes = 5;
inline constexpr std::size_t kFrameNackHeaderBytes = 7;
// The largest frame the 16-bit chunk count can describe.
inline constexpr std::size_t kFrameBytesLimit = kMaxChunksPerFrame * kChunkDataBytes;
// The largest frame a session sends by default. A frame must cross within the session's
// two-second give-up time at the pacing ceiling (40 chunks per 10 ms, 4.8 MB/s), so frames
// far above this never arrive anyway.
inline constexpr std::size_t kDefaultMaxFrameBytes = 16u * 1024u * 1024u;
// The largest plaintext of a peer datagram: a relayed datagram is at most 4096 bytes, of
// which one byte is the relay envelope and 25 bytes are the seal.
inline constexpr std::size_t kMaxSessionPacketBytes = 4096 - 1 - 25;

// Chunks a frame of `bytes` bytes is cut into (an empty frame is one chunk).
std::size_t ChunkCountFor(std::size_t bytes);

// One chunk packet taken apart. `Data` points into the parsed packet.
struct TChunkView {
  std::uint32_t FrameID = 0;
  std::uint16_t Index = 0;
  std::uint16_t Count = 0;
  std::uint32_t BaseID = 0;  // windowed chunks only
  TByteView Data;
};

// Accepts a chunk of the given mode only when its kind matches, the header is complete, the
// frame ID is not 0, the count is at least 1, the index is below the count and the data is
// at most one chunk long.
std::optional<TChunkView> ParseChunk(TByteView packet, bool windowed);

// Frame ID of a frame ack (kind 130, at least 5 bytes).
std::optional<std::uint32_t> ParseFrameAck(TByteView packet);
TBytes BuildFrameAck(std::uint32_t frameID);

struct TFrameNack {
  std::uint32_t FrameID = 0;
  std::vector<std::uint16_t> Indexes;
};
// A frame nack: kind 131, frame ID, n at most 500, and all n indexes present.
std::optional<TFrameNack> ParseFrameNack(TByteView packet);
// A nack listing at most the first 500 of `indexes`.
TBytes BuildFrameNack(std::uint32_t frameID, const std::vector<std::uint16_t>& indexes);

}  // namespace kelvo
