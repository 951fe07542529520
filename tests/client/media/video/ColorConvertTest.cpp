/*
 * Checks the video helpers around the encoder: coded sizes and clamps, BGRA to NV12 and back on
 * known colours, edge repetition in the padded area, the split of rows into bands, and that band
 * count or bottom-up input change no output byte. ToNV12 converts a test picture into a buffer of
 * coded size; the tests read its luma plane and the interleaved chroma plane that follows it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "client/media/video/ColorConvert.h"
#include "client/media/video/EncoderCore.h"
#include "client/media/video/MFError.h"
#include "tests/client/media/video/TestPictures.h"

namespace kelvo {
namespace {

using test::MakePicture;
using test::TContent;
using test::TPicture;

std::vector<std::uint8_t> ToNV12(const TPicture& p, int padW, int padH, unsigned processors) {
  // Room for a padW x padH luma plane plus a chroma plane half that size; pre-filled with 0xCD so
  // bytes the converter leaves unwritten do not read as 0.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(padW) * padH * 3 / 2, 0xCD);
  BgraToNV12(p.Bgra.data(), p.Width * 4, p.Width, p.Height, out.data(), padW, padH, processors);
  return out;
}

TEST(VideoSizes, CodedSizeAndClampTables) {
  struct {
    int side, coded;
  } sides[] = {{1366, 1376}, {768, 768}, {40, 64}, {48, 64}, {49, 64}, {64, 64},
               {65, 80},     {1080, 1088}, {1, 64}, {1919, 1920}};
  for (const auto& c : sides) EXPECT_EQ(CodedSide(c.side), c.coded) << c.side;

  struct {
    int asked, fps;
  } rates[] = {{0, 1}, {-5, 1}, {1, 1}, {60, 60}, {120, 120}, {144, 120}};
  for (const auto& c : rates) EXPECT_EQ(ClampFps(c.asked), c.fps) << c.asked;

  struct {
    int asked, kbps;
  } bitrates[] = {{50, 100}, {100, 100}, {2500, 2500}, {200000, 200000}, {250000, 200000}, {-1, 100}};
  for (const auto& c : bitrates) EXPECT_EQ(ClampKbps(c.asked), c.kbps) << c.asked;

  struct {
    int w, h;
    bool ok;
  } sizes[] = {{0, 10, false}, {10, -1, false}, {1, 1, true}, {8192, 8192, true}, {8193, 100, false}};
  for (const auto& c : sizes) {
    if (c.ok) {
      EXPECT_NO_THROW(CheckPictureSize(c.w, c.h));
    } else {
      try {
        CheckPictureSize(c.w, c.h);
        ADD_FAILURE() << c.w << " x " << c.h << " accepted";
      } catch (const EKelvoMF& e) {
        EXPECT_EQ(std::string(e.what()), FormatText("Bad picture size %d x %d", c.w, c.h));
      }
    }
  }
}

TEST(VideoColour, KnownColoursInBothDirections) {
  // B, G, R in; Y, U, V out (studio range), and the colour that comes back.
  struct {
    int b, g, r, y, u, v, back_b, back_g, back_r;
  } cases[] = {
      {0, 0, 0, 16, 128, 128, 0, 0, 0},
      {255, 255, 255, 235, 128, 128, 255, 255, 255},
      {0, 0, 255, 82, 90, 240, 0, 1, 255},  // red: R beyond 255 is clamped
      {255, 0, 0, 41, 240, 110, 255, 0, 0},
      {0, 255, 0, 144, 54, 34, 0, 254, 0},
  };
  for (const auto& c : cases) {
    TPicture p;
    p.Width = 2;
    p.Height = 2;
    p.Bgra.clear();
    for (int i = 0; i < 4; ++i)
      p.Bgra.insert(p.Bgra.end(), {std::uint8_t(c.b), std::uint8_t(c.g), std::uint8_t(c.r), 255});
    // On a 2 x 2 picture the four luma bytes come first, so the single U and V pair sits at bytes
    // 4 and 5.
    const auto nv12 = ToNV12(p, 2, 2, 1);
    EXPECT_EQ(nv12[0], c.y);
    EXPECT_EQ(nv12[4], c.u);
    EXPECT_EQ(nv12[5], c.v);

    std::uint8_t back[16];
    // Strides of 2 for both planes and 8 bytes for the BGRA output; alpha comes back 0, as the
    // last check pins.
    NV12ToBgra(nv12.data(), 2, nv12.data() + 4, 2, 2, 2, back, 8, 1);
    EXPECT_EQ(back[0], c.back_b);
    EXPECT_EQ(back[1], c.back_g);
    EXPECT_EQ(back[2], c.back_r);
    EXPECT_EQ(back[3], 0);
  }
}

TEST(VideoColour, PaddingRepeatsLastColumnAndRow) {
  // 1366 x 767: coded 1376 x 768, the right 10 columns and the last row are copies.
  TPicture p = MakePicture(TContent::Motion, 1366, 767, 3);
  // Each row's last pixel gets values tied to y, so a padded column copied from the wrong row
  // would differ.
  for (int y = 0; y < p.Height; ++y) {  // a distinct last column
    std::uint8_t* px = p.Row(y) + 4 * (p.Width - 1);
    px[0] = static_cast<std::uint8_t>(y);
    px[1] = 255;
    px[2] = static_cast<std::uint8_t>(255 - y % 256);
  }
  const int padW = CodedSide(1366), padH = CodedSide(767);
  ASSERT_EQ(padW, 1376);
  ASSERT_EQ(padH, 768);
  const auto nv12 = ToNV12(p, padW, padH, 2);
  const std::uint8_t* luma = nv12.data();
  // Each of the padH / 2 chroma rows holds padW bytes, U and V alternating.
  const std::uint8_t* chroma = luma + padW * padH;
  // Columns 1366 to 1375 of every row, including the added row 767, must equal column 1365.
  for (int y = 0; y < padH; ++y)
    for (int x = 1366; x < padW; ++x)
      ASSERT_EQ(luma[y * padW + x], luma[y * padW + 1365]) << x << "," << y;
  for (int x = 0; x < padW; ++x) ASSERT_EQ(luma[767 * padW + x], luma[766 * padW + x]) << x;
  // Chroma pairs beyond the picture are made of the last column alone.
  for (int cy = 0; cy < padH / 2; ++cy)
    for (int cx = 1366 / 2; cx < padW / 2; ++cx) {
      ASSERT_EQ(chroma[cy * padW + 2 * cx], chroma[cy * padW + 2 * (padW / 2 - 1)]);
      ASSERT_EQ(chroma[cy * padW + 2 * cx + 1], chroma[cy * padW + 2 * (padW / 2 - 1) + 1]);
    }

  // 40 x 40 is coded as 64 x 64 with every padded pixel a copy of the edge.
  TPicture small = MakePicture(TContent::Gradient, 40, 40, 0);
  const auto tiny = ToNV12(small, CodedSide(40), CodedSide(40), 1);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(tiny[y * 64 + x], tiny[std::min(y, 39) * 64 + std::min(x, 39)]) << x << "," << y;
}

TEST(VideoColour, BandsCoverEveryRowOnce) {
  struct {
    int rows, pixels;
    unsigned processors;
    std::vector<int> counts;
    bool encode;
  } cases[] = {
      {1088, 1920 * 1088, 2, {544, 544}, true},
      {1088, 1920 * 1088, 3, {362, 362, 364}, true},
      {768, 1376 * 768, 8, {96, 96, 96, 96, 96, 96, 96, 96}, true},
      {768, 1376 * 768, 16, {96, 96, 96, 96, 96, 96, 96, 96}, true},
      {480, 640 * 480, 1, {480}, true},
      {480, 640 * 480 - 1, 8, {480}, true},
      {1080, 1920 * 1080, 8, {135, 135, 135, 135, 135, 135, 135, 135}, false},
      {1079, 1919 * 1079, 2, {540, 539}, false},
      {720, 1280 * 720, 3, {240, 240, 240}, false},
  };
  // Worked cases: 1088 rows on 3 processors give 362, 362 and the remaining 364; 16 processors
  // over 768 rows still give 8 bands of 96; 640 x 480 less one pixel stays one band on 8
  // processors.
  for (const auto& c : cases) {
    const auto bands = c.encode ? EncodeBands(c.rows, c.pixels, c.processors) : DecodeBands(c.rows, c.pixels, c.processors);
    std::vector<int> counts;
    int next = 0;
    for (const TBand& band : bands) {
      // Each band starts where the previous ended and the counts sum to the row count, so no row
      // is skipped or done twice. Encode bands also start on even rows, as each chroma row spans
      // two luma rows.
      EXPECT_EQ(band.First, next);
      if (c.encode) {
        EXPECT_EQ(band.First % 2, 0);
      }
      counts.push_back(band.Count);
      next += band.Count;
    }
    EXPECT_EQ(next, c.rows);
    EXPECT_EQ(counts, c.counts) << c.rows << " rows on " << c.processors;
  }
}

TEST(VideoColour, ParallelBandsAndBottomUpPicturesGiveTheSameBytes) {
  TPicture p = MakePicture(TContent::Text, 1366, 767, 40);
  const int padW = CodedSide(p.Width), padH = CodedSide(p.Height);
  const auto single = ToNV12(p, padW, padH, 1);
  // 2, 3 or 8 bands must give exactly the single-band bytes.
  for (unsigned processors : {2u, 3u, 8u}) EXPECT_EQ(ToNV12(p, padW, padH, processors), single) << processors;

  // The same picture stored bottom-up, handed over as its top row with a negative stride.
  TPicture flipped = p;
  for (int y = 0; y < p.Height; ++y) std::copy(p.Row(y), p.Row(y) + p.Width * 4, flipped.Row(p.Height - 1 - y));
  std::vector<std::uint8_t> from_flipped(single.size());
  // Flipped's last row is p's first; a stride of minus one row walks upward through flipped, which
  // is p's top-down order, so the bytes must match.
  BgraToNV12(flipped.Row(p.Height - 1), -p.Width * 4, p.Width, p.Height, from_flipped.data(), padW, padH, 2);
  EXPECT_EQ(from_flipped, single);

  std::vector<std::uint8_t> back1(static_cast<std::size_t>(p.Width) * p.Height * 4);
  std::vector<std::uint8_t> back8(back1.size());
  NV12ToBgra(single.data(), padW, single.data() + padW * padH, padW, p.Width, p.Height, back1.data(), p.Width * 4, 1);
  NV12ToBgra(single.data(), padW, single.data() + padW * padH, padW, p.Width, p.Height, back8.data(), p.Width * 4, 8);
  EXPECT_EQ(back1, back8);

  // A smooth picture survives the round trip closely.
  TPicture g = MakePicture(TContent::Gradient, 640, 480, 0);
  const auto g12 = ToNV12(g, 640, 480, 2);
  TPicture back = g;
  NV12ToBgra(g12.data(), 640, g12.data() + 640 * 480, 640, 640, 480, back.Bgra.data(), 640 * 4, 2);
  // Alpha set to 255, since NV12ToBgra leaves it 0, before the PSNR against the original is taken.
  for (std::size_t i = 3; i < back.Bgra.size(); i += 4) back.Bgra[i] = 255;
  EXPECT_GT(test::Psnr(g, back), 38.0);
}

}  // namespace
}  // namespace kelvo
