/*
 * Converts between BGRA and 4:2:0 YUV with integer BT.601 arithmetic, splitting the rows into
 * bands that RunBands hands to the shared work pool. BgraToNV12 uses the encode bands, whose even
 * row counts give each band whole row pairs and therefore its own chroma rows. YuvToBgra uses the
 * decode bands of ceil(rows / bands) rows. Each band writes only its own output rows.
 */
#include "client/media/video/ColorConvert.h"

#include <algorithm>
#include <array>
#include <thread>

#include "client/media/video/WorkPool.h"

namespace kelvo {

unsigned ConversionProcessors() {
  // hardware_concurrency may report 0 when it cannot tell; the max keeps the count at least 1. The
  // value is read once and then cached.
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return processors;
}

namespace {

unsigned BandCount(int pixels, unsigned processors) {
  // Below 640 x 480 pixels, or with a single processor, the whole picture is one band.
  if (processors < 2 || pixels < kParallelPixels) return 1;
  return std::min(processors, kMaxBands);
}

std::vector<TBand> SplitRows(int rows, int per_band) {
  std::vector<TBand> bands;
  // Raising per_band to at least 1 keeps the loop moving when a caller passes 0.
  per_band = std::max(per_band, 1);
  // The last band takes the remainder. For example, 10 rows at 4 per band give {0,4}, {4,4},
  // {8,2}.
  for (int first = 0; first < rows; first += per_band) bands.push_back({first, std::min(per_band, rows - first)});
  return bands;
}

void RunBands(const std::vector<TBand>& bands, const std::function<void(const TBand&)>& work) {
  // With one band or none, the work runs on the calling thread and the pool is not used.
  if (bands.size() <= 1) {
    for (const TBand& band : bands) work(band);
    return;
  }
  TWorkPool::Shared().ParallelFor(bands.size(), [&](std::size_t i) { work(bands[i]); });
}

inline std::uint8_t Luma(unsigned b, unsigned g, unsigned r) {
  // Studio-range luma with rounding (+128 before the shift). White 255,255,255 gives (220 * 255 +
  // 128) >> 8 = 219, plus 16 = 235. Black gives 16.
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Two luma rows and one chroma row of NV12 from two BGRA rows (the same row twice at the
// bottom edge). Columns from w on repeat column w - 1.
void ConvertRowPair(const std::uint8_t* row0, const std::uint8_t* row1, int w, std::uint8_t* y0,
                    std::uint8_t* y1, std::uint8_t* uv, int padW) {
  const int full_pairs = w / 2;
  for (int cx = 0; cx < full_pairs; ++cx) {
    const std::uint8_t* a = row0 + 8 * cx;
    const std::uint8_t* b = row1 + 8 * cx;
    y0[2 * cx] = Luma(a[0], a[1], a[2]);
    y0[2 * cx + 1] = Luma(a[4], a[5], a[6]);
    y1[2 * cx] = Luma(b[0], b[1], b[2]);
    y1[2 * cx + 1] = Luma(b[4], b[5], b[6]);
    // Chroma is the mean of the 2 x 2 block. The shift by 10 divides by 4 for the four-pixel sum
    // and by 256 for the 8-bit coefficients, and 131584 is 128 << 10 plus 512 for rounding. A grey
    // block gives 128, because each row's coefficients add up to 0.
    const int bs = a[0] + a[4] + b[0] + b[4];
    const int gs = a[1] + a[5] + b[1] + b[5];
    const int rs = a[2] + a[6] + b[2] + b[6];
    uv[2 * cx] = static_cast<std::uint8_t>((112 * bs - 74 * gs - 38 * rs + 131584) >> 10);
    uv[2 * cx + 1] = static_cast<std::uint8_t>((112 * rs - 94 * gs - 18 * bs + 131584) >> 10);
  }
  // The padding: every column from w on is a copy of the last picture column.
  for (int cx = full_pairs; cx < padW / 2; ++cx) {
    // Clamping to w - 1 repeats the last column. It also covers an odd w: for w = 5, full_pairs is
    // 2 and cx = 2 reads column 4 twice.
    const int x0 = std::min(2 * cx, w - 1);
    const int x1 = std::min(2 * cx + 1, w - 1);
    const std::uint8_t* a0 = row0 + 4 * x0;
    const std::uint8_t* a1 = row0 + 4 * x1;
    const std::uint8_t* b0 = row1 + 4 * x0;
    const std::uint8_t* b1 = row1 + 4 * x1;
    y0[2 * cx] = Luma(a0[0], a0[1], a0[2]);
    y0[2 * cx + 1] = Luma(a1[0], a1[1], a1[2]);
    y1[2 * cx] = Luma(b0[0], b0[1], b0[2]);
    y1[2 * cx + 1] = Luma(b1[0], b1[1], b1[2]);
    const int bs = a0[0] + a1[0] + b0[0] + b1[0];
    const int gs = a0[1] + a1[1] + b0[1] + b1[1];
    const int rs = a0[2] + a1[2] + b0[2] + b1[2];
    uv[2 * cx] = static_cast<std::uint8_t>((112 * bs - 74 * gs - 38 * rs + 131584) >> 10);
    uv[2 * cx + 1] = static_cast<std::uint8_t>((112 * rs - 94 * gs - 18 * bs + 131584) >> 10);
  }
}

// Fixed-point products with 8 fractional bits, computed once for every byte value. C also carries
// the +128 rounding term.
struct TYuvTables {
  std::array<int, 256> C, RV, GU, GV, BU;
  TYuvTables() {
    for (int i = 0; i < 256; ++i) {
      // 298 / 256 stretches studio luma 16..235 to 0..255. For example, 298 * 219 + 128 = 65390,
      // and >> 8 gives 255.
      C[i] = 298 * (i - 16) + 128;
      RV[i] = 409 * (i - 128);
      GU[i] = -100 * (i - 128);
      GV[i] = -208 * (i - 128);
      BU[i] = 516 * (i - 128);
    }
  }
};

inline std::uint8_t Clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

int CodedSide(int side) {
  const int rounded = (side + 15) / 16 * 16;
  // 1366 becomes 1376. Any side up to 48 becomes 64, so 40 (rounded to 48) and 49 both give 64.
  return rounded <= 48 ? 64 : rounded;
}

std::vector<TBand> EncodeBands(int rows, int pixels, unsigned processors) {
  const unsigned bands = BandCount(pixels, processors);
  if (bands == 1) return SplitRows(rows, rows);
  // Per-band rows are rounded down to even. For 1088 rows and 8 bands, 1088 / 8 + 1 = 137, which
  // becomes 136, giving 8 bands. For 17 rows, 3 becomes 2, which makes 9 bands until the loop
  // below folds the last one in.
  int per_band = (rows / static_cast<int>(bands) + 1) & ~1;
  std::vector<TBand> out = SplitRows(rows, std::max(per_band, 2));
  // Rounding down may leave a short band beyond the count; it joins the one before it.
  while (out.size() > bands) {
    out[out.size() - 2].Count += out.back().Count;
    out.pop_back();
  }
  return out;
}

std::vector<TBand> DecodeBands(int rows, int pixels, unsigned processors) {
  const int bands = static_cast<int>(BandCount(pixels, processors));
  return SplitRows(rows, (rows + bands - 1) / bands);
}

void BgraToNV12(const std::uint8_t* bgra, std::ptrdiff_t stride, int w, int h, std::uint8_t* nv12,
                int padW, int padH, unsigned processors) {
  std::uint8_t* luma = nv12;
  // The interleaved chroma plane follows the padW * padH luma bytes.
  std::uint8_t* chroma = nv12 + static_cast<std::ptrdiff_t>(padW) * padH;
  // Clamping y to h - 1 makes the padding rows, and the partner of an odd last row, repeat the
  // last picture row. The stride may be negative.
  const auto row = [&](int y) { return bgra + static_cast<std::ptrdiff_t>(std::min(y, h - 1)) * stride; };
  RunBands(EncodeBands(padH, padW * padH, processors), [&](const TBand& band) {
    // Bands start on even rows, so each step converts one row pair and fills chroma row y / 2.
    for (int y = band.First; y < band.First + band.Count; y += 2) {
      ConvertRowPair(row(y), row(y + 1), w, luma + static_cast<std::ptrdiff_t>(y) * padW,
                     luma + static_cast<std::ptrdiff_t>(y + 1) * padW,
                     chroma + static_cast<std::ptrdiff_t>(y / 2) * padW, padW);
    }
  });
}

void YuvToBgra(const std::uint8_t* y, std::ptrdiff_t yStride, const std::uint8_t* u,
               const std::uint8_t* v, std::ptrdiff_t chromaStride, int chromaStep, int w, int h,
               std::uint8_t* dest, std::ptrdiff_t destStride, unsigned processors) {
  // A function-local static is built once; since C++11 its first construction is thread-safe.
  static const TYuvTables t;
  RunBands(DecodeBands(h, w * h, processors), [&](const TBand& band) {
    for (int row = band.First; row < band.First + band.Count; ++row) {
      const std::uint8_t* ys = y + row * yStride;
      const std::uint8_t* us = u + (row / 2) * chromaStride;
      const std::uint8_t* vs = v + (row / 2) * chromaStride;
      std::uint8_t* out = dest + row * destStride;
      for (int x = 0; x < w; ++x) {
        const int c = t.C[ys[x]];
        // Two neighbouring pixels share each chroma sample. chromaStep skips over the V bytes that
        // sit between U bytes in NV12.
        const int ui = us[(x / 2) * chromaStep];
        const int vi = vs[(x / 2) * chromaStep];
        // Example: Y 235 with U and V at 128 gives c = 65390 and BU = 0, so (65390 >> 8) = 255 is
        // white.
        out[4 * x + 0] = Clamp255((c + t.BU[ui]) >> 8);
        out[4 * x + 1] = Clamp255((c + t.GU[ui] + t.GV[vi]) >> 8);
        out[4 * x + 2] = Clamp255((c + t.RV[vi]) >> 8);
        out[4 * x + 3] = 0;
      }
    }
  });
}

void NV12ToBgra(const std::uint8_t* y, std::ptrdiff_t yStride, const std::uint8_t* uv,
                std::ptrdiff_t uvStride, int w, int h, std::uint8_t* dest,
                std::ptrdiff_t destStride, unsigned processors) {
  // In NV12, V is one byte after U in the same plane, and samples are 2 bytes apart.
  YuvToBgra(y, yStride, uv, uv + 1, uvStride, 2, w, h, dest, destStride, processors);
}

}  // namespace kelvo
