// Screen updates on the wire: what the capturer deflates must inflate with zlib and with
// libdeflate to exactly the tiles of the picture, and the receiver must take a zlib stream from
// any maker while naming the fault of a bad one.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>

#include "CaptureTestUtil.h"
#include "client/media/capture/KelvoCapture.h"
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
