// The receiver's side of screen updates.
#include "client/media/capture/KelvoCapture.h"
#include "client/media/capture/UpdateDeflate.h"

namespace kelvo {

void ApplyScreenUpdate(TBitmap32& ABitmap, TByteView AUpdate) {
  // The inflated body holds 16-bit little-endian width, height and tile count, then that many
  // tiles, each with an x, y, width, height header and width × height pixels of 3 bytes. A body
  // over kMaxUpdateBody or a bad stream raises here.
  const TInflatedBody inflated = InflateBounded(AUpdate, kMaxUpdateBody);
  const std::span<const std::uint8_t> body = inflated.View();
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
  // Marking happens in a destructor, so the bitmap is flagged modified even when a later tile
  // throws, and the tiles already painted stay.
  struct TMarkModified {
    TBitmap32& Bitmap;
    ~TMarkModified() { Bitmap.Modified(); }
  } mark{ABitmap};
  for (; painted < n; ++painted) {
    // pos never passes body.size(), because it only advances after these checks, so this
    // subtraction cannot wrap.
    if (body.size() - pos < kTileHeaderSize) throw EKelvoCapture("Screen update cut short");
    const int x = GetU16LE(&body[pos]);
    const int y = GetU16LE(&body[pos + 2]);
    const int tw = GetU16LE(&body[pos + 4]);
    const int th = GetU16LE(&body[pos + 6]);
    pos += kTileHeaderSize;
    const std::size_t pixelBytes = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 3;
    // The tile must lie wholly inside the picture and its pixels inside the body. For example, w =
    // 100, x = 90 and tw = 20 give 110 > 100, so the update is refused.
    if (x + tw > w || y + th > h || pixelBytes > body.size() - pos) throw EKelvoCapture("Bad tile in screen update");
    const std::uint8_t* src = body.data() + pos;
    for (int row = 0; row < th; ++row) {
      std::uint8_t* dst = ABitmap.Row(y + row) + std::size_t(x) * 4;
      // Each 3-byte source pixel fills the first three bytes of a 4-byte bitmap pixel; the fourth
      // is set to 0.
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
