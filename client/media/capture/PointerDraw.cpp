/*
 * Blends a premultiplied ARGB pointer image into a 32-bit picture, clipped to the picture; an
 * image with a non-positive side or fewer than Width x Height pixels is skipped.
 */
#include <algorithm>

#include "client/media/capture/ScreenSystem.h"

namespace kelvo {

void DrawPointer(TBitmap32& ABitmap, int AOriginX, int AOriginY, const TPointerImage& APointer) {
  if (APointer.Width <= 0 || APointer.Height <= 0) return;
  if (APointer.Argb.size() < std::size_t(APointer.Width) * std::size_t(APointer.Height)) return;
  // Top-left of the image inside the picture.
  const long left = long(APointer.X) - AOriginX - APointer.HotX;
  const long top = long(APointer.Y) - AOriginY - APointer.HotY;
  const long x0 = std::max(0L, left);
  const long y0 = std::max(0L, top);
  const long x1 = std::min<long>(ABitmap.Width(), left + APointer.Width);
  const long y1 = std::min<long>(ABitmap.Height(), top + APointer.Height);
  for (long y = y0; y < y1; ++y) {
    const std::uint32_t* src = APointer.Argb.data() + (y - top) * APointer.Width + (x0 - left);
    std::uint8_t* dst = ABitmap.Row(int(y)) + x0 * 4;
    for (long x = x0; x < x1; ++x, ++src, dst += 4) {
      const std::uint32_t p = *src;
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      const std::uint32_t keep = 255 - a;
      // The low byte is blue, matching the bitmap's blue, green, red, 0 byte order.
      const std::uint32_t c[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};
      for (int i = 0; i < 3; ++i) {
        // Adds the colour to the old byte scaled by 255 - alpha, with rounding: for alpha 128,
        // colour 100 over 200 gives 100 + (25400 + 127) / 255 = 200.
        const std::uint32_t v = c[i] + (dst[i] * keep + 127) / 255;
        dst[i] = std::uint8_t(std::min<std::uint32_t>(v, 255));
      }
      dst[3] = 0;
    }
  }
}

}  // namespace kelvo
