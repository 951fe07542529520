#pragma once
// Fixed-point colour conversion between 32-bit BGRA pictures and 4:2:0 YUV (BT.601 studio
// range), split into bands of rows that run in parallel on the shared work pool.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo {

// Processors used for the bands by default (the machine's).
unsigned ConversionProcessors();

struct TBand {
  int First = 0;
  int Count = 0;
};

// Pictures below this many pixels are converted in one band.
constexpr int kParallelPixels = 640 * 480;
constexpr unsigned kMaxBands = 8;

// Bands of rows for the BGRA to NV12 direction: (rows / bands + 1) rounded down to even rows
// per band, the last band taking what is left. One band when processors < 2 or the picture
// is small.
std::vector<TBand> EncodeBands(int rows, int pixels, unsigned processors);
// Bands for the YUV to BGRA direction: ceil(rows / bands) rows per band.
std::vector<TBand> DecodeBands(int rows, int pixels, unsigned processors);

// Coded size of one side: rounded up to a multiple of 16, and 64 when that is 48 or less.
int CodedSide(int side);

// Converts a w x h BGRA picture (top row at bgra, stride bytes to the next row, may be
// negative) into NV12 of padW x padH (both even, at least w and h): the luma plane followed by
// the interleaved U/V plane. Pixels beyond the picture repeat the last column and row.
void BgraToNV12(const std::uint8_t* bgra, std::ptrdiff_t stride, int w, int h, std::uint8_t* nv12,
                int padW, int padH, unsigned processors = ConversionProcessors());

// Converts w x h pixels of 4:2:0 YUV into BGRA (fourth byte 0). Chroma samples of one row
// are chromaStep bytes apart: 2 for NV12 (u and v point into the same interleaved plane,
// v = u + 1), 1 for planar I420.
void YuvToBgra(const std::uint8_t* y, std::ptrdiff_t yStride, const std::uint8_t* u,
               const std::uint8_t* v, std::ptrdiff_t chromaStride, int chromaStep, int w, int h,
               std::uint8_t* dest, std::ptrdiff_t destStride,
               unsigned processors = ConversionProcessors());

// The NV12 form of the above.
void NV12ToBgra(const std::uint8_t* y, std::ptrdiff_t yStride, const std::uint8_t* uv,
                std::ptrdiff_t uvStride, int w, int h, std::uint8_t* dest,
                std::ptrdiff_t destStride, unsigned processors = ConversionProcessors());

}  // namespace kelvo
