// Capture from real X displays (Xvfb started here) with content drawn through xcb.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "CaptureTestUtil.h"
#include "client/media/capture/KelvoCapture.h"
#include "support/XvfbServer.h"
#include <xcb/randr.h>

using namespace kelvo;
using namespace kelvo::testing;

namespace {

// Declaration order matters: members are destroyed in reverse, so the painter closes its
// connection before the server is ended.
struct TDisplay {
  std::unique_ptr<TXvfbServer> Server;
  std::unique_ptr<TX11Painter> Painter;
};

// Starts a display or says why the test cannot run.
TDisplay StartDisplay(int w, int h, const std::vector<std::string>& extra = {}) {
  TDisplay d;
  std::string error;
  d.Server = TXvfbServer::Start(w, h, extra, error);
  // On failure the painter stays null, so every caller checks d.Painter before drawing.
  if (!d.Server) {
    ADD_FAILURE() << error;
    return d;
  }
  // The painter opens its own connection to the display name the server reported.
  d.Painter = std::make_unique<TX11Painter>(d.Server->Display());
  EXPECT_TRUE(d.Painter->Ok());
  return d;
}

// Runs updates until one comes back empty; returns them (at most ALimit).
std::vector<TBytes> DrainUpdates(TScreenCapturer& cap, int ALimit = 100) {
  std::vector<TBytes> updates;
  // The ALimit bound keeps the loop finite if the capturer never reports an empty update.
  for (int i = 0; i < ALimit; ++i) {
    TBytes u = cap.CaptureUpdate(false);
    if (u.empty()) break;
    updates.push_back(std::move(u));
  }
  return updates;
}

// The sizes are compared first because RgbDifferences is given b's width and height; a zero count
// of differing pixels means equal pictures.
bool SameRgb(const TBitmap32& a, const TBitmap32& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  return RgbDifferences(a, b.Bits(), b.Width(), b.Height()) == 0;
}

// Updates is the expected number of non-empty updates in a full sweep, LastUpdateTiles the tile
// count of the last one, and LastColumnWidth/LastRowHeight the sizes of the edge tiles. For
// 1920x1080 that is 30 x 17 = 510 tiles, 7 x 64 + 62, and a last row of 1080 - 16*64 = 56.
struct TSweepCase {
  int W, H;
  int Updates, LastUpdateTiles;
  int LastColumnWidth, LastRowHeight;
};

class FullSweep : public ::testing::TestWithParam<TSweepCase> {};

TEST_P(FullSweep, RebuildsTheGrabByteForByte) {
  const TSweepCase c = GetParam();
  TDisplay d = StartDisplay(c.W, c.H);
  ASSERT_TRUE(d.Painter && d.Painter->Ok());
  const auto content = NoisePicture(c.W, c.H, 7);
  d.Painter->SetSquarePointer(0, 0);  // invisible: the picture is exactly what was drawn
  d.Painter->PutImage(0, 0, c.W, c.H, content.data());
  d.Painter->Sync();

  // The capturer gets a fresh X11 screen system on the just-started display, so its first updates
  // form the initial full sweep.
  TScreenCapturer cap(CreateX11ScreenSystem(d.Server->Display()));
  const std::vector<TBytes> updates = DrainUpdates(cap);
  // DupError is printed only when the source check fails, to show why the expected source was not
  // used.
  EXPECT_EQ(cap.Source(), "gpu") << cap.DupError();
  ASSERT_EQ(int(updates.size()), c.Updates);

  TBitmap32 viewer;
  // Counts how often each tile origin appears across all updates; each must appear exactly once.
  std::map<std::pair<int, int>, int> seen;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto tiles = TilesOf(updates[i]);
    // Every update but the last carries 64 tiles.
    EXPECT_EQ(int(tiles.size()), i + 1 < updates.size() ? 64 : c.LastUpdateTiles) << "update " << i;
    for (const auto& t : tiles) {
      ++seen[{t.X, t.Y}];
      // A tile is an edge tile when it reaches the right edge. For 1366 the last column starts at
      // 1344 and is 22 wide; for 1920 it starts at 1856 and is still 64 wide.
      EXPECT_EQ(t.W, t.X + 64 >= c.W ? c.LastColumnWidth : 64);
      EXPECT_EQ(t.H, t.Y + 64 >= c.H ? c.LastRowHeight : 64);
    }
    ApplyScreenUpdate(viewer, updates[i]);
  }
  // Ceiling division: 1366x768 gives 22 x 12 = 264 tiles, which is 4 x 64 + 8, so 5 updates.
  const int tiles = ((c.W + 63) / 64) * ((c.H + 63) / 64);
  EXPECT_EQ(int(seen.size()), tiles);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto& kv) { return kv.second == 1; }));
  EXPECT_EQ(RgbDifferences(viewer, content.data(), c.W, c.H), 0);
  EXPECT_TRUE(SameRgb(viewer, cap.Current()));
  // The undefined fourth byte drawn as garbage never reaches the picture.
  for (int y = 0; y < c.H; y += 97)
    for (int x = 0; x < c.W; x += 31) ASSERT_EQ(cap.Current().Row(y)[x * 4 + 3], 0);

  // Nothing was drawn after the sweep, so the next update is empty and the diagnostics say so with
  // the screen size.
  EXPECT_TRUE(cap.CaptureUpdate(false).empty());
  EXPECT_EQ(cap.Diag(), "gpu, no change (W=" + std::to_string(c.W) + " H=" + std::to_string(c.H) + ")");
}

