// The capturer's decisions on a small in-memory screen with a controllable duplication and clock.
#include <gtest/gtest.h>

#include "CaptureTestUtil.h"
#include "client/media/capture/KelvoCapture.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace {

// The capturer reads Now through the lambda, so a test moves the clock in milliseconds by adding
// to Now.
struct TCapturerRig {
  std::shared_ptr<TFakeScreen> Screen = std::make_shared<TFakeScreen>();
  std::uint64_t Now = 1000;
  TScreenCapturer Cap{Screen, [this] { return Now; }};
  // Counts non-empty updates until the first empty one; the whole 200 x 130 screen is 12 tiles,
  // and the tests expect those in one update.
  int DrainFull() {
    int n = 0;
    while (!Cap.CaptureUpdate(false).empty()) ++n;
    return n;
  }
};

// A failed CreateDup leaves the capturer on the plain copy; the next attempt comes 5000 ms later,
// while after a lost duplication the wait is 500 ms.
TEST(ScreenCapturer, RetriesTheDuplicationOnlyAfterItsWaits) {
  TCapturerRig rig;
  rig.Screen->DupWorks = false;
  rig.Cap.CaptureUpdate(false);
  EXPECT_EQ(rig.Cap.Source(), "gdi");
  EXPECT_EQ(rig.Cap.DupError(), "no duplication here");
  rig.Screen->DupWorks = true;
  // 4999 ms after the failure is still too early, so DupCreates stays 1.
  rig.Now += 4999;
  rig.Cap.CaptureUpdate(false);
  EXPECT_EQ(rig.Screen->DupCreates, 1);
  rig.Now += 1;
  rig.Cap.CaptureUpdate(false);
  EXPECT_EQ(rig.Screen->DupCreates, 2);
  EXPECT_EQ(rig.Cap.Source(), "gpu");

  // Lost access: that grab is a plain copy, and the next attempt waits 500 ms.
  rig.Screen->DupLost = true;
  // The drawing gives the source news, but Poll answers dpLost before looking at it.
  rig.Screen->Draw(5, 5, 0x99);
  EXPECT_FALSE(rig.Cap.CaptureUpdate(false).empty());
  EXPECT_EQ(rig.Cap.Source(), "gdi");
  EXPECT_EQ(rig.Cap.Dup(), nullptr);
  rig.Screen->DupLost = false;
  // 499 ms after the loss: no attempt yet.
  rig.Now += 499;
  rig.Cap.CaptureUpdate(false);
  EXPECT_EQ(rig.Screen->DupCreates, 2);
  rig.Now += 1;
  rig.Cap.CaptureUpdate(false);
  EXPECT_EQ(rig.Screen->DupCreates, 3);
  EXPECT_EQ(rig.Cap.Source(), "gpu");
}

TEST(ScreenCapturer, ReadsTheScreenOnlyWhenSomethingWasDrawn) {
  TCapturerRig rig;
  // ceil(200 / 64) = 4 columns times ceil(130 / 64) = 3 rows gives 12 tiles, all sent in one
  // update read from the screen once.
  EXPECT_EQ(rig.DrainFull(), 1);  // 4 x 3 tiles
  EXPECT_EQ(rig.Screen->Reads, 1);
  // (130, 70) lies in column 2 (x 128..191) and row 1 (y 64..127). Only that tile travels,
  // although the fake reports the whole screen dirty.
  rig.Screen->Draw(130, 70, 0x11);
  const auto tiles = TilesOf(rig.Cap.CaptureUpdate(false));
  EXPECT_EQ(tiles, (std::vector<TTileInfo>{{128, 64, 64, 64}}));
  EXPECT_EQ(rig.Screen->Reads, 2);
  EXPECT_TRUE(rig.Cap.CaptureUpdate(false).empty());
  // Nothing was drawn since, so Poll says no change and Read is not called.
  EXPECT_EQ(rig.Cap.Diag(), "gpu, no change (W=200 H=130)");
  EXPECT_EQ(rig.Screen->Reads, 2);
}

TEST(ScreenCapturer, AreaChangesAndBadSizes) {
  TCapturerRig rig;
  // Before any SetArea the area reads as empty; SetArea on the capturer is what CaptureArea()
  // reports afterwards.
  EXPECT_EQ(CaptureArea(), TRect{});
  rig.DrainFull();
  // The same rectangle again still forces a full picture.
  rig.Cap.SetArea({0, 0, 200, 130});
  EXPECT_EQ(CaptureArea(), (TRect{0, 0, 200, 130}));
  EXPECT_EQ(TilesOf(rig.Cap.CaptureUpdate(false)).size(), 12u);

  // Tiles are relative to the area: 136 x 130 gives columns at 0, 64, 128 and rows at 0, 64, 128,
  // that is 9 tiles, the last 8 wide and 2 high.
  rig.Cap.SetArea({64, 0, 200, 130});
  const auto tiles = TilesOf(rig.Cap.CaptureUpdate(false));
  ASSERT_EQ(tiles.size(), 9u);
  EXPECT_EQ(tiles.back(), (TTileInfo{128, 128, 8, 2}));

  // Areas 1 pixel wide or high, or 20000 wide, are refused even when a full picture is asked for.
  for (TRect bad : {TRect{10, 10, 11, 100}, TRect{10, 10, 100, 11}, TRect{0, 0, 20000, 10}}) {
    rig.Cap.SetArea(bad);
    EXPECT_TRUE(rig.Cap.CaptureUpdate(true).empty());
    EXPECT_EQ(rig.Cap.Diag(), "skip: bad size");
  }
}

