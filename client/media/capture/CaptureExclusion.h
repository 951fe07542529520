#pragma once
// Windows of this program that its own screen capture never shows: the viewer windows, so that a
// session from this PC never passes on the screen of a PC it is helping. X11 has no window
// attribute that every capture program honours, so other programs still see these windows.
#include <cstdint>
#include <string>
#include <vector>

#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

// Registers (AExcluded true) or releases a top-level window of the display ADisplay (empty:
// $DISPLAY). A window registered twice stays excluded until it was released twice.
void SetExcludedFromCapture(const std::string& ADisplay, std::uint32_t AWindow, bool AExcluded);
// The windows registered for the display ADisplay (empty: $DISPLAY).
std::vector<std::uint32_t> ExcludedWindows(const std::string& ADisplay);

// Paints black every part of the picture covered by one of ARects (virtual-screen pixels); the
// picture shows AArea of the screen. Returns the smallest rectangle holding what was painted,
// in picture pixels (empty when nothing was).
TRect PaintExcludedBlack(TBitmap32& APicture, const TRect& AArea, const std::vector<TRect>& ARects);

}  // namespace kelvo
