// Round trip of the tile encoder: whatever body it is given, zlib and libdeflate must inflate its
// stream to exactly that body. An even first byte hands the rest over as the body; an odd one
// makes a body of tile records whose pixels the rest describes as runs, copies from the row
// above, a few colours and new pixels, so that long matches, pictures beyond the 32 KiB window
// and edge tiles are reached from short inputs. One encoder serves the whole run, as in a session.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/media/capture/TileDeflate.h"

namespace {

using kelvo::PutU16LE;
using kelvo::TBytes;

TBytes MakeBody(const std::uint8_t* data, std::size_t size) {
  TBytes body(6);
  if (size < 4) return body;
  const int tw = 1 + data[0] % 64, th = 1 + data[1] % 64, tiles = 1 + data[2] % 24;
  data += 3;
  size -= 3;
  std::size_t cursor = 0;
  auto next = [&] { return data[cursor++ % size]; };
  PutU16LE(&body[0], std::uint16_t(tw * tiles));
  PutU16LE(&body[2], std::uint16_t(th));
  PutU16LE(&body[4], std::uint16_t(tiles));
  for (int t = 0; t < tiles; ++t) {
    std::uint8_t head[8];
    PutU16LE(head, std::uint16_t(t * tw));
    PutU16LE(head + 2, 0);
    PutU16LE(head + 4, std::uint16_t(tw));
    PutU16LE(head + 6, std::uint16_t(th));
    body.insert(body.end(), head, head + 8);
    const std::size_t start = body.size(), pixels = std::size_t(tw) * th;
    body.resize(start + pixels * 3);
    std::uint8_t* px = body.data() + start;
    for (std::size_t i = 0; i < pixels;) {
      const std::uint8_t op = next();
      std::size_t count = 1 + op % 32;
      if (op < 96 && i > 0) {  // the pixel to the left, repeated
        for (; count && i < pixels; --count, ++i) std::memcpy(px + 3 * i, px + 3 * (i - 1), 3);
      } else if (op < 160 && i >= std::size_t(tw)) {  // the row above
        for (; count && i < pixels; --count, ++i) std::memcpy(px + 3 * i, px + 3 * (i - tw), 3);
      } else if (op < 224) {  // one of eight colours
        const std::uint8_t c = op & 7;
        px[3 * i] = std::uint8_t(c * 37), px[3 * i + 1] = std::uint8_t(c * 91), px[3 * i + 2] = std::uint8_t(c * 13);
        ++i;
      } else {  // a new pixel
        px[3 * i] = next(), px[3 * i + 1] = next(), px[3 * i + 2] = next();
        ++i;
      }
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static kelvo::TTileDeflater encoder;
  static TBytes out;
  static TBytes back(1 << 20);
  static libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  const TBytes body = (data[0] & 1) ? MakeBody(data + 1, size - 1) : TBytes(data + 1, data + size);
  const std::size_t n = encoder.Compress(body, out);
  if (n > kelvo::TTileDeflater::Bound(body.size())) __builtin_trap();

  const auto same = [&](std::size_t len) { return len == body.size() && std::equal(body.begin(), body.end(), back.begin()); };
  uLongf zlen = uLongf(back.size());
  if (uncompress(back.data(), &zlen, out.data(), uLong(n)) != Z_OK || !same(zlen)) __builtin_trap();
  std::size_t llen = 0;
  if (libdeflate_zlib_decompress(inflater, out.data(), n, back.data(), back.size(), &llen) != LIBDEFLATE_SUCCESS ||
      !same(llen))
    __builtin_trap();
  return 0;
}