// The name generator turns each case into a test name such as 1920x1080.
INSTANTIATE_TEST_SUITE_P(Screens, FullSweep,
                         ::testing::Values(TSweepCase{1920, 1080, 8, 62, 64, 56}, TSweepCase{1366, 768, 5, 8, 22, 64}),
                         [](const auto& info) {
                           return std::to_string(info.param.W) + "x" + std::to_string(info.param.H);
                         });

// All tests of this fixture share one 1920x1080 display started once per suite. SetUp hides the
// pointer and repaints the whole root in 0x336699 before each test.
class X11Capture : public ::testing::Test {
 protected:
  // The display is heap-allocated because a suite-wide static must outlive the individual tests;
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { Display = new TDisplay(StartDisplay(1920, 1080)); }
  static void TearDownTestSuite() {
    delete Display;
    Display = nullptr;
  }
  void SetUp() override {
    // If the server did not start, the painter is null and every test of the suite fails here
    // instead of crashing.
    ASSERT_TRUE(Display->Painter && Display->Painter->Ok());
    P().SetSquarePointer(0, 0);
    P().Fill(0, 0, 1920, 1080, 0x336699);
    P().Sync();
  }
  static TX11Painter& P() { return *Display->Painter; }
  static std::string Name() { return Display->Server->Display(); }
  static TDisplay* Display;
};
TDisplay* X11Capture::Display = nullptr;

TEST_F(X11Capture, ChangedTilesGoOutSixtyFourAtATimeAndAFullRequestRestartsTheSweep) {
  TScreenCapturer cap(CreateX11ScreenSystem(Name()));
  TBitmap32 viewer;
  // The initial full sweep goes to the viewer so that later updates are applied on top of a
  // complete picture.
  for (const TBytes& u : DrainUpdates(cap)) ApplyScreenUpdate(viewer, u);

  // 100 changed tiles, every fifth one in tile order.
  std::vector<TTileInfo> changed;
  // j runs 0, 5, ..., 495, which gives 100 tiles. The column is j % 30 and the row j / 30; row 16
  // is the bottom row, which is 56 high. Each tile gets a 20x20 red square 10 pixels in from its
  // corner.
  for (int j = 0; j < 500; j += 5) {
    const TTileInfo t{64 * (j % 30), 64 * (j / 30), 64, j / 30 == 16 ? 56 : 64};
    P().Fill(t.X + 10, t.Y + 10, 20, 20, 0xFF0000);
    changed.push_back(t);
  }
  P().Sync();
  const TBytes first = cap.CaptureUpdate(false);
  const TBytes second = cap.CaptureUpdate(false);
  // The changed tiles come out in tile order: the first update holds the first 64 and the second
  // the remaining 36.
  EXPECT_EQ(TilesOf(first), std::vector<TTileInfo>(changed.begin(), changed.begin() + 64));
  EXPECT_EQ(TilesOf(second), std::vector<TTileInfo>(changed.begin() + 64, changed.end()));
  EXPECT_TRUE(cap.CaptureUpdate(false).empty());
  ApplyScreenUpdate(viewer, first);
  ApplyScreenUpdate(viewer, second);
  EXPECT_TRUE(SameRgb(viewer, cap.Current()));
  // Row 74 and x 330 lie in the square drawn for j = 35 (column 5, row 1, squares at y 74 to 93).
  // Byte 2 is red in the blue-green-red order.
  EXPECT_EQ(viewer.Row(74)[(64 * 5 + 10) * 4 + 2], 0xFF);  // tile 5 carries its red square

  // A full picture asked for in the middle of a sweep starts over at tile 0.
  auto update = TilesOf(cap.CaptureUpdate(true));
  ASSERT_EQ(update.size(), 64u);
  EXPECT_EQ(update.front(), (TTileInfo{0, 0, 64, 64}));
  // After a full request, the next normal update continues with tile 64, which is column 64 % 30 =
  // 4 of row 64 / 30 = 2.
  update = TilesOf(cap.CaptureUpdate(false));
  ASSERT_EQ(update.size(), 64u);
  EXPECT_EQ(update.front(), (TTileInfo{64 * 4, 64 * 2, 64, 64}));  // tile 64
  update = TilesOf(cap.CaptureUpdate(true));
  ASSERT_EQ(update.size(), 64u);
  EXPECT_EQ(update.front(), (TTileInfo{0, 0, 64, 64}));
  // The restarted sweep delivered 64 of 510 tiles; the remaining 446 make 6 updates of 64 plus one
  // of 62.
  EXPECT_EQ(DrainUpdates(cap).size(), 7u);
}

