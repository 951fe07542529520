/*
 * Gives the capture tests a zlib compress and inflate pair, a reader for the tile records inside
 * an update, a fake screen standing in for IScreenSystem, and an RGB comparison of two pictures.
 * The fake screen owns one BGRx buffer. Draw changes that buffer and raises Drawn, and each poll
 * of its duplication source consumes Drawn to report a change. Read, GrabFallback and
 * RgbDifferences all copy from or compare against that same buffer. Tests steer the duplication
 * through DupWorks and DupLost, and observe it through DupCreates and Reads.
 */
#pragma once
// Helpers shared by the capture tests: an in-memory screen, reading update bodies and comparing
// pictures.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/media/capture/KelvoCapture.h"

namespace kelvo::testing {

// Position and size of one tile record as read from an update; the defaulted equality lets tests
// compare whole lists of tiles.
struct TTileInfo {
  int X, Y, W, H;
  bool operator==(const TTileInfo&) const = default;
};

// Compresses into a buffer sized by compressBound, then shrinks it to the length compress2
// reports; level 0 stores, 9 compresses hardest.
inline TBytes Deflate(const TBytes& ABody, int ALevel = 1) {
  uLongf len = compressBound(uLong(ABody.size()));
  TBytes out(len);
  compress2(out.data(), &len, ABody.data(), uLong(ABody.size()), ALevel);
  out.resize(len);
  return out;
}

inline TBytes Inflate(const TBytes& AUpdate) {
  // Output longer than kMaxUpdateBody + 16 does not fit, so uncompress fails and the result is
  // empty, as it is for any stream zlib rejects.
  TBytes out(kMaxUpdateBody + 16);
  uLongf len = out.size();
  if (uncompress(out.data(), &len, AUpdate.data(), uLong(AUpdate.size())) != Z_OK) return {};
  out.resize(len);
  return out;
}

// The tile records of an update, in order.
inline std::vector<TTileInfo> TilesOf(const TBytes& AUpdate) {
  const TBytes body = Inflate(AUpdate);
  std::vector<TTileInfo> tiles;
  // A failed inflate yields an empty body, which falls under this check too, so it gives no tiles.
  if (body.size() < 6) return tiles;
  std::size_t pos = 6;
  // Stops at the announced count or as soon as a whole 8-byte record header no longer fits; the
  // pixel bytes of the last tile are not checked.
  for (int i = 0; i < GetU16LE(&body[4]) && pos + 8 <= body.size(); ++i) {
    TTileInfo t{GetU16LE(&body[pos]), GetU16LE(&body[pos + 2]), GetU16LE(&body[pos + 4]), GetU16LE(&body[pos + 6])};
    tiles.push_back(t);
    // Skips the record header and 3 bytes per pixel: a 64 x 64 tile moves pos by 8 + 12288 =
    // 12296.
    pos += 8 + std::size_t(t.W) * t.H * 3;
  }
  return tiles;
}

// A screen in memory (W x H, BGRx) with a duplication whose news, loss and failure the test controls.
struct TFakeScreen : IScreenSystem {
  int W = 200, H = 130;
  // Every byte starts at 0x40, the unused fourth byte included: 200 * 130 * 4 = 104000 bytes.
  std::vector<std::uint8_t> Pixels = std::vector<std::uint8_t>(std::size_t(W) * H * 4, 0x40);
  bool DupWorks = true;
  bool DupLost = false;
  bool Drawn = false;  // news for the duplication
  // Counts every CreateDup call, failed ones too, because the increment comes before the throw.
  int DupCreates = 0;
  int Reads = 0;
  TPointerImage Pointer;

  struct TSource : IDupSource {
    TFakeScreen& S;
    TRect R;
    TSource(TFakeScreen& s, TRect r) : S(s), R(r) {}
    // Lost takes precedence; otherwise the whole source is reported dirty and Drawn is consumed,
    // so one Draw yields exactly one dpChanged.
    TDupPoll Poll(TRect& dirty) override {
      if (S.DupLost) return TDupPoll::dpLost;
      const bool drawn = S.Drawn;
      S.Drawn = false;
      dirty = TRect{0, 0, int(R.Width()), int(R.Height())};
      return drawn ? TDupPoll::dpChanged : TDupPoll::dpNoChange;
    }
    // Copies the whole source rectangle whatever part is asked for.
    bool Read(std::uint8_t* dst, std::ptrdiff_t stride, const TRect&) override {
      ++S.Reads;
      S.Copy(R, dst, stride);
      return true;
    }
  };

  // r is in screen coordinates and must lie inside the W x H buffer; row y lands at dst + stride *
  // (y - r.Top).
  void Copy(const TRect& r, std::uint8_t* dst, std::ptrdiff_t stride) const {
    for (int y = r.Top; y < r.Bottom; ++y)
      std::memcpy(dst + stride * (y - r.Top), &Pixels[(std::size_t(y) * W + r.Left) * 4], std::size_t(r.Width()) * 4);
  }
  // Only the blue byte of the pixel changes.
  void Draw(int x, int y, std::uint8_t value) {
    Pixels[(std::size_t(y) * W + x) * 4] = value;
    Drawn = true;
  }
  bool PrimaryScreen(TRect& r) override {
    r = TRect{0, 0, W, H};
    return true;
  }
  std::unique_ptr<TDesktopDup> CreateDup(const TRect& r) override {
    ++DupCreates;
    if (!DupWorks) throw EKelvoCapture("no duplication here");
    return std::make_unique<TDesktopDup>(std::make_unique<TSource>(*this, r), int(r.Width()), int(r.Height()));
  }
  // Shares Copy with the duplication, so the fallback grab shows the same pixels but does not
  // count in Reads.
  bool GrabFallback(const TRect& r, TBitmap32& bmp) override {
    Copy(r, bmp.Bits(), bmp.Stride());
    return true;
  }
  bool QueryPointer(TPointerImage& p) override {
    p = Pointer;
    return Pointer.Width > 0;
  }
};

// Number of pixels whose blue, green and red differ between a bitmap and packed BGRx content.
inline long RgbDifferences(const TBitmap32& ABitmap, const std::uint8_t* AContent, int AW, int AH) {
  // Returns -1 when the sizes differ; bitmap rows are reached through Row, while the content is
  // assumed packed at AW * 4 bytes a row.
  if (ABitmap.Width() != AW || ABitmap.Height() != AH) return -1;
  long diffs = 0;
  for (int y = 0; y < AH; ++y) {
    const std::uint8_t* a = ABitmap.Row(y);
    const std::uint8_t* b = AContent + std::size_t(y) * AW * 4;
    for (int x = 0; x < AW; ++x)
      if (std::memcmp(a + x * 4, b + x * 4, 3) != 0) ++diffs;
  }
  return diffs;
}

}  // namespace kelvo::testing
