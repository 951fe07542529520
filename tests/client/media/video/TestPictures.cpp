/*
 * Builds deterministic BGRA test pictures of three kinds and measures how far two pictures differ.
 * MakePicture starts from an all-zero buffer and fills every pixel through Put, which writes B, G
 * and R and forces alpha to 255. The frame number shifts the gradient's red, adds glyphs, or moves
 * the window, so successive frames of one kind differ only a little. Psnr reads only the first
 * three bytes of each pixel, so alpha never affects the score.
 */
#include "tests/client/media/video/TestPictures.h"

#include <algorithm>
#include <cmath>

namespace kelvo::test {

namespace {

void Put(TPicture& p, int x, int y, int b, int g, int r) {
  // No bounds check: x and y must lie inside the picture, and the casts below keep only the low 8
  // bits, so callers pass 0..255.
  std::uint8_t* px = p.Row(y) + 4 * x;
  px[0] = static_cast<std::uint8_t>(b);
  px[1] = static_cast<std::uint8_t>(g);
  px[2] = static_cast<std::uint8_t>(r);
  px[3] = 255;
}

// A fixed pseudo-random glyph: 5 x 7 cells, on or off.
bool GlyphCell(int glyph, int cx, int cy) {
  unsigned h = static_cast<unsigned>(glyph) * 2654435761u + static_cast<unsigned>(cx * 7 + cy) * 40503u;
  h ^= h >> 13;
  // Roughly one cell in four is inked, and the leftmost column always is, so every glyph shows at
  // least a vertical stroke.
  return (h & 3) == 0 || cx == 0;
}

}  // namespace

TPicture MakePicture(TContent content, int width, int height, int frame) {
  TPicture p;
  p.Width = width;
  p.Height = height;
  p.Bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      switch (content) {
        case TContent::Gradient:
          // The std::max guards keep a 1-pixel-wide or 1-pixel-high picture from dividing by zero;
          // the frame * 4 term shifts only red between frames.
          Put(p, x, y, (x * 255) / std::max(1, width - 1), (y * 255) / std::max(1, height - 1),
              ((x + y + frame * 4) * 255) / std::max(1, width + height));
          break;
        case TContent::Text: {
          // Rows of 6 x 9 pixel glyph cells on white, one more glyph each picture.
          const int col = x / 6, row = y / 10, cx = x % 6, cy = y % 10;
          const int glyph = row * (width / 6) + col;
          // cx < 5 and cy < 7 leave blank spacing around each glyph; with width 120 (20 glyphs a
          // row), frame 0 inks only column 0 of each row, and frame 2 inks columns 0..6.
          const bool ink = cx < 5 && cy < 7 && glyph <= frame * 3 + row * 20 && GlyphCell(glyph, cx, cy);
          const int v = ink ? 20 : 250;
          Put(p, x, y, v, v, v);
          break;
        }
        case TContent::Motion: {
          // With width 100, frame 10 puts the window's left edge at 70 % 50 = 20; it wraps inside
          // the left half and top half.
          const int bx = (frame * 7) % std::max(1, width / 2);
          const int by = (frame * 3) % std::max(1, height / 2);
          const bool inside = x >= bx && x < bx + width / 3 && y >= by && y < by + height / 3;
          if (inside)
            Put(p, x, y, 200, 120 + (y - by) % 60, 40);
          else
            Put(p, x, y, 90 + (x / 16) % 2 * 20, 60, 30 + (y * 100) / std::max(1, height));
          break;
        }
      }
    }
  }
  return p;
}

double Psnr(const TPicture& a, const TPicture& b) {
  double sum = 0;
  std::size_t count = 0;
  for (int y = 0; y < a.Height; ++y) {
    for (int x = 0; x < a.Width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.Row(y)[4 * x + c]) - double(b.Row(y)[4 * x + c]);
        sum += d * d;
        ++count;
      }
    }
  }
  const double mse = sum / double(count);
  // Identical pictures give 99 instead of infinity; an MSE of 65.025 gives 10 * log10(65025 /
  // 65.025) = 30 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kelvo::test