TEST_F(X11Capture, PointerMovesCostNoReadAndThePointerShowsOnceWhereItIs) {
  TScreenCapturer cap(CreateX11ScreenSystem(Name()));
  P().SetSquarePointer(8, 0xFF0000);
  P().Warp(100, 100);
  P().Sync();
  // The first sweep of 510 tiles takes 8 updates with the red 8x8 pointer already drawn in.
  ASSERT_EQ(DrainUpdates(cap).size(), 8u);
  ASSERT_NE(cap.Dup(), nullptr) << cap.DupError();
  // Reads is the duplication's counter of screen reads; the pointer moves below must not raise it.
  const std::uint64_t reads = cap.Dup()->Reads();

  // The picture is the background with one red 8x8 square at the pointer.
  auto expectPointerAt = [&](int px, int py) {
    // Scans every pixel. Exactly the 64 pixels of the 8x8 square at the pointer must be red, and
    // everything else must be the background, stored as bytes 0x99 0x66 0x33 for 0x336699.
    const TBitmap32& pic = cap.Current();
    long red = 0, other = 0;
    for (int y = 0; y < pic.Height(); ++y)
      for (int x = 0; x < pic.Width(); ++x) {
        const std::uint8_t* p = pic.Row(y) + x * 4;
        const bool inSquare = x >= px && x < px + 8 && y >= py && y < py + 8;
        const bool isRed = p[0] == 0 && p[1] == 0 && p[2] == 0xFF;
        const bool isBackground = p[0] == 0x99 && p[1] == 0x66 && p[2] == 0x33;
        if (inSquare && isRed) ++red;
        if (!inSquare && !isBackground) ++other;
      }
    EXPECT_EQ(red, 64) << "pointer at " << px << "," << py;
    EXPECT_EQ(other, 0) << "pointer at " << px << "," << py;
  };
  expectPointerAt(100, 100);

  // The warps end at (100 + 250, 100 + 100) = (350, 200).
  for (int i = 1; i <= 5; ++i) {
    P().Warp(100 + 50 * i, 100 + 20 * i);
    P().Sync();
    EXPECT_FALSE(cap.CaptureUpdate(false).empty());  // the tiles under the old and new pointer
  }
  // Only the pointer moved, so the updates were built without another read of the screen.
  EXPECT_EQ(cap.Dup()->Reads(), reads);
  expectPointerAt(350, 200);
  EXPECT_TRUE(cap.CaptureUpdate(false).empty());
  expectPointerAt(350, 200);

  // The rectangle spans x 970 to 1009 and y 460 to 519. That is column 960 of tile rows 448 and
  // 512, so two tiles change and one read happens.
  P().Fill(970, 460, 40, 60, 0x00FF00);
  P().Sync();
  const auto tiles = TilesOf(cap.CaptureUpdate(false));
  EXPECT_EQ(cap.Dup()->Reads(), reads + 1);
  EXPECT_EQ(tiles, (std::vector<TTileInfo>{{960, 448, 64, 64}, {960, 512, 64, 64}}));
}

