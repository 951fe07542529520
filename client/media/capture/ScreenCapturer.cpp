// The helped side: grabs, change detection over 64 x 64 tiles, screen updates and video frames.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/media/capture/CaptureExclusion.h"
#include "client/media/capture/KelvoCapture.h"

namespace kelvo {
namespace {

// After a failed creation the duplication is retried only every 5 s, while the plain copy serves;
// after a loss it is retried in 0.5 s.
constexpr std::uint64_t kDupRetryAfterFailureMs = 5000;
constexpr std::uint64_t kDupRetryAfterLossMs = 500;

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Output longer than 159 characters is cut off by snprintf.
template <typename... A>
std::string Format(const char* fmt, A... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

TScreenCapturer::TScreenCapturer(std::shared_ptr<IScreenSystem> ASystem, TClock AClock)
    : FSystem(ASystem ? std::move(ASystem) : CreateX11ScreenSystem()),
      FClock(AClock ? std::move(AClock) : TClock(SteadyMs)) {
  // Starts the process-wide area as empty, meaning the primary screen, which matches FArea.
  SetCaptureArea(TRect{});
}

TScreenCapturer::~TScreenCapturer() = default;

void TScreenCapturer::SetArea(const TRect& ARect) {
  FArea = ARect;
  SetCaptureArea(ARect);
  FDup.reset();
  FDupNextTry = 0;
  // A zero-sized FCur makes the next Grab see a size mismatch and rebuild the tiles, FPrev and the
  // duplication, so the next update is a full picture.
  FCur.SetSize(0, 0);
}

bool TScreenCapturer::Grab() {
  if (!IsNormalDesktop() && !FAllowSecureDesktop) {
    FDiag = "skip: secure desktop";
    return false;
  }
  TRect rect;
  // Input injection resolves the area through the same rule, so both sides agree on the rectangle.
  if (!ResolveSharedRect(FArea, [this](TRect& APrimary) { return FSystem->PrimaryScreen(APrimary); }, rect)) {
    FDiag = "skip: no display";
    return false;
  }
  const std::int64_t w = rect.Width();
  const std::int64_t h = rect.Height();
  if (!IsSanePictureSize(w, h)) {
    FDiag = "skip: bad size";
    return false;
  }
  // A new size invalidates everything: all tiles are marked dirty, a full sweep restarts, and the
  // duplication made for the old rectangle is dropped. Example: 1920 x 1080 gives 30 tiles across
  // and 17 down, 510 in all.
  if (FCur.Width() != w || FCur.Height() != h) {
    FCur.SetSize(int(w), int(h));
    FPrev.SetSize(0, 0);
    FPrev.SetSize(int(w), int(h));
    FForceAll = true;
    FSweep = 0;
    FDup.reset();
    FDupNextTry = 0;
    FTilesAcross = int((w + kTileSize - 1) / kTileSize);
    FDirtyTiles.assign(std::size_t(FTilesAcross) * std::size_t((h + kTileSize - 1) / kTileSize), 1);
    FPointerRect = TRect{};
  }
  const TRect whole{0, 0, int(w), int(h)};
  const std::uint64_t now = FClock();
  // Creation is tried when no duplication exists and the retry time has passed; FDupNextTry 0
  // means at once.
  if (!FDup && now >= FDupNextTry) {
    try {
      FDup = FSystem->CreateDup(rect);
      FDupError.clear();
    } catch (const std::exception& e) {
      FDup.reset();
      FDupError = e.what();
      FDupNextTry = now + kDupRetryAfterFailureMs;
    }
  }
  bool ok = false;
  TRect written;
  if (FDup) {
    bool lost = false;
    // The duplication restores what changed and where the pointer was drawn last time.
    ok = FDup->CopyChanges(FCur, lost, FPointerRect, written);
    if (lost) {
      FDup.reset();
      // This grab then falls through to the plain copy below.
      FDupNextTry = now + kDupRetryAfterLossMs;
    }
  }
  if (ok) {
    FSource = "gpu";
  } else {
    FSource = "gdi";
    // The plain copy rewrites the whole picture, so every tile is treated as written.
    ok = FSystem->GrabFallback(rect, FCur);
    written = whole;
  }
  if (!ok) {
    FDiag = "skip: BitBlt failed";
    // The picture may be half-written: have every tile looked at again.
    FPointerRect = whole;
    MarkDirty(whole);
    return false;
  }
  // This program's own excluded windows (the viewers) go black; like the pointer, the part is
  // restored from the clean copy on the next grab.
  FPointerRect = PaintExcludedBlack(FCur, rect, FSystem->ExcludedRects());
  try {
    if (FSystem->QueryPointer(FPointer)) {
      DrawPointer(FCur, rect.Left, rect.Top, FPointer);
      const int left = FPointer.X - rect.Left - FPointer.HotX;
      const int top = FPointer.Y - rect.Top - FPointer.HotY;
      // The pointer's box is clipped to the picture so that MarkDirty and CopyChanges get in-range
      // rectangles.
      FPointerRect = UnionRect(FPointerRect, IntersectRect(TRect{left, top, left + FPointer.Width, top + FPointer.Height}, whole));
    }
  } catch (...) {
    // A pointer that cannot be drawn never costs the picture.
    FPointerRect = whole;
  }
  // Only tiles touched by new pixels, the pointer or blacked-out windows need comparing in the
  // next update.
  MarkDirty(UnionRect(written, FPointerRect));
  return true;
}

void TScreenCapturer::MarkDirty(const TRect& APart) {
  if (APart.IsEmpty() || FTilesAcross == 0) return;
  const int down = int(FDirtyTiles.size()) / FTilesAcross;
  // Tile indexes round outward: a part with Left 70 and Right 130 covers tiles 1 and 2; the ends
  // are capped at the grid size.
  const int x0 = APart.Left / kTileSize, x1 = std::min(FTilesAcross, (APart.Right + kTileSize - 1) / kTileSize);
  const int y0 = APart.Top / kTileSize, y1 = std::min(down, (APart.Bottom + kTileSize - 1) / kTileSize);
  for (int ty = y0; ty < y1; ++ty)
    for (int tx = x0; tx < x1; ++tx) FDirtyTiles[std::size_t(ty) * FTilesAcross + tx] = 1;
}

bool TScreenCapturer::TileChanged(int ALeft, int ATop, int AW, int AH) const {
  const std::size_t bytes = std::size_t(AW) * 4;
  // Stops at the first row that differs, so an early change costs one comparison.
  for (int y = ATop; y < ATop + AH; ++y) {
    if (std::memcmp(FCur.Row(y) + std::size_t(ALeft) * 4, FPrev.Row(y) + std::size_t(ALeft) * 4, bytes) != 0)
      return true;
  }
  return false;
}

// A record is an 8-byte header (left, top, width, height as 16-bit little-endian) and then 3 bytes
// per pixel, blue, green, red, with the fourth byte dropped; a 64 x 64 tile takes 8 + 12288 bytes.
void TScreenCapturer::WriteTile(std::size_t& APos, int ALeft, int ATop, int AW, int AH) {
  std::uint8_t* p = FBody.data() + APos;
  PutU16LE(p, std::uint16_t(ALeft));
  PutU16LE(p + 2, std::uint16_t(ATop));
  PutU16LE(p + 4, std::uint16_t(AW));
  PutU16LE(p + 6, std::uint16_t(AH));
  p += kTileHeaderSize;
  const std::size_t bytes = std::size_t(AW) * 4;
  for (int y = ATop; y < ATop + AH; ++y) {
    const std::uint8_t* src = FCur.Row(y) + std::size_t(ALeft) * 4;
    for (int x = 0; x < AW; ++x, src += 4, p += 3) {
      p[0] = src[0];
      p[1] = src[1];
      p[2] = src[2];
    }
    // FPrev is updated as the tile is written, so it always holds what the receiver was sent.
    std::memcpy(FPrev.Row(y) + std::size_t(ALeft) * 4, FCur.Row(y) + std::size_t(ALeft) * 4, bytes);
  }
  APos = std::size_t(p - FBody.data());
}

TBytes TScreenCapturer::CaptureUpdate(bool AFull) {
  if (!IsNormalDesktop() && !FAllowSecureDesktop) {
    TBytes reply;
    // On the secure desktop the broker answers for the process-wide area; without an answer
    // nothing is sent.
    if (FSecure && FSecure->RequestUpdate(AFull, CaptureArea(), reply)) return reply;
    FDiag = "skip: secure desktop";
    return {};
  }
  if (!Grab()) return {};
  if (AFull) {
    FForceAll = true;
    FSweep = 0;
  }
  const int w = FCur.Width();
  const int h = FCur.Height();
  const int across = (w + kTileSize - 1) / kTileSize;
  const int down = (h + kTileSize - 1) / kTileSize;
  const int total = across * down;
  // Guards against a sweep position left over from a larger grid.
  if (FSweep >= total) FSweep = 0;

  // Grown once to the largest possible body so that no tile write can overrun it.
  if (FBody.size() < kMaxUpdateBody) FBody.resize(kMaxUpdateBody);
  PutU16LE(&FBody[0], std::uint16_t(w));
  PutU16LE(&FBody[2], std::uint16_t(h));
  // The tile count is patched in once the loop knows it.
  PutU16LE(&FBody[4], 0);
  std::size_t pos = kUpdateHeaderSize;
  // A forced sweep resumes where the last update stopped; a normal update scans from tile 0.
  int tile = FForceAll ? FSweep : 0;
  int written = 0;
  // At most 64 tiles per update. A full 510-tile picture takes 8 updates; in a normal scan, dirty
  // tiles after the 64th written one keep their mark for the next call.
  for (; tile < total && written < kMaxTilesPerUpdate; ++tile) {
    const int left = kTileSize * (tile % across);
    const int top = kTileSize * (tile / across);
    const int tw = std::min(kTileSize, w - left);
    const int th = std::min(kTileSize, h - top);
    std::uint8_t& dirty = FDirtyTiles[std::size_t(tile)];
    if (FForceAll || (dirty && TileChanged(left, top, tw, th))) {
      WriteTile(pos, left, top, tw, th);
      ++written;
    }
    dirty = 0;  // written, or compared equal: FPrev holds what FCur has
  }
  // The sweep ends only after the last tile was passed; a full picture is therefore spread over
  // several calls.
  if (FForceAll) {
    if (tile < total) {
      FSweep = tile;
    } else {
      FForceAll = false;
      FSweep = 0;
    }
  }
  if (written == 0) {
    FDiag = Format("%s, no change (W=%d H=%d)", FSource.c_str(), w, h);
    return {};
  }
  PutU16LE(&FBody[4], std::uint16_t(written));
  FDiag = Format("%s, sent %d tiles (W=%d H=%d)", FSource.c_str(), written, w, h);
  // Only the first pos bytes of the oversized buffer are compressed.
  return FDeflater.Compress(TByteView(FBody.data(), pos));
}

bool TScreenCapturer::CaptureVideo(bool AFull, const std::uint8_t*& ABits, std::ptrdiff_t& AStride, int& AW,
                                   int& AH) {
  // Unlike CaptureUpdate, video is never produced on the secure desktop, even when
  // AllowSecureDesktop is set.
  if (!IsNormalDesktop()) return false;
  if (!Grab()) return false;
  const int w = FCur.Width();
  const int h = FCur.Height();
  bool due = AFull || FForceAll;
  // Only tiles that may have changed are compared; the answer is the same as comparing all rows.
  const int across = FTilesAcross;
  // The scan stops at the first changed tile; tiles found equal lose their dirty mark so they are
  // not compared again.
  for (std::size_t t = 0; !due && t < FDirtyTiles.size(); ++t) {
    if (!FDirtyTiles[t]) continue;
    const int left = kTileSize * (int(t) % across);
    const int top = kTileSize * (int(t) / across);
    if (TileChanged(left, top, std::min(kTileSize, w - left), std::min(kTileSize, h - top))) {
      due = true;
    } else {
      FDirtyTiles[t] = 0;
    }
  }
  if (!due) {
    FDiag = Format("%s, video, no change (W=%d H=%d)", FSource.c_str(), w, h);
    return false;
  }
  // A frame sends the whole picture, so FPrev takes all of it and every tile is clean;
  // CaptureUpdate then compares against this frame.
  std::memcpy(FPrev.Bits(), FCur.Bits(), FCur.ByteSize());
  std::fill(FDirtyTiles.begin(), FDirtyTiles.end(), 0);
  FForceAll = false;
  FSweep = 0;
  FDiag = Format("%s, video frame (W=%d H=%d)", FSource.c_str(), w, h);
  ABits = FCur.Bits();
  AStride = FCur.Stride();
  AW = w;
  AH = h;
  return true;
}

}  // namespace kelvo
