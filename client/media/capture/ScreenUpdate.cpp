// The receiver's side of screen updates.
#include <zlib.h>

#include <cstring>
#include <limits>

#include "client/media/capture/KelvoCapture.h"

namespace kelvo {
namespace {

// Inflates a zlib stream, refusing to produce more than AMax bytes: a partner must not be able
// to make us allocate more than the largest valid update.
TBytes InflateBounded(TByteView AData, std::size_t AMax) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EKelvoCapture("zlib: cannot start inflate");
  // The output grows as needed (most updates are far below the limit) up to one byte past it.
  TBytes out(std::min<std::size_t>(AMax + 1, std::max<std::size_t>(4096, AData.size() * 4)));
  std::size_t inPos = 0;
  int ret = Z_OK;
  for (;;) {
    if (zs.avail_in == 0 && inPos < AData.size()) {
      // avail_in is 32 bits: feed at most UINT_MAX bytes at a time.
      const std::size_t chunk = std::min<std::size_t>(AData.size() - inPos, std::numeric_limits<uInt>::max());
      zs.next_in = const_cast<Bytef*>(AData.data() + inPos);
      zs.avail_in = static_cast<uInt>(chunk);
      inPos += chunk;
    }
    if (zs.total_out == out.size()) {
      if (out.size() > AMax) break;  // produced more than AMax bytes
      out.resize(std::min<std::size_t>(AMax + 1, out.size() * 2));
    }
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    ret = inflate(&zs, Z_NO_FLUSH);
    if (ret != Z_OK) break;
  }
  const std::size_t produced = zs.total_out;
  const std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (produced > AMax) throw EKelvoCapture("Screen update too large");
  if (ret != Z_STREAM_END) {
    if (ret == Z_BUF_ERROR || ret == Z_OK) throw EKelvoCapture("zlib: incomplete compressed data");
    throw EKelvoCapture("zlib: " + (msg.empty() ? std::string(zError(ret)) : msg));
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end());
  return out;
}

}  // namespace

void ApplyScreenUpdate(TBitmap32& ABitmap, TByteView AUpdate) {
  const TBytes body = InflateBounded(AUpdate, kMaxUpdateBody);
  if (body.size() < kUpdateHeaderSize) throw EKelvoCapture("Screen update too short");
  const int w = GetU16LE(&body[0]);
  const int h = GetU16LE(&body[2]);
  const int n = GetU16LE(&body[4]);
  if (!IsSanePictureSize(w, h) || w > kMaxPeerPictureSide || h > kMaxPeerPictureSide)
    throw EKelvoCapture("Bad screen size");
  if (n > kMaxTilesPerUpdate) throw EKelvoCapture("Too many tiles in screen update");
  if (ABitmap.Width() != w || ABitmap.Height() != h) {
    ABitmap.SetSize(0, 0);
    ABitmap.SetSize(w, h);  // a new picture starts black
  }
  std::size_t pos = kUpdateHeaderSize;
  int painted = 0;
  struct TMarkModified {
    TBitmap32& Bitmap;
    ~TMarkModified() { Bitmap.Modified(); }
  } mark{ABitmap};
  for (; painted < n; ++painted) {
    if (body.size() - pos < kTileHeaderSize) throw EKelvoCapture("Screen update cut short");
    const int x = GetU16LE(&body[pos]);
    const int y = GetU16LE(&body[pos + 2]);
    const int tw = GetU16LE(&body[pos + 4]);
    const int th = GetU16LE(&body[pos + 6]);
    pos += kTileHeaderSize;
    const std::size_t pixelBytes = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 3;
    if (x + tw > w || y + th > h || pixelBytes > body.size() - pos) throw EKelvoCapture("Bad tile in screen update");
    const std::uint8_t* src = body.data() + pos;
    for (int row = 0; row < th; ++row) {
      std::uint8_t* dst = ABitmap.Row(y + row) + std::size_t(x) * 4;
      for (int col = 0; col < tw; ++col, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 0;
      }
    }
    pos += pixelBytes;
  }
}

}  // namespace kelvo
