/*
 * For each window, asks for the attributes (for the map state), the geometry (for the size) and
 * the window's origin translated to root coordinates. Windows whose replies fail, for example
 * because they were destroyed, or that are not viewable are skipped. XCB replies are malloc'd and
 * are released with free.
 */
#include "client/media/capture/CaptureExclusion_x11.h"

#include <cstdlib>

namespace kelvo {

std::vector<TRect> ViewableWindowRects(xcb_connection_t* AConn, xcb_window_t ARoot,
                                       const std::vector<std::uint32_t>& AWindows) {
  struct TAsk {
    xcb_get_window_attributes_cookie_t Attr;
    xcb_get_geometry_cookie_t Geometry;
    xcb_translate_coordinates_cookie_t Origin;
  };
  // All questions first, then all answers: one round trip however many windows there are.
  std::vector<TAsk> asks;
  asks.reserve(AWindows.size());
  for (std::uint32_t w : AWindows)
    asks.push_back({xcb_get_window_attributes(AConn, w), xcb_get_geometry(AConn, w),
                    xcb_translate_coordinates(AConn, w, ARoot, 0, 0)});
  std::vector<TRect> rects;
  for (const TAsk& ask : asks) {
    auto* attr = xcb_get_window_attributes_reply(AConn, ask.Attr, nullptr);
    auto* geometry = xcb_get_geometry_reply(AConn, ask.Geometry, nullptr);
    auto* origin = xcb_translate_coordinates_reply(AConn, ask.Origin, nullptr);
    // The position comes from the translated origin, because the geometry's x and y are relative
    // to the parent window.
    if (attr && geometry && origin && attr->map_state == XCB_MAP_STATE_VIEWABLE)
      rects.push_back(TRect{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                            origin->dst_y + geometry->height});
    std::free(attr);
    std::free(geometry);
    std::free(origin);
  }
  return rects;
}

}  // namespace kelvo