TEST_F(X11Capture, DrawingInAWindowIsSeenAndVideoFramesFollowChanges) {
  TScreenCapturer cap(CreateX11ScreenSystem(Name()));
  const std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  int w = 0, h = 0;
  // Nothing is drawn between the two calls, so the second frame is not due.
  ASSERT_TRUE(cap.CaptureVideo(false, bits, stride, w, h));  // the first frame is always due
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(stride, 1920 * 4);
  EXPECT_FALSE(cap.CaptureVideo(false, bits, stride, w, h));
  EXPECT_EQ(cap.Diag(), "gpu, video, no change (W=1920 H=1080)");

  // A mapped child window drawn into: damage on the root reports it too.
  xcb_connection_t* c = P().Conn();
  const xcb_window_t win = xcb_generate_id(c);
  // The values follow the order of the mask bits: a black background pixel, then override-redirect
  // on.
  const std::uint32_t values[] = {0x000000, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, P().Root(), 200, 300, 100, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  P().Sync();
  ASSERT_TRUE(cap.CaptureVideo(false, bits, stride, w, h));
  EXPECT_EQ(cap.Diag(), "gpu, video frame (W=1920 H=1080)");
  // Byte 2 is the red channel. It is 0 inside the black window at (200, 300) and 0x33 from the
  // background one row above it.
  EXPECT_EQ(bits[(300 * 1920 + 200) * 4 + 2], 0);  // black window over the blue background
  EXPECT_EQ(bits[(299 * 1920 + 200) * 4 + 2], 0x33);
  // The window is destroyed because the display is shared with the other tests of the suite, and
  // SetUp only repaints the root.
  xcb_destroy_window(c, win);
  P().Sync();
}

TEST(X11Fallback, WithoutSharedMemoryTheSamePixelsArrive) {
  const int w = 640, h = 480;
  const auto content = NoisePicture(w, h, 3);
  // The same picture is captured twice, once with MIT-SHM and once with the extension disabled
  // through the server's "-extension MIT-SHM" argument.
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "no MIT-SHM");
    TDisplay d = StartDisplay(w, h, shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    ASSERT_TRUE(d.Painter && d.Painter->Ok());
    d.Painter->SetSquarePointer(0, 0);
    d.Painter->PutImage(0, 0, w, h, content.data());
    d.Painter->Sync();
    TScreenCapturer cap(CreateX11ScreenSystem(d.Server->Display()));
    TBitmap32 viewer;
    for (const TBytes& u : DrainUpdates(cap)) ApplyScreenUpdate(viewer, u);
    // Without the extension the capturer reports the other source, and DupError gives the reason.
    EXPECT_EQ(cap.Source(), shm ? "gpu" : "gdi");
    if (!shm) {
      EXPECT_EQ(cap.DupError(), "No MIT-SHM on this display");
    }
    EXPECT_EQ(RgbDifferences(viewer, content.data(), w, h), 0);

    d.Painter->Fill(10, 10, 5, 5, 0xFFFFFF);
    d.Painter->Sync();
    // A 5x5 square at (10, 10) touches only the tile at the origin.
    EXPECT_EQ(TilesOf(cap.CaptureUpdate(false)), (std::vector<TTileInfo>{{0, 0, 64, 64}}));
  }
}

