/*
 * Keeps a private W x H x 4 copy of the desktop image and re-reads only what the source reports as
 * changed. Each copy call first runs Refresh, which polls the source, reads the first frame whole
 * and later frames only in their dirty rectangle, and adds what it read to FPending. CopyTo copies
 * the whole image. CopyChanges copies FPending plus the caller's scribbled part and then clears
 * FPending, so it expects the same bitmap on every call.
 */
#include "client/media/capture/DesktopDup.h"

#include <cstring>

namespace kelvo {

TDesktopDup::TDesktopDup(std::unique_ptr<IDupSource> source, int w, int h)
    : FSource(std::move(source)), FW(w), FH(h) {
  if (!FSource || !IsSanePictureSize(w, h)) throw EKelvoCapture("Screen size or rotation not supported");
  FClean.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
}

bool TDesktopDup::Refresh(bool& ALost) {
  ALost = false;
  const TRect whole{0, 0, FW, FH};
  TRect dirty;
  const TDupPoll poll = FSource->Poll(dirty);
  if (poll == TDupPoll::dpLost) {
    ALost = true;
    return false;
  }
  TRect part;
  if (!FHaveClean) {
    part = whole;  // the first frame is always read
  } else if (poll == TDupPoll::dpChanged) {
    // dpNoChange leaves part empty, so nothing is read and the existing clean copy is returned
    // again.
    part = IntersectRect(dirty, whole);
  }
  if (!part.IsEmpty()) {
    ++FReads;
    // The source writes only the part, into a buffer laid out as the whole image; for a width of
    // 1920 the stride is 7680 bytes.
    if (!FSource->Read(FClean.data(), std::ptrdiff_t{FW} * 4, part)) {
      // A failed read leaves FClean in an unknown state.
      FHaveClean = false;
      ALost = true;
      return false;
    }
    FHaveClean = true;
    FPending = UnionRect(FPending, part);
  }
  return FHaveClean;
}

void TDesktopDup::CopyRows(TBitmap32& ABitmap, const TRect& APart) const {
  const std::size_t rowBytes = static_cast<std::size_t>(APart.Width()) * 4;
  const std::size_t stride = static_cast<std::size_t>(FW) * 4;
  for (int y = APart.Top; y < APart.Bottom; ++y)
    std::memcpy(ABitmap.Row(y) + std::size_t(APart.Left) * 4, FClean.data() + stride * y + std::size_t(APart.Left) * 4,
                rowBytes);
}

bool TDesktopDup::CopyTo(TBitmap32& ABitmap, bool& ALost) {
  if (!Refresh(ALost) || ABitmap.Width() != FW || ABitmap.Height() != FH) return false;
  CopyRows(ABitmap, TRect{0, 0, FW, FH});
  return true;
}

bool TDesktopDup::CopyChanges(TBitmap32& ABitmap, bool& ALost, const TRect& AScribbled, TRect& AWritten) {
  AWritten = TRect{};
  if (!Refresh(ALost) || ABitmap.Width() != FW || ABitmap.Height() != FH) return false;
  const TRect whole{0, 0, FW, FH};
  // The first call writes everything because the bitmap's earlier contents are unknown; later
  // calls write pending changes plus the scribbled part, clipped to the picture.
  AWritten = FCopied ? IntersectRect(UnionRect(FPending, AScribbled), whole) : whole;
  if (!AWritten.IsEmpty()) CopyRows(ABitmap, AWritten);
  FPending = TRect{};
  FCopied = true;
  return true;
}

}  // namespace kelvo
