// Scripted activity for the session benchmark: on the display named on the command line, a
// 640 x 360 photo-like window scrolls by 8 pixels every 16 ms for the given number of seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/capture/BenchContent.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: session-activity DISPLAY SECONDS\n");
    return 2;
  }
  kelvo::testing::TX11Painter painter(argv[1]);
  if (!painter.Ok()) {
    std::fprintf(stderr, "session-activity: cannot open display %s\n", argv[1]);
    return 1;
  }
  const int w = 640, h = 360;
  const double seconds = std::atof(argv[2]);
  // Twice as wide as shown, so scrolling shows new content until it wraps.
  std::vector<std::uint8_t> photo = kelvo::bench::PhotoPicture(2 * w, h, 3);
  std::vector<std::uint8_t> view(std::size_t(w) * h * 4);
  painter.SetSquarePointer(0, 0);
  painter.Fill(0, 0, painter.Width(), painter.Height(), 0xE0E4EA);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int frame = 0;; ++frame) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) break;
    const int shift = (frame * 8) % w;
    for (int y = 0; y < h; ++y)
      std::copy_n(&photo[(std::size_t(y) * 2 * w + shift) * 4], std::size_t(w) * 4, &view[std::size_t(y) * w * 4]);
    painter.PutImage(200, 200, w, h, view.data());
    painter.Sync();
    next += std::chrono::milliseconds(16);
    std::this_thread::sleep_until(next);
  }
  return 0;
}
