#pragma once
// Where the excluded windows (CaptureExclusion.h) are on an X display.
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

// The root-window rectangles of those of AWindows that are viewable now (one round trip; a
// window that is gone or unmapped gives nothing).
std::vector<TRect> ViewableWindowRects(xcb_connection_t* AConn, xcb_window_t ARoot,
                                       const std::vector<std::uint32_t>& AWindows);

}  // namespace kelvo
