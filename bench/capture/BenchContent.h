#pragma once
// Content for the capture benchmarks: a virtual display with pictures drawn on it, and an
// in-memory screen for measuring tiles without a display.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/media/capture/KelvoCapture.h"
#include "tests/client/media/capture/support/XvfbServer.h"

namespace kelvo::bench {

// Smooth gradients with a little grain, like a photograph or a video still.
inline std::vector<std::uint8_t> PhotoPicture(int w, int h, int seed) {
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  std::uint32_t s = 12345u + seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int grain = int(s >> 29) - 4;
      std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
      const double fx = x / double(w), fy = y / double(h);
      p[0] = std::uint8_t(std::clamp(int(128 + 100 * std::sin(6 * fx + seed) * std::cos(4 * fy)) + grain, 0, 255));
      p[1] = std::uint8_t(std::clamp(int(128 + 90 * std::sin(5 * fy + 2 * fx + seed)) + grain, 0, 255));
      p[2] = std::uint8_t(std::clamp(int(120 + 110 * std::cos(3 * fx * fy + seed)) + grain, 0, 255));
      p[3] = 0;
    }
  return out;
}

// A 1920 x 1080 virtual display with its painter, started once per program.
struct TBenchDisplay {
  std::unique_ptr<testing::TXvfbServer> Server;
  std::unique_ptr<testing::TX11Painter> Painter;
  std::string Error;
  static TBenchDisplay& Get() {
    static TBenchDisplay d = [] {
      TBenchDisplay b;
      b.Server = testing::TXvfbServer::Start(1920, 1080, {}, b.Error);
      if (b.Server) b.Painter = std::make_unique<testing::TX11Painter>(b.Server->Display());
      return b;
    }();
    return d;
  }
  bool Ok() const { return Painter && Painter->Ok(); }
};

// A screen held in memory; Show() replaces the picture and tells the duplication.
class TMemoryScreen : public IScreenSystem {
 public:
  TMemoryScreen(int w, int h) : FW(w), FH(h), FPixels(std::size_t(w) * h * 4) {}
  void Show(const std::vector<std::uint8_t>& APicture) {
    FPixels = APicture;
    FDrawn = true;
  }
  bool PrimaryScreen(TRect& r) override {
    r = TRect{0, 0, FW, FH};
    return true;
  }
  std::unique_ptr<TDesktopDup> CreateDup(const TRect& r) override {
    return std::make_unique<TDesktopDup>(std::make_unique<TSource>(*this), int(r.Width()), int(r.Height()));
  }
  bool GrabFallback(const TRect&, TBitmap32& b) override {
    std::memcpy(b.Bits(), FPixels.data(), FPixels.size());
    return true;
  }
  bool QueryPointer(TPointerImage&) override { return false; }

 private:
  struct TSource : IDupSource {
    TMemoryScreen& S;
    explicit TSource(TMemoryScreen& s) : S(s) {}
    TDupPoll Poll(TRect& dirty) override {
      const bool d = S.FDrawn;
      S.FDrawn = false;
      dirty = TRect{0, 0, S.FW, S.FH};
      return d ? TDupPoll::dpChanged : TDupPoll::dpNoChange;
    }
    bool Read(std::uint8_t* dst, std::ptrdiff_t, const TRect&) override {
      std::memcpy(dst, S.FPixels.data(), S.FPixels.size());
      return true;
    }
  };
  int FW, FH;
  std::vector<std::uint8_t> FPixels;
  bool FDrawn = false;
};

}  // namespace kelvo::bench
