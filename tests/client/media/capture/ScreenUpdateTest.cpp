// The receiver's side: painting screen updates and refusing malformed ones.
#include <gtest/gtest.h>

#include "CaptureTestUtil.h"
#include "client/media/capture/KelvoCapture.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace {

// An update body: header plus tiles whose pixels are one colour (blue, green, red).
struct TBody {
  TBytes Bytes;
  // Width, height and tile count, each u16 little endian; the count is written as given and need
  // not match the Tile calls.
  TBody(int w, int h, int n) : Bytes(6) {
    PutU16LE(&Bytes[0], std::uint16_t(w));
    PutU16LE(&Bytes[2], std::uint16_t(h));
    PutU16LE(&Bytes[4], std::uint16_t(n));
  }
  // Appends the 8-byte record, then w * h copies of the BGR triple.
  TBody& Tile(int x, int y, int w, int h, std::uint8_t b = 1, std::uint8_t g = 2, std::uint8_t r = 3) {
    const std::size_t at = Bytes.size();
    Bytes.resize(at + 8);
    PutU16LE(&Bytes[at], std::uint16_t(x));
    PutU16LE(&Bytes[at + 2], std::uint16_t(y));
    PutU16LE(&Bytes[at + 4], std::uint16_t(w));
    PutU16LE(&Bytes[at + 6], std::uint16_t(h));
    for (int i = 0; i < w * h; ++i) Bytes.insert(Bytes.end(), {b, g, r});
    return *this;
  }
  // Appends filler bytes so a test can build records the parser must refuse.
  TBody& Raw(std::size_t extra) {
    Bytes.resize(Bytes.size() + extra, 0x55);
    return *this;
  }
  TBytes Update() const { return Deflate(Bytes); }
};

// Returns an empty string when the update is accepted, otherwise the EKelvoCapture message; other
// exceptions propagate.
std::string ErrorOf(TBitmap32& bmp, const TBytes& update) {
  try {
    ApplyScreenUpdate(bmp, update);
    return "";
  } catch (const EKelvoCapture& e) {
    return e.what();
  }
}

TEST(ApplyScreenUpdate, PaintsTilesAndStartsANewPictureBlack) {
  TBitmap32 bmp(4, 4);
  bmp.Row(0)[0] = 0x77;  // old content of another size must not survive
  // 100 x 70 differs from 4 x 4, so the picture restarts black; the first tile reaches the last
  // pixel (99, 69).
  ApplyScreenUpdate(bmp, TBody(100, 70, 2).Tile(64, 64, 36, 6, 10, 20, 30).Tile(0, 0, 1, 1).Update());
  ASSERT_EQ(bmp.Width(), 100);
  ASSERT_EQ(bmp.Height(), 70);
  // One update counts as one modification, even though it paints two tiles.
  EXPECT_EQ(bmp.ModifiedCount(), 1u);
  const std::uint8_t* last = bmp.Row(69) + 99 * 4;
  EXPECT_EQ((std::vector<int>{last[0], last[1], last[2], last[3]}), (std::vector<int>{10, 20, 30, 0}));
  const std::uint8_t* first = bmp.Row(0);
  EXPECT_EQ((std::vector<int>{first[0], first[1], first[2], first[3]}), (std::vector<int>{1, 2, 3, 0}));
  // (63, 63) lies outside both tiles.
  EXPECT_EQ(bmp.Row(63)[63 * 4 + 2], 0);  // untouched: black

  // The same size keeps what was painted before.
  ApplyScreenUpdate(bmp, TBody(100, 70, 1).Tile(50, 50, 2, 2, 9, 9, 9).Update());
  // Red byte 3 of the (0, 0) tile from the previous update survives.
  EXPECT_EQ(bmp.Row(0)[2], 3);
  EXPECT_EQ(bmp.Row(51)[51 * 4], 9);
}

