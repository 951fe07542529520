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
  kelvo::TBytes update;
  if (data[0] & 1) {
    uLongf len = compressBound(uLong(size - 1));
    update.resize(len);
    if (compress2(update.data(), &len, data + 1, uLong(size - 1), 1) != Z_OK) return 0;
    update.resize(len);
  } else {
    update.assign(data + 1, data + size);
  }
  try {
    kelvo::ApplyScreenUpdate(bitmap, update);
  } catch (const kelvo::EKelvoCapture&) {
  }
  return 0;
}