TEST(ScreenCapturer, VideoFramesAreDueOnChangeAndLeaveNothingForTiles) {
  TCapturerRig rig;
  const std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  int w = 0, h = 0;
  // The first frame is always due; the stride is 200 * 4 = 800 and the grey fill shows in the
  // first byte.
  ASSERT_TRUE(rig.Cap.CaptureVideo(false, bits, stride, w, h));
  EXPECT_EQ(rig.Cap.Diag(), "gpu, video frame (W=200 H=130)");
  EXPECT_EQ(std::tie(stride, w, h), std::make_tuple(std::ptrdiff_t{800}, 200, 130));
  EXPECT_EQ(bits[0], 0x40);
  EXPECT_FALSE(rig.Cap.CaptureVideo(false, bits, stride, w, h));
  EXPECT_EQ(rig.Cap.Diag(), "gpu, video, no change (W=200 H=130)");
  EXPECT_TRUE(rig.Cap.CaptureUpdate(false).empty());  // the receiver has the whole picture
  // Asking for a full frame returns one even without any change.
  EXPECT_TRUE(rig.Cap.CaptureVideo(true, bits, stride, w, h));
  rig.Screen->Draw(199, 129, 0x01);
  ASSERT_TRUE(rig.Cap.CaptureVideo(false, bits, stride, w, h));
  // The last pixel (199, 129) is at 129 * 800 + 199 * 4.
  EXPECT_EQ(bits[129 * 800 + 199 * 4], 0x01);
}

struct TProbe : IDesktopProbe {
  bool Normal = false;
  bool IsNormalDesktop() override { return Normal; }
};

// Records each request and answers every one with the same three bytes.
struct TBroker : ISecureDesktopSource {
  std::vector<std::pair<bool, TRect>> Requests;
  bool RequestUpdate(bool full, const TRect& area, TBytes& update) override {
    Requests.emplace_back(full, area);
    update = {1, 2, 3};
    return true;
  }
};

TEST(ScreenCapturer, OnTheSecureDesktopOnlyTheBrokerOrAnAllowedCapturerGivesPictures) {
  auto probe = std::make_shared<TProbe>();
  // The probe is process-wide state; it is reset to nullptr at the end of the test so that later
  // tests see a normal desktop.
  SetDesktopProbe(probe);
  TCapturerRig rig;
  const std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  int w = 0, h = 0;
  EXPECT_FALSE(IsNormalDesktop());
  // With neither a broker nor permission, nothing is captured even when a full picture is asked
  // for.
  EXPECT_TRUE(rig.Cap.CaptureUpdate(true).empty());
  EXPECT_EQ(rig.Cap.Diag(), "skip: secure desktop");

  auto broker = std::make_shared<TBroker>();
  rig.Cap.SetSecureDesktopSource(broker);
  rig.Cap.SetArea({0, 0, 100, 100});
  // The broker's bytes are returned unchanged, and it is asked with the full flag and the current
  // area.
  EXPECT_EQ(rig.Cap.CaptureUpdate(true), (TBytes{1, 2, 3}));
  ASSERT_EQ(broker->Requests.size(), 1u);
  EXPECT_EQ(broker->Requests[0], std::make_pair(true, TRect{0, 0, 100, 100}));

  rig.Cap.SetAllowSecureDesktop(true);
  // Once allowed, the capturer reads the screen itself: a 100 x 100 area is 2 x 2 tiles, and the
  // broker is not asked again.
  EXPECT_EQ(TilesOf(rig.Cap.CaptureUpdate(false)).size(), 4u);
  EXPECT_FALSE(rig.Cap.CaptureVideo(true, bits, stride, w, h));  // never video from there
  EXPECT_EQ(broker->Requests.size(), 1u);
  SetDesktopProbe(nullptr);
  EXPECT_TRUE(IsNormalDesktop());
}

