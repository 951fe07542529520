#include "client/media/capture/UpdateDeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

#include "client/media/capture/CaptureTypes.h"

namespace kelvo {
namespace {

// zlib's streaming inflate into AOut (AMax + 1 bytes), so that a stream longer than AMax shows
// as one byte too many. Returns the length; raises the error of a bad stream.
std::size_t ZlibInflate(TByteView AData, std::uint8_t* AOut, std::size_t AMax) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EKelvoCapture("zlib: cannot start inflate");
  const std::size_t room = AMax + 1;
  std::size_t inPos = 0;
  int ret = Z_OK;
  while (ret == Z_OK && zs.total_out < room) {
    // avail_in and avail_out are 32 bits: hand over at most UINT_MAX bytes at a time.
    if (zs.avail_in == 0 && inPos < AData.size()) {
      const std::size_t chunk = std::min<std::size_t>(AData.size() - inPos, std::numeric_limits<uInt>::max());
      zs.next_in = const_cast<Bytef*>(AData.data() + inPos);
      zs.avail_in = static_cast<uInt>(chunk);
      inPos += chunk;
    }
    zs.next_out = AOut + zs.total_out;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room - zs.total_out, std::numeric_limits<uInt>::max()));
    ret = inflate(&zs, Z_NO_FLUSH);
  }
  const std::size_t produced = zs.total_out;
  const std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (produced > AMax) throw EKelvoCapture("Screen update too large");
  if (ret != Z_STREAM_END) {
    if (ret == Z_BUF_ERROR || ret == Z_OK) throw EKelvoCapture("zlib: incomplete compressed data");
    throw EKelvoCapture("zlib: " + (msg.empty() ? std::string(zError(ret)) : msg));
  }
  return produced;
}

struct TDecompressorFree {
  void operator()(libdeflate_decompressor* p) const { libdeflate_free_decompressor(p); }
};

}  // namespace

TBytes TUpdateDeflater::Compress(TByteView ABody) {
  const std::size_t n = FEncoder.Compress(ABody, FOut);
  return TBytes(FOut.begin(), FOut.begin() + static_cast<std::ptrdiff_t>(n));
}

TInflatedBody InflateBounded(TByteView AData, std::size_t AMax) {
  TInflatedBody body;
  body.Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(AMax + 1);
  const std::unique_ptr<libdeflate_decompressor, TDecompressorFree> d(libdeflate_alloc_decompressor());
  if (d && libdeflate_zlib_decompress(d.get(), AData.data(), AData.size(), body.Buffer.get(), AMax, &body.Size) ==
               LIBDEFLATE_SUCCESS)
    return body;
  // Refused (or no memory for the decompressor): zlib decides, and names the fault.
  body.Size = ZlibInflate(AData, body.Buffer.get(), AMax);
  return body;
}

}  // namespace kelvo
