#pragma once
// TDesktopDup: a clean copy of one screen rectangle that is read from the display only when
// the desktop image changed, and only where it changed. The display-specific part sits behind
// IDupSource.
#include <cstdint>
#include <memory>
#include <vector>

#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

enum class TDupPoll {
  dpNoChange,  // nothing was drawn since the last poll (pointer movement does not count)
  dpChanged,   // the desktop image changed
  dpLost,      // the source is unusable (screen change, broken connection); free the object
};

// What a display offers for duplication of one rectangle. Rectangles passed in and out are
// relative to the rectangle's top-left corner.
class IDupSource {
 public:
  virtual ~IDupSource() = default;
  // Looks for news without waiting; on dpChanged ADirty holds the part that changed.
  virtual TDupPoll Poll(TRect& ADirty) = 0;
  // Reads APart into the picture of the whole rectangle at dst (top row first, rows stride bytes
  // apart) as pixels blue, green, red, 0. False when the read failed.
  virtual bool Read(std::uint8_t* dst, std::ptrdiff_t stride, const TRect& APart) = 0;
};

class TDesktopDup {
 public:
  // Takes over a source for a rectangle of w x h pixels.
  TDesktopDup(std::unique_ptr<IDupSource> source, int w, int h);

  // Copies the current desktop image into a bitmap of exactly W x H pixels. False when there
  // is no image yet or the bitmap has another size (then the bitmap is untouched). ALost is set
  // when the duplication became unusable; the caller must then free this object.
  bool CopyTo(TBitmap32& ABitmap, bool& ALost);
  // The same for a caller that always hands in the same bitmap: after the first call only the
  // parts that changed since the previous call are copied, plus AScribbled (a part the caller drew
  // over itself). AWritten receives the part of the bitmap that was written.
  bool CopyChanges(TBitmap32& ABitmap, bool& ALost, const TRect& AScribbled, TRect& AWritten);

  int Width() const { return FW; }
  int Height() const { return FH; }
  // How many times the image was read from the display.
  std::uint64_t Reads() const { return FReads; }

 private:
  bool Refresh(bool& ALost);
  void CopyRows(TBitmap32& ABitmap, const TRect& APart) const;

  std::unique_ptr<IDupSource> FSource;
  int FW;
  int FH;
  std::vector<std::uint8_t> FClean;  // the last desktop image, W x H x 4, top row first
  bool FHaveClean = false;
  std::uint64_t FReads = 0;
  TRect FPending;        // changed since the last CopyChanges
  bool FCopied = false;  // CopyChanges has filled its bitmap once
};

}  // namespace kelvo