TEST(X11Dup, RefusesRectanglesOffTheScreenAndIsLostOnAScreenChangeOrAVanishedDisplay) {
  TDisplay d = StartDisplay(800, 600);
  ASSERT_TRUE(d.Painter && d.Painter->Ok());
  auto system = CreateX11ScreenSystem(d.Server->Display());
  TRect primary;
  // Before the RandR change, the primary screen is the whole 800x600 root.
  ASSERT_TRUE(system->PrimaryScreen(primary));
  EXPECT_EQ(primary, (TRect{0, 0, 800, 600}));
  // A primary monitor of 400 x 300 at (100, 50) is what an empty area captures.
  xcb_connection_t* c = d.Painter->Conn();
  {
    const xcb_window_t root = d.Painter->Root();
    // Creates a 400x300 mode, adds it to the first output, and sets the first CRTC to show it at
    // (100, 50) with that output. The output is then made primary, and the replies are freed with
    // free as xcb requires.
    auto* res = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr);
    ASSERT_TRUE(res && res->num_crtcs > 0 && res->num_outputs > 0);
    xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(res)[0];
    xcb_randr_mode_info_t info{};
    info.width = 400;
    info.height = 300;
    info.name_len = 7;
    auto* mode = xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, root, info, 7, "400x300"), nullptr);
    ASSERT_TRUE(mode);
    xcb_randr_add_output_mode(c, output, mode->mode);
    std::free(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, xcb_randr_get_screen_resources_crtcs(res)[0], XCB_CURRENT_TIME,
                                  res->config_timestamp, 100, 50, mode->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    xcb_randr_set_output_primary(c, root, output);
    std::free(mode);
    std::free(res);
    // Black outside and green on the monitor area, so the corners of the capture show whether it
    // was cut to the primary monitor.
    d.Painter->Fill(0, 0, 800, 600, 0x000000);
    d.Painter->Fill(100, 50, 400, 300, 0x00FF00);
    d.Painter->Sync();
    TScreenCapturer cap(CreateX11ScreenSystem(d.Server->Display()));
    TBitmap32 viewer;
    for (const TBytes& u : DrainUpdates(cap)) ApplyScreenUpdate(viewer, u);
    ASSERT_EQ(viewer.Width(), 400);
    ASSERT_EQ(viewer.Height(), 300);
    // Byte 1 is green. The viewer's pixels (0, 0) and (399, 299) are screen pixels (100, 50) and
    // (499, 349).
    EXPECT_EQ(viewer.Row(0)[1], 0xFF);
    EXPECT_EQ(viewer.Row(299)[399 * 4 + 1], 0xFF);
    EXPECT_EQ(cap.Source(), "gpu");
  }

  // The first two rectangles start outside the 800x600 screen and the third starts inside but
  // reaches past it; each expects its own error message.
  const struct {
    TRect Rect;
    const char* Error;
  } bad[] = {{{800, 0, 900, 100}, "That screen is not on this graphics card"},
             {{-10, 0, 100, 100}, "That screen is not on this graphics card"},
             {{700, 500, 900, 700}, "Screen size or rotation not supported"}};
  for (const auto& b : bad) {
    try {
      system->CreateDup(b.Rect);
      // Reached only when CreateDup did not throw.
      ADD_FAILURE() << "no error for " << b.Rect.Left << "," << b.Rect.Top;
    } catch (const EKelvoCapture& e) {
      EXPECT_STREQ(e.what(), b.Error);
    }
  }

  d.Painter->Fill(0, 0, 800, 600, 0x102030);
  d.Painter->Sync();
  auto dup = system->CreateDup({100, 50, 500, 350});
  TBitmap32 wrong(10, 10), pic(400, 300);
  bool lost = true;
  // A bitmap of another size is refused without being written, and without the duplication being
  // marked lost.
  EXPECT_FALSE(dup->CopyTo(wrong, lost));  // another size: untouched
  EXPECT_FALSE(lost);
  EXPECT_EQ(wrong.Row(0)[0], 0);
  ASSERT_TRUE(dup->CopyTo(pic, lost));
  // Byte 0 is blue, so the fill colour 0x102030 shows as 0x30.
  EXPECT_EQ(pic.Row(0)[0], 0x30);

  // Xvfb lets RandR shrink its screen once its output is switched off: the duplication reports
  // the change.
  auto* res = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, d.Painter->Root()), nullptr);
  ASSERT_TRUE(res && res->num_crtcs > 0);
  auto* off = xcb_randr_set_crtc_config_reply(
      c,
      xcb_randr_set_crtc_config(c, xcb_randr_get_screen_resources_crtcs(res)[0], XCB_CURRENT_TIME,
                                res->config_timestamp, 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
      nullptr);
  std::free(res);
  const bool switchedOff = off && off->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  std::free(off);
  xcb_void_cookie_t ck = xcb_randr_set_screen_size_checked(c, d.Painter->Root(), 640, 480, 170, 127);
  // The check waits for the resize reply, so an error or a failed switch-off is known before the
  // duplication is asked.
  if (xcb_generic_error_t* err = xcb_request_check(c, ck); err || !switchedOff) {
    std::free(err);
    ADD_FAILURE() << "this Xvfb does not resize its screen";
  } else {
    d.Painter->Sync();
    EXPECT_FALSE(dup->CopyTo(pic, lost));
    EXPECT_TRUE(lost);
    // The duplication of the old geometry is dropped before the same system is asked again, and a
    // new capturer then sees the 640-wide screen.
    dup.reset();
    ASSERT_TRUE(system->PrimaryScreen(primary));
    EXPECT_EQ(primary, (TRect{0, 0, 640, 480}));
    TScreenCapturer cap(system);
    EXPECT_FALSE(cap.CaptureUpdate(false).empty());
    EXPECT_EQ(cap.Current().Width(), 640);
  }

  dup = system->CreateDup({0, 0, 320, 240});
  TScreenCapturer cap(system);
  ASSERT_FALSE(cap.CaptureUpdate(false).empty());
  // Killing the server under a live duplication and capturer: both must report the loss, not block
  // or throw.
  d.Server->Kill();
  EXPECT_FALSE(dup->CopyTo(pic, lost));
  EXPECT_TRUE(lost);
  EXPECT_TRUE(cap.CaptureUpdate(false).empty());
  EXPECT_EQ(cap.Diag(), "skip: no display");
  // Even a full request gives nothing once the display is gone.
  EXPECT_TRUE(cap.CaptureUpdate(true).empty());
}

}  // namespace