TEST(ApplyScreenUpdate, RefusesMalformedAndOversizedUpdates) {
  // A 100 x 100 header with a tile count of 0, followed by zeros up to one byte past the limit.
  TBytes bomb(kMaxUpdateBody + 1, 0);  // compresses to almost nothing
  PutU16LE(&bomb[0], 100);
  PutU16LE(&bomb[2], 100);
  const struct {
    const char* Name;
    TBytes Update;
    const char* Error;
  } cases[] = {
      {"not zlib", TBytes{1, 2, 3, 4, 5, 6, 7, 8}, "zlib: incorrect header check"},
      {"empty", TBytes{}, "zlib: incomplete compressed data"},
      {"cut zlib stream", [] {
         TBytes u = TBody(100, 100, 1).Tile(0, 0, 10, 10).Update();
         u.resize(u.size() / 2);
         return u;
       }(), "zlib: incomplete compressed data"},
      {"5 bytes", Deflate({100, 0, 100, 0, 1}), "Screen update too short"},
      {"width 1", TBody(1, 100, 0).Update(), "Bad screen size"},
      {"height 0", TBody(100, 0, 0).Update(), "Bad screen size"},
      {"width past the cap", TBody(8193, 100, 0).Update(), "Bad screen size"},
      {"height past the cap", TBody(100, 8193, 0).Update(), "Bad screen size"},
      {"wide but small in area", TBody(16384, 64, 0).Update(), "Bad screen size"},
      {"area past the cap", TBody(16384, 16384, 0).Update(), "Bad screen size"},
      {"65 tiles", TBody(100, 100, 65).Update(), "Too many tiles in screen update"},
      {"record header cut", TBody(100, 100, 1).Raw(7).Update(), "Screen update cut short"},
      {"past the right edge", TBody(100, 100, 1).Tile(90, 0, 11, 1).Update(), "Bad tile in screen update"},
      {"past the bottom edge", TBody(100, 100, 1).Tile(0, 99, 1, 2).Update(), "Bad tile in screen update"},
      {"pixels cut", [] {
         TBody b(100, 100, 1);
         b.Tile(0, 0, 4, 4).Bytes.pop_back();
         return b.Update();
       }(), "Bad tile in screen update"},
      {"inflates past the largest update", Deflate(bomb, 9), "Screen update too large"},
  };
  for (const auto& c : cases) {
    TBitmap32 bmp;
    EXPECT_EQ(ErrorOf(bmp, c.Update), c.Error) << c.Name;
  }
  // The largest valid update still goes through.
  TBody full(4096, 64, 64);
  for (int i = 0; i < 64; ++i) full.Tile(64 * i, 0, 64, 64);
  ASSERT_EQ(full.Bytes.size(), kMaxUpdateBody);
  TBitmap32 bmp;
  EXPECT_EQ(ErrorOf(bmp, full.Update()), "");
  // 8192 x 8192 is accepted, while a width of 8193 or 16384 is refused whatever the area.
  EXPECT_EQ(ErrorOf(bmp, TBody(8192, 8192, 0).Update()), "");
  EXPECT_EQ(bmp.Width(), 8192);
  // A refused size keeps the picture there is; it is not freed or replaced by a second one.
  const std::uint8_t* pixels = bmp.Bits();
  EXPECT_EQ(ErrorOf(bmp, TBody(8193, 8192, 0).Update()), "Bad screen size");
  EXPECT_EQ(bmp.Bits(), pixels);
  EXPECT_EQ(bmp.Width(), 8192);
}

TEST(ApplyScreenUpdate, KeepsTilesPaintedBeforeAnError) {
  TBitmap32 bmp;
  // Three tiles are announced but two are written: both are painted before the missing third
  // record is refused.
  const TBytes update = TBody(200, 100, 3).Tile(0, 0, 2, 2, 5, 5, 5).Tile(100, 50, 2, 2, 6, 6, 6).Update();
  EXPECT_EQ(ErrorOf(bmp, update), "Screen update cut short");
  EXPECT_EQ(bmp.Row(0)[0], 5);
  EXPECT_EQ(bmp.Row(51)[101 * 4], 6);
  EXPECT_EQ(bmp.ModifiedCount(), 1u);
}

}  // namespace
