#pragma once
// Synthetic screen-like BGRA pictures for the video tests and their comparison.
#include <cstdint>
#include <vector>

namespace kelvo::test {

struct TPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Bgra;  // Width * 4 bytes a row
  std::uint8_t* Row(int y) { return Bgra.data() + static_cast<std::size_t>(y) * Width * 4; }
  const std::uint8_t* Row(int y) const { return Bgra.data() + static_cast<std::size_t>(y) * Width * 4; }
};

enum class TContent { Gradient, Text, Motion };

// Picture number `frame` of a sequence: smooth gradients, black-on-white glyph rows (a text
// window), or a coloured window moving over a desktop background.
TPicture MakePicture(TContent content, int width, int height, int frame);

// Peak signal-to-noise ratio over B, G and R of the first width x height pixels.
double Psnr(const TPicture& a, const TPicture& b);

}  // namespace kelvo::test
