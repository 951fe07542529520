/*
 * Implements the rectangle helpers, the picture-size check and TBitmap32's calloc storage. An
 * empty result rectangle is returned as all zeros, so it compares equal to TRect{}.
 */
#include "client/media/capture/CaptureTypes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvo {

bool IsSanePictureSize(std::int64_t w, std::int64_t h) {
  // The sides are checked first, so w * h is at most 2^28 and fits in 64 bits; a 16384 x 16384
  // picture (2^28 pixels) fails the 2^26 area limit.
  return w >= 2 && h >= 2 && w <= kMaxScreenSide && h <= kMaxScreenSide && w * h <= kMaxScreenPixels;
}

TRect UnionRect(const TRect& a, const TRect& b) {
  if (a.IsEmpty()) return b.IsEmpty() ? TRect{} : b;
  if (b.IsEmpty()) return a;
  return TRect{std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
               std::max(a.Bottom, b.Bottom)};
}

TRect IntersectRect(const TRect& a, const TRect& b) {
  const TRect r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
                std::min(a.Bottom, b.Bottom)};
  return r.IsEmpty() ? TRect{} : r;
}

// The pixels come from calloc, so the deleter uses free.
void TBitmap32::TFree::operator()(std::uint8_t* p) const { std::free(p); }

void TBitmap32::SetSize(int w, int h) {
  if (w < 0 || h < 0) throw EKelvoCapture("Bad bitmap size");
  // The same size keeps the current pixels; any other size frees them and starts black.
  if (w == FW && h == FH) return;
  FPixels.reset();
  FW = FH = 0;
  if (w == 0 || h == 0) return;
  // calloc: large pictures get pages that are zero without being touched first.
  auto* p = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 4));
  if (p == nullptr) throw std::bad_alloc();
  FPixels.reset(p);
  FW = w;
  FH = h;
}

void TBitmap32::Clear() {
  if (FPixels) std::memset(FPixels.get(), 0, ByteSize());
}

}  // namespace kelvo
