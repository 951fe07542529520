#pragma once
// Content for the capture benchmarks: a virtual display with pictures drawn on it, and an
// in-memory screen for measuring tiles without a display.
#include <algorithm>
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

// A screen held in memory that tells the duplication what was drawn, as the display's damage
// reports do: Show() replaces the whole picture, PutImage and CopyArea draw a part.
class TMemoryScreen : public IScreenSystem {
 public:
  TMemoryScreen(int w, int h) : FW(w), FH(h), FPixels(std::size_t(w) * h * 4) {}
  void Show(const std::vector<std::uint8_t>& APicture) {
    FPixels = APicture;
    Damage(TRect{0, 0, FW, FH});
  }
  void PutImage(int AX, int AY, int AW, int AH, const std::uint8_t* ABgrx) {
    for (int y = 0; y < AH; ++y)
      std::memcpy(Pixel(AX, AY + y), ABgrx + std::size_t(y) * AW * 4, std::size_t(AW) * 4);
    Damage(TRect{AX, AY, AX + AW, AY + AH});
  }
  void CopyArea(int AFromX, int AFromY, int AToX, int AToY, int AW, int AH) {
    std::vector<std::uint8_t> part(std::size_t(AW) * AH * 4);
    for (int y = 0; y < AH; ++y) std::memcpy(&part[std::size_t(y) * AW * 4], Pixel(AFromX, AFromY + y), std::size_t(AW) * 4);
    PutImage(AToX, AToY, AW, AH, part.data());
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
  std::uint8_t* Pixel(int x, int y) { return &FPixels[(std::size_t(y) * FW + x) * 4]; }
  void Damage(const TRect& r) { FDirty = UnionRect(FDirty, r); }
  struct TSource : IDupSource {
    TMemoryScreen& S;
    explicit TSource(TMemoryScreen& s) : S(s) {}
    TDupPoll Poll(TRect& dirty) override {
      dirty = S.FDirty;
      S.FDirty = TRect{};
      return dirty.IsEmpty() ? TDupPoll::dpNoChange : TDupPoll::dpChanged;
    }
    bool Read(std::uint8_t* dst, std::ptrdiff_t stride, const TRect& part) override {
      for (int y = part.Top; y < part.Bottom; ++y)
        std::memcpy(dst + stride * y + std::ptrdiff_t(part.Left) * 4, S.Pixel(part.Left, y),
                    std::size_t(part.Width()) * 4);
      return true;
    }
  };
  int FW, FH;
  std::vector<std::uint8_t> FPixels;
  TRect FDirty;
};

}  // namespace kelvo::bench
