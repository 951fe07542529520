#pragma once
// The compression of screen updates: every update is one zlib stream (RFC 1950). The sender uses
// our own encoder for tile bodies (TileDeflate.h); the receiver inflates with libdeflate, which
// works on whole buffers and is several times faster than zlib. zlib inflates again wherever
// libdeflate refuses a stream, so a bad stream is reported with zlib's exact words and anything
// zlib accepts is still accepted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/Bytes.h"
#include "client/media/capture/TileDeflate.h"

namespace kelvo {

// Deflates screen-update bodies; keeps its state and buffers from one update to the next.
class TUpdateDeflater {
 public:
  // The zlib stream of ABody.
  TBytes Compress(TByteView ABody);

 private:
  TTileDeflater FEncoder;
  TBytes FOut;  // the compressed bytes before they are handed out; grows to the largest bound seen
};

// An inflated update body.
struct TInflatedBody {
  std::unique_ptr<std::uint8_t[]> Buffer;
  std::size_t Size = 0;
  std::span<const std::uint8_t> View() const { return {Buffer.get(), Size}; }
};

// Inflates one zlib stream of at most AMax bytes: a partner must not be able to make us allocate
// more than the largest valid update. Raises EKelvoCapture with "Screen update too large" past
// AMax, and with "zlib: " and zlib's message when the stream is bad.
TInflatedBody InflateBounded(TByteView AData, std::size_t AMax);

}  // namespace kelvo
