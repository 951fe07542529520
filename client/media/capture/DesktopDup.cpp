#include "client/media/capture/DesktopDup.h"

#include <cstring>

namespace kelvo {

TDesktopDup::TDesktopDup(std::unique_ptr<IDupSource> source, int w, int h)
    : FSource(std::move(source)), FW(w), FH(h) {
  if (!FSource || !IsSanePictureSize(w, h)) throw EKelvoCapture("Screen size or rotation not supported");
  FClean.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
}

bool TDesktopDup::CopyTo(TBitmap32& ABitmap, bool& ALost) {
  ALost = false;
  const TDupPoll poll = FSource->Poll();
  if (poll == TDupPoll::dpLost) {
    ALost = true;
    return false;
  }
  if (poll == TDupPoll::dpChanged || !FHaveClean) {
    ++FReads;
    if (!FSource->Read(FClean.data(), std::ptrdiff_t{FW} * 4)) {
      // A failed read leaves FClean in an unknown state.
      FHaveClean = false;
      ALost = true;
      return false;
    }
    FHaveClean = true;
  }
  if (!FHaveClean || ABitmap.Width() != FW || ABitmap.Height() != FH) return false;
  const std::size_t rowBytes = static_cast<std::size_t>(FW) * 4;
  for (int y = 0; y < FH; ++y) std::memcpy(ABitmap.Row(y), FClean.data() + rowBytes * y, rowBytes);
  return true;
}

}  // namespace kelvo
