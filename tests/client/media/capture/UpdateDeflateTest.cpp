// Screen updates on the wire: what the capturer deflates must inflate with zlib and with
// libdeflate to exactly the tiles of the picture, the encoder must do so for any body, and the
// receiver must take a zlib stream from any maker while naming the fault of a bad one.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cmath>
#include <random>

#include "CaptureTestUtil.h"
#include "client/media/capture/KelvoCapture.h"
#include "client/media/capture/TileDeflate.h"
#include "tests/client/media/capture/support/XvfbServer.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace {

TBytes LibdeflateInflate(const TBytes& AUpdate) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  TBytes out(kMaxUpdateBody);
  std::size_t n = 0;
  const auto r = libdeflate_zlib_decompress(d, AUpdate.data(), AUpdate.size(), out.data(), out.size(), &n);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return {};
  out.resize(n);
  return out;
}

TBytes LibdeflateDeflate(const TBytes& ABody, int ALevel) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(ALevel);
  TBytes out(libdeflate_zlib_compress_bound(c, ABody.size()));
  out.resize(libdeflate_zlib_compress(c, ABody.data(), ABody.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The body the sender must produce for the given tiles of a picture, written independently of it.
TBytes ExpectedBody(const std::vector<std::uint8_t>& APic, int AW, int AH, const std::vector<TTileInfo>& ATiles) {
  TBytes body(6);
  PutU16LE(&body[0], std::uint16_t(AW));
  PutU16LE(&body[2], std::uint16_t(AH));
  PutU16LE(&body[4], std::uint16_t(ATiles.size()));
  for (const TTileInfo& t : ATiles) {
    for (int v : {t.X, t.Y, t.W, t.H}) body.insert(body.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    for (int y = t.Y; y < t.Y + t.H; ++y)
      for (int x = t.X; x < t.X + t.W; ++x) {
        const std::uint8_t* p = &APic[(std::size_t(y) * AW + x) * 4];
        body.insert(body.end(), {p[0], p[1], p[2]});
      }
  }
  return body;
}

std::vector<std::uint8_t> Flat(int w, int h) {
  std::vector<std::uint8_t> pic(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < pic.size(); i += 4) pic[i] = 0x30, pic[i + 1] = 0x60, pic[i + 2] = 0x90;
  return pic;
}

// A body of the given rectangles of a BGRx picture of width AW, tile records in order.
TBytes BodyOf(const std::vector<std::uint8_t>& APic, int AW, int AH, const std::vector<TTileInfo>& ATiles) {
  return ExpectedBody(APic, AW, AH, ATiles);
}

// Every 64 x 64 tile of a picture (clipped at the right and bottom edges), row by row.
std::vector<TTileInfo> AllTiles(int AW, int AH) {
  std::vector<TTileInfo> tiles;
  for (int y = 0; y < AH; y += 64)
    for (int x = 0; x < AW; x += 64) tiles.push_back({x, y, std::min(64, AW - x), std::min(64, AH - y)});
  return tiles;
}

// Smooth colours with a little grain, like a photograph.
std::vector<std::uint8_t> Photo(int w, int h) {
  std::vector<std::uint8_t> pic(std::size_t(w) * h * 4);
  std::mt19937 rng(11);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &pic[(std::size_t(y) * w + x) * 4];
      const int grain = int(rng() % 7) - 3;
      p[0] = std::uint8_t(std::clamp(int(120 + 90 * std::sin(x / 40.0)) + grain, 0, 255));
      p[1] = std::uint8_t(std::clamp(int(110 + 80 * std::cos(y / 30.0 + x / 90.0)) + grain, 0, 255));
      p[2] = std::uint8_t(std::clamp(int(130 + 100 * std::sin((x + y) / 70.0)) + grain, 0, 255));
    }
  return pic;
}

// Bodies of every shape through one encoder (so that nothing of one body leaks into the next):
// zlib and libdeflate give the body back. Text and photo-like tiles come out no larger than zlib
// at level 1, flat tiles in about a thousand bytes, and a repeat at exactly the 32 KiB window's
// reach is found while one a little further is not used.
TEST(TileDeflate, EveryBodyInflatesWithZlibAndLibdeflate) {
  const auto noise = NoisePicture(240, 91, 2);
  // Two tiles of 120 x 91 random pixels, the second a copy of the first: the copy starts
  // 8 + 120 * 91 * 3 = 32 768 bytes after the original. With 121 pixels a row it starts beyond.
  const std::vector<TTileInfo> atReach{{0, 0, 120, 91}, {120, 0, 120, 91}};
  auto twice = [&](int w) {
    auto pic = NoisePicture(2 * w, 91, 3);
    for (int y = 0; y < 91; ++y)
      std::memcpy(&pic[(std::size_t(y) * 2 * w + w) * 4], &pic[std::size_t(y) * 2 * w * 4], std::size_t(w) * 4);
    return BodyOf(pic, 2 * w, 91, {{0, 0, w, 91}, {w, 0, w, 91}});
  };
  TBytes oneByOne = BodyOf(NoisePicture(2, 2, 4), 2, 2, {{1, 1, 1, 1}});
  TBytes truncated = BodyOf(TextPicture(200, 100, 5), 200, 100, AllTiles(200, 100));
  truncated.resize(truncated.size() - 1000);  // the last record is cut short
  PutU16LE(&truncated[4], 9);                   // and more records are announced than there are
  TBytes lying = BodyOf(TextPicture(128, 64, 6), 128, 64, AllTiles(128, 64));
  PutU16LE(&lying[6 + 4], 4000);  // a tile width far past the body's end
  const struct {
    const char* Name;
    TBytes Body;
    std::size_t AtMost;  // 0: no limit; 1: no more than zlib level 1
  } cases[] = {
      {"64 flat tiles of 64 x 64", BodyOf(Flat(512, 512), 512, 512, AllTiles(512, 512)), 1500},
      {"64 text tiles", BodyOf(TextPicture(512, 512, 1), 512, 512, AllTiles(512, 512)), 1},
      {"64 photo-like tiles", BodyOf(Photo(512, 512), 512, 512, AllTiles(512, 512)), 1},
      {"noise", BodyOf(noise, 240, 91, AllTiles(240, 91)), 0},
      {"edge tiles of 131 x 69", BodyOf(TextPicture(131, 69, 7), 131, 69, AllTiles(131, 69)), 0},
      {"one tile of 1 x 1", oneByOne, 0},
      {"repeat at the window's reach", twice(120), 120 * 91 * 3 + 1024},  // the copy costs little
      {"repeat beyond the window", twice(121), 0},
      {"header only", TBytes{0x80, 0x07, 0x38, 0x04, 0x00, 0x00}, 0},
      {"empty", TBytes{}, 0},
      {"three bytes", TBytes{1, 2, 3}, 0},
      {"cut short", truncated, 0},
      {"record past the end", lying, 0},
  };
  TTileDeflater encoder;
  TBytes out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t n = encoder.Compress(c.Body, out);
    ASSERT_LE(n, TTileDeflater::Bound(c.Body.size()));
    const TBytes stream(out.begin(), out.begin() + std::ptrdiff_t(n));
    EXPECT_EQ(Inflate(stream), c.Body);
    EXPECT_EQ(LibdeflateInflate(stream), c.Body);
    if (c.AtMost == 1) {
      EXPECT_LE(n, Deflate(c.Body, 1).size());
    } else if (c.AtMost > 1) {
      EXPECT_LE(n, c.AtMost);
    }
    EXPECT_LE(n, c.Body.size() + c.Body.size() / 1000 + 16);  // stored at worst
  }
  // The copy beyond the window's reach must not be found: the stream is about as long as the body.
  EXPECT_GT(encoder.Compress(twice(121), out), std::size_t(121 * 91 * 3 * 2));
}

// Every update of a capturer: both inflaters give the body written from the picture, and the
// receiver paints the picture.
TEST(UpdateDeflate, TilesRoundTripThroughZlibAndLibdeflate) {
  const struct {
    const char* Name;
    int W, H;
    std::vector<std::uint8_t> (*Make)(int, int);
  } cases[] = {
      {"flat", 320, 192, Flat},
      {"noise", 256, 128, [](int w, int h) { return NoisePicture(w, h, 3); }},
      {"text-like", 640, 256, [](int w, int h) { return TextPicture(w, h, 4); }},
      {"edge tiles 22 x 0", 1366, 768, [](int w, int h) { return TextPicture(w, h, 5); }},
      {"edge tiles 3 x 5 of noise", 131, 69, [](int w, int h) { return NoisePicture(w, h, 6); }},
      {"smallest picture", 2, 2, [](int w, int h) { return NoisePicture(w, h, 7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto screen = std::make_shared<TFakeScreen>();
    screen->W = c.W;
    screen->H = c.H;
    screen->Pixels = c.Make(c.W, c.H);
    TScreenCapturer cap(screen, [] { return std::uint64_t{0}; });
    TBitmap32 viewer;
    auto check = [&](const TBytes& update) {
      const TBytes body = ExpectedBody(screen->Pixels, c.W, c.H, TilesOf(update));
      EXPECT_EQ(Inflate(update), body);
      EXPECT_EQ(LibdeflateInflate(update), body);
      ApplyScreenUpdate(viewer, update);
    };
    int updates = 0;
    for (TBytes u = cap.CaptureUpdate(false); !u.empty(); u = cap.CaptureUpdate(false), ++updates) check(u);
    EXPECT_EQ(updates, (((c.W + 63) / 64) * ((c.H + 63) / 64) + 63) / 64);
    EXPECT_EQ(RgbDifferences(viewer, screen->Pixels.data(), c.W, c.H), 0);

    // A few pixels change, the last one included: only their tiles travel.
    screen->Draw(c.W - 1, c.H - 1, 0xEE);
    screen->Draw(c.W / 2, 0, 0x11);
    const TBytes u = cap.CaptureUpdate(false);
    ASSERT_FALSE(u.empty());
    EXPECT_LE(TilesOf(u).size(), 2u);
    check(u);
    EXPECT_EQ(RgbDifferences(viewer, screen->Pixels.data(), c.W, c.H), 0);
  }
}

// The receiver takes a valid stream whatever made it, and names zlib's fault for a bad one.
TEST(UpdateDeflate, ReceiverTakesAnyMakersStreamAndNamesFaults) {
  const int w = 300, h = 100;
  const auto pic = TextPicture(w, h, 8);
  const std::vector<TTileInfo> tiles{{0, 0, 64, 64}, {256, 64, 44, 36}};
  const TBytes body = ExpectedBody(pic, w, h, tiles);
  std::vector<std::uint8_t> painted(pic.size(), 0);  // black with the two tiles
  for (const TTileInfo& t : tiles)
    for (int y = t.Y; y < t.Y + t.H; ++y)
      std::memcpy(&painted[(std::size_t(y) * w + t.X) * 4], &pic[(std::size_t(y) * w + t.X) * 4], std::size_t(t.W) * 4);
  TBytes trailing = Deflate(body, 1);
  trailing.insert(trailing.end(), {0xAB, 0xCD, 0xEF});
  const struct {
    const char* Name;
    TBytes Update;
  } valid[] = {
      {"zlib stored", Deflate(body, 0)},         {"zlib level 1", Deflate(body, 1)},
      {"zlib level 9", Deflate(body, 9)},        {"libdeflate level 1", LibdeflateDeflate(body, 1)},
      {"libdeflate level 12", LibdeflateDeflate(body, 12)}, {"bytes after the stream", trailing},
  };
  for (const auto& c : valid) {
    TBitmap32 bmp;
    ASSERT_NO_THROW(ApplyScreenUpdate(bmp, c.Update)) << c.Name;
    EXPECT_EQ(RgbDifferences(bmp, painted.data(), w, h), 0) << c.Name;
  }

  TBytes badCheck = Deflate(body, 1);
  badCheck.back() ^= 1;  // adler-32 of the body
  TBytes withDictionary = [&] {
    z_stream zs{};
    deflateInit(&zs, 1);
    const Bytef dict[] = "kelvo";
    deflateSetDictionary(&zs, dict, 5);
    TBytes out(deflateBound(&zs, uLong(body.size())));
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = uInt(body.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
  }();
  TBytes badBlock = Deflate(body, 1);
  badBlock[2] |= 0x06;  // block type 3 does not exist
  const struct {
    const char* Name;
    TBytes Update;
    const char* Error;
  } bad[] = {
      {"checksum", badCheck, "zlib: incorrect data check"},
      {"preset dictionary", withDictionary, "zlib: need dictionary"},
      {"block type", badBlock, "zlib: invalid block type"},
  };
  for (const auto& c : bad) {
    TBitmap32 bmp;
    try {
      ApplyScreenUpdate(bmp, c.Update);
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const EKelvoCapture& e) {
      EXPECT_STREQ(e.what(), c.Error) << c.Name;
    }
  }
}

}  // namespace
