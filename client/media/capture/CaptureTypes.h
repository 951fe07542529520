#pragma once
// Rectangles, 32-bit pictures and the error type of the screen-capture library.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvo {

// Raised for malformed screen updates and failed capture set-up.
class EKelvoCapture : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Left/top inclusive, right/bottom exclusive, in virtual-screen pixels.
struct TRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;

  std::int64_t Width() const { return std::int64_t{Right} - Left; }
  std::int64_t Height() const { return std::int64_t{Bottom} - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TRect&) const = default;
};

// The smallest rectangle holding both (an empty one adds nothing).
TRect UnionRect(const TRect& a, const TRect& b);
// The common part; empty when they do not meet.
TRect IntersectRect(const TRect& a, const TRect& b);

// Largest picture side and area this system captures or accepts from a partner.
inline constexpr int kMaxScreenSide = 16384;
inline constexpr std::int64_t kMaxScreenPixels = std::int64_t{1} << 26;  // 64 Mi pixels, 256 MiB

// True when w x h is a picture size the capturer and the viewer work with.
bool IsSanePictureSize(std::int64_t w, std::int64_t h);

// A top-down picture of 32-bit pixels in memory order blue, green, red, unused.
// New pixels are black (all bytes zero); rows are packed (stride = width * 4).
class TBitmap32 {
 public:
  TBitmap32() = default;
  TBitmap32(int w, int h) { SetSize(w, h); }
  TBitmap32(const TBitmap32&) = delete;
  TBitmap32& operator=(const TBitmap32&) = delete;
  TBitmap32(TBitmap32&&) noexcept = default;
  TBitmap32& operator=(TBitmap32&&) noexcept = default;

  int Width() const { return FW; }
  int Height() const { return FH; }
  std::ptrdiff_t Stride() const { return std::ptrdiff_t{FW} * 4; }
  std::size_t ByteSize() const { return static_cast<std::size_t>(Stride()) * static_cast<std::size_t>(FH); }
  std::uint8_t* Bits() { return FPixels.get(); }
  const std::uint8_t* Bits() const { return FPixels.get(); }
  std::uint8_t* Row(int y) { return FPixels.get() + Stride() * y; }
  const std::uint8_t* Row(int y) const { return FPixels.get() + Stride() * y; }

  // Resizes to w x h (0 x 0 frees the pixels). A new size starts black; the same size keeps
  // the pixels. Throws std::bad_alloc when the memory is not there.
  void SetSize(int w, int h);
  // Every pixel black.
  void Clear();
  // Tells the owner the picture changed (the viewer redraws on a changed count).
  void Modified() { ++FModified; }
  std::uint64_t ModifiedCount() const { return FModified; }

 private:
  struct TFree {
    void operator()(std::uint8_t* p) const;
  };
  int FW = 0;
  int FH = 0;
  std::unique_ptr<std::uint8_t, TFree> FPixels;
  std::uint64_t FModified = 0;
};

}  // namespace kelvo
