// Feeds screen updates to the viewer's painter. An odd first byte means "the rest is an
// uncompressed body": it is compressed here, so the fuzzer reaches the body parser quickly
// instead of having to invent valid zlib streams.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "client/media/capture/KelvoCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvo::TBitmap32 bitmap;  // kept between inputs, like the viewer's picture
  if (size == 0) return 0;
  static kelvo::TBytes update;
  if (data[0] & 1) {
    // One deflate state for the whole run: a fresh one per input costs more than the target.
    static z_stream zs = [] {
      z_stream z{};
      deflateInit(&z, 1);
      return z;
    }();
    deflateReset(&zs);
    update.resize(deflateBound(&zs, uLong(size - 1)));
    zs.next_in = const_cast<Bytef*>(data + 1);
    zs.avail_in = uInt(size - 1);
    zs.next_out = update.data();
    zs.avail_out = uInt(update.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return 0;
    update.resize(update.size() - zs.avail_out);
  } else {
    update.assign(data + 1, data + size);
  }
  // Pictures up to the accepted maximum (256 MiB) are legal but make every run slow; the size
  // limits themselves are covered by the unit tests, so large pictures are left out here.
  std::uint8_t head[4];
  uLongf headLen = sizeof head;
  uLong srcLen = uLong(update.size());
  uncompress2(head, &headLen, update.data(), &srcLen);
  if (headLen == sizeof head && std::size_t(kelvo::GetU16LE(head)) * kelvo::GetU16LE(head + 2) > (1u << 22)) return 0;
  try {
    kelvo::ApplyScreenUpdate(bitmap, update);
  } catch (const kelvo::EKelvoCapture&) {
  }
  return 0;
}
