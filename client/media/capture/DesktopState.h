#pragma once
// Process-wide capture state: the rectangle being shared and whether the input desktop is the
// normal one. The desktop broker can replace the desktop probe with its own answer.
#include <functional>
#include <memory>

#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

class IDesktopProbe {
 public:
  virtual ~IDesktopProbe() = default;
  // True when the input desktop is the normal (non-secure) desktop and can be read.
  virtual bool IsNormalDesktop() = 0;
};

// On X11 one display has no separate secure desktop inside it: the default probe answers true.
bool IsNormalDesktop();
// Replaces the probe; nullptr puts the default back. Safe from any thread.
void SetDesktopProbe(std::shared_ptr<IDesktopProbe> AProbe);

// The rectangle being shared; empty means the primary screen. Safe from any thread.
TRect CaptureArea();
void SetCaptureArea(const TRect& ARect);

// Reads the primary screen in virtual-screen pixels; false when no display can be reached.
using TPrimaryScreenProc = std::function<bool(TRect&)>;

// The rectangle being shared, in virtual-screen pixels: AArea, or the primary screen when AArea
// is empty. Capture and input injection both resolve the area through this one rule.
bool ResolveSharedRect(const TRect& AArea, const TPrimaryScreenProc& APrimary, TRect& ARect);

}  // namespace kelvo