TEST(DrawPointer, BlendsOnceAndClipsAtTheEdges) {
  TPointerImage p;
  p.Width = 3;
  p.Height = 2;
  p.HotX = 1;
  p.HotY = 1;
  // Opaque red, half-covering white (premultiplied), fully transparent; second row opaque blue.
  p.Argb = {0xFFFF0000, 0x80808080, 0x00000000, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  const struct {
    int X, Y;
    int Row, Col;     // where the red pixel lands, -1 when clipped away
    int BlueRow;      // row of the blue pixels
  } cases[] = {{11, 21, 0, 0, 1}, {10, 20, -1, -1, 0}, {14, 23, 2, 3, 3}};
  for (const auto& c : cases) {
    TBitmap32 bmp(4, 4);
    for (int y = 0; y < 4; ++y) std::memset(bmp.Row(y), 0x40, 16);
    p.X = c.X;
    p.Y = c.Y;
    DrawPointer(bmp, 10, 20, p);  // the picture's top-left pixel is (10, 20) on the screen
    if (c.Row >= 0) {
      const std::uint8_t* red = bmp.Row(c.Row) + c.Col * 4;
      // Opaque red becomes B 0, G 0, R 255, and the fourth byte is written as 0.
      EXPECT_EQ((std::vector<int>{red[0], red[1], red[2], red[3]}), (std::vector<int>{0, 0, 255, 0})) << c.X;
      if (c.Col + 1 < 4) {
        EXPECT_EQ(red[4], 0x80 + 0x20) << c.X;  // 0x80 + 0x40 * 127 / 255
      }
      if (c.Col + 2 < 4) {
        EXPECT_EQ(red[8], 0x40) << c.X;
      }
    }
    if (c.BlueRow < 4) {
      EXPECT_EQ(bmp.Row(c.BlueRow)[std::max(0, c.Col) * 4], 0xFF) << c.X;
    }
  }
}

}  // namespace

namespace {

// A 4 x 3 screen whose pixel value is its index plus a generation; each poll reports ADirty.
struct TPartSource : IDupSource {
  // The rectangle every poll reports as dirty.
  TRect Dirty;
  bool Changed = false;
  std::uint8_t Generation = 0;
  std::vector<TRect> Reads;
  // Hands back Dirty on every poll and consumes Changed, so one change is reported once.
  TDupPoll Poll(TRect& ADirty) override {
    ADirty = Dirty;
    const bool c = Changed;
    Changed = false;
    return c ? TDupPoll::dpChanged : TDupPoll::dpNoChange;
  }
  // Writes only the first byte of each pixel at absolute coordinates: (3, 2) in generation 0 gets
  // 2 * 4 + 3 = 11.
  bool Read(std::uint8_t* dst, std::ptrdiff_t stride, const TRect& part) override {
    Reads.push_back(part);
    for (int y = part.Top; y < part.Bottom; ++y)
      for (int x = part.Left; x < part.Right; ++x) dst[stride * y + x * 4] = std::uint8_t(Generation + y * 4 + x);
    return true;
  }
};

TEST(DesktopDup, ReadsAndCopiesOnlyWhatChangedPlusWhatTheCallerDrewOver) {
  auto owned = std::make_unique<TPartSource>();
  TPartSource& src = *owned;
  TDesktopDup dup(std::move(owned), 4, 3);
  TBitmap32 pic(4, 3), other(5, 3);
  bool lost = true;
  TRect written;
  // A 5 x 3 bitmap does not match the 4 x 3 source; the call fails, but the first read has already
  // happened and lost is cleared.
  EXPECT_FALSE(dup.CopyChanges(other, lost, {}, written));  // the first read happens anyway
  EXPECT_FALSE(lost);
  EXPECT_EQ(src.Reads, (std::vector<TRect>{{0, 0, 4, 3}}));
  ASSERT_TRUE(dup.CopyChanges(pic, lost, {}, written));
  EXPECT_EQ(written, (TRect{0, 0, 4, 3}));  // the first copy into a bitmap is whole
  EXPECT_EQ(pic.Row(2)[3 * 4], 11);

  pic.Row(0)[0] = 0xEE;  // the caller draws over (0, 0) and (3, 2)
  pic.Row(2)[3 * 4] = 0xEE;
  src.Generation = 100;
  src.Dirty = {1, 1, 3, 2};
  src.Changed = true;
  // The caller declares (0, 0) drawn over; only the dirty part is read, and written becomes the
  // union {0, 0, 3, 2}.
  ASSERT_TRUE(dup.CopyChanges(pic, lost, {0, 0, 1, 1}, written));
  EXPECT_EQ(src.Reads.back(), (TRect{1, 1, 3, 2}));
  EXPECT_EQ(written, (TRect{0, 0, 3, 2}));
  EXPECT_EQ(pic.Row(0)[0], 0);              // restored from the clean copy
  // Pixel (2, 1) of generation 100 is 100 + 1 * 4 + 2.
  EXPECT_EQ(pic.Row(1)[2 * 4], 100 + 6);    // the new content
  EXPECT_EQ(pic.Row(2)[3 * 4], 0xEE);       // not said to be drawn over: left alone

  // No news and nothing declared drawn over: nothing is written and the source is not read.
  ASSERT_TRUE(dup.CopyChanges(pic, lost, {}, written));
  EXPECT_TRUE(written.IsEmpty());
  EXPECT_EQ(src.Reads.size(), 2u);
  // Restores (3, 2) to 11 from the kept copy without another read.
  ASSERT_TRUE(dup.CopyTo(pic, lost));        // the plain copy is always whole
  EXPECT_EQ(pic.Row(2)[3 * 4], 11);
}

}  // namespace
