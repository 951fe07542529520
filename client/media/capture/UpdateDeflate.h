#pragma once
// The compression of screen updates: every update is one zlib stream (RFC 1950). Both directions
// run on libdeflate, which works on whole buffers and is several times faster than zlib at the
// same level. zlib inflates again wherever libdeflate refuses a stream, so a bad stream is
// reported with zlib's exact words and anything zlib accepts is still accepted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/Bytes.h"

struct libdeflate_compressor;

namespace kelvo {

// Deflates screen-update bodies at level 1; keeps its state and buffers from one update to the next.
// Compared with zlib's level 1 it takes about half the time; text and flat pictures come out
// smaller, grainy photographs larger (its fast level looks for matches of four bytes and misses
// the single repeated pixels that make most of their gain).
class TUpdateDeflater {
 public:
  TUpdateDeflater();
  ~TUpdateDeflater();
  TUpdateDeflater(const TUpdateDeflater&) = delete;
  TUpdateDeflater& operator=(const TUpdateDeflater&) = delete;

  // The zlib stream of ABody. Raises EKelvoCapture when there is no compressor (out of memory).
  TBytes Compress(TByteView ABody);

 private:
  struct TFree {
    void operator()(libdeflate_compressor* p) const;
  };
  std::unique_ptr<libdeflate_compressor, TFree> FCompressor;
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
