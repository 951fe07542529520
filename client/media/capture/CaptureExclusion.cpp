/*
 * Keeps a process-wide, mutex-guarded count for each (display, window) pair of windows hidden from
 * capture, and paints their rectangles black in captured pictures. Each exclude adds one and each
 * release takes one away. The entry is removed at zero, so a window is listed while any
 * registration remains.
 */
#include "client/media/capture/CaptureExclusion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace kelvo {

namespace {

// ":1", ":1.0" and "" (with DISPLAY=:1) all name the same display.
std::string DisplayKey(const std::string& ADisplay) {
  std::string name = ADisplay;
  if (name.empty())
    if (const char* env = std::getenv("DISPLAY")) name = env;
  const auto colon = name.rfind(':');
  const auto dot = name.rfind('.');
  // Only a dot after the last colon is a screen number: "box.local:1.0" becomes "box.local:1",
  // while a dot in the host name alone stays.
  if (colon != std::string::npos && dot != std::string::npos && dot > colon) name.resize(dot);
  return name;
}

// The registry: the viewer registers on the GUI thread, capturers read it from theirs.
struct TRegistry {
  std::mutex Lock;
  std::map<std::pair<std::string, std::uint32_t>, int> Windows;  // (display, window) -> count
};

TRegistry& Registry() {
  // A function-local static is initialised once, and that initialisation is thread-safe.
  static TRegistry registry;
  return registry;
}

}  // namespace

void SetExcludedFromCapture(const std::string& ADisplay, std::uint32_t AWindow, bool AExcluded) {
  // Window 0 is never registered or released.
  if (AWindow == 0) return;
  TRegistry& r = Registry();
  const std::lock_guard<std::mutex> hold(r.Lock);
  const auto key = std::make_pair(DisplayKey(ADisplay), AWindow);
  if (AExcluded) {
    ++r.Windows[key];
    return;
  }
  const auto it = r.Windows.find(key);
  // Releasing an unknown window does nothing.
  if (it != r.Windows.end() && --it->second <= 0) r.Windows.erase(it);
}

std::vector<std::uint32_t> ExcludedWindows(const std::string& ADisplay) {
  TRegistry& r = Registry();
  const std::lock_guard<std::mutex> hold(r.Lock);
  // Returns early, before DisplayKey and its getenv call, when nothing is registered.
  if (r.Windows.empty()) return {};
  const std::string display = DisplayKey(ADisplay);
  std::vector<std::uint32_t> windows;
  for (const auto& [key, count] : r.Windows)
    if (key.first == display) windows.push_back(key.second);
  return windows;
}

TRect PaintExcludedBlack(TBitmap32& APicture, const TRect& AArea, const std::vector<TRect>& ARects) {
  const TRect whole{0, 0, APicture.Width(), APicture.Height()};
  TRect painted;
  for (const TRect& r : ARects) {
    // Shifts each rectangle from virtual-screen to picture pixels, then clips it: with AArea
    // starting at (1920, 0), a window at (2000, 100)-(2400, 300) becomes (80, 100)-(480, 300).
    const TRect part = IntersectRect(
        TRect{r.Left - AArea.Left, r.Top - AArea.Top, r.Right - AArea.Left, r.Bottom - AArea.Top}, whole);
    if (part.IsEmpty()) continue;
    const std::size_t bytes = std::size_t(part.Width()) * 4;
    // Each pixel is 4 bytes, and all-zero bytes are black.
    for (int y = part.Top; y < part.Bottom; ++y) std::memset(APicture.Row(y) + std::size_t(part.Left) * 4, 0, bytes);
    painted = UnionRect(painted, part);
  }
  return painted;
}

}  // namespace kelvo
