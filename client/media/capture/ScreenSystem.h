#pragma once
// What the capturer needs from the display system, behind one small interface: the primary
// screen, duplication of a rectangle, a plain copy as the fall-back, and the pointer image.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/media/capture/CaptureTypes.h"
#include "client/media/capture/DesktopDup.h"

namespace kelvo {

// The pointer as it is showing now.
struct TPointerImage {
  int X = 0;  // pointer position in virtual-screen pixels
  int Y = 0;
  int HotX = 0;
  int HotY = 0;
  int Width = 0;
  int Height = 0;
  std::vector<std::uint32_t> Argb;  // Width x Height, premultiplied alpha, top row first
};

class IScreenSystem {
 public:
  virtual ~IScreenSystem() = default;
  // The primary screen in virtual-screen pixels; false when no display can be reached.
  virtual bool PrimaryScreen(TRect& ARect) = 0;
  // A duplication of the rectangle; raises EKelvoCapture when none can be made.
  virtual std::unique_ptr<TDesktopDup> CreateDup(const TRect& ARect) = 0;
  // The plain copy: the rectangle into a bitmap of its size, pixels blue, green, red, 0.
  virtual bool GrabFallback(const TRect& ARect, TBitmap32& ABitmap) = 0;
  // The pointer with its image; false when it is hidden or has no image.
  virtual bool QueryPointer(TPointerImage& APointer) = 0;
  // Where this program's windows kept out of its own capture are (CaptureExclusion.h).
  virtual std::vector<TRect> ExcludedRects() { return {}; }
};

// The X11 display system through xcb. An empty name means $DISPLAY. Never raises: a display that
// cannot be reached answers false everywhere and is reconnected on later calls.
std::shared_ptr<IScreenSystem> CreateX11ScreenSystem(const std::string& ADisplay = {});

// Draws a pointer into a picture whose top-left pixel is at (AOriginX, AOriginY) of the
// virtual screen, blending the premultiplied image; parts outside the picture are clipped.
void DrawPointer(TBitmap32& ABitmap, int AOriginX, int AOriginY, const TPointerImage& APointer);

}  // namespace kelvo
