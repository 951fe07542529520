// Injection into real X displays (Xvfb started here), checked by the x11-probe's event lines,
// xdotool and the server's own keyboard and pointer state.
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/ChildProcess.h"
#include "client/media/capture/DesktopState.h"
#include "client/media/input/KelvoInput.h"
#include "support/LineChild.h"
#include "../capture/support/XvfbServer.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace {

// Folder of the built helper programs such as x11-probe: KELVO_BIN_DIR when set, else "bin"
// relative to the working directory.
std::string BinDir() {
  const char* dir = std::getenv("KELVO_BIN_DIR");
  return dir ? dir : "bin";
}

// True once ACheck is, polling for at most AMs milliseconds: the injector's requests and the
// test's questions travel on different connections, so the server may answer before it acted.
template <typename F>
bool Eventually(F ACheck, int AMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  // The check runs at least once even with AMs of 0; each failed try sleeps 5 ms, so a 3000 ms
  // wait makes at most about 600 tries.
  while (!ACheck()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The first field is 0 and x and y are narrowed to 16 bits, which keeps the extreme cases -32768
// and 32767 intact. In these tests kind 1 moves, 2 and 3 press and release a button, 4 turns the
// wheel, 5 and 6 press and release a virtual key, as the expected probe lines show.
TInputEvent Ev(std::uint8_t kind, int x, int y, std::int32_t data = 0) {
  return TInputEvent{0, kind, std::int16_t(x), std::int16_t(y), data};
}

// One display with the probe covering it and an injector of its own.
struct TProbeDisplay {
  std::unique_ptr<TXvfbServer> Server;
  std::unique_ptr<TLineChild> Probe;
  // Shared because the release test also hands it to SetInputInjector.
  std::shared_ptr<TInputInjector> Injector;
  // Window id of the probe, taken from its READY line.
  std::uint32_t ProbeWindow = 0;

  bool Start(int w, int h, const std::vector<std::string>& probeArgs = {}) {
    std::string error;
    Server = TXvfbServer::Start(w, h, {}, error);
    if (!Server) {
      ADD_FAILURE() << error;
      return false;
    }
    std::vector<std::string> argv{BinDir() + "/x11-probe", "--display", Server->Display()};
    argv.insert(argv.end(), probeArgs.begin(), probeArgs.end());
    Probe = std::make_unique<TLineChild>(argv);
    std::string ready;
    // The probe prints READY followed by its window id once it is up; 10 s allows for a slow
    // start.
    if (!Probe->WaitLine("READY", ready, 10000)) {
      ADD_FAILURE() << "the probe did not start";
      return false;
    }
    // Skips the six characters of "READY " and parses the id; with no number after it ProbeWindow
    // stays 0.
    std::istringstream(ready.substr(6)) >> ProbeWindow;
    Injector = std::make_shared<TInputInjector>(CreateX11InputDevice(Server->Display()));
    return true;
  }

  // True once xdotool reports the pointer at (AX, AY).
  bool PointerAt(int AX, int AY) {
    // xdotool prints lines such as "X=517" and "Y=300"; the newlines in want keep X=5 from
    // matching X=517.
    const std::string want = "X=" + std::to_string(AX) + "\nY=" + std::to_string(AY) + "\n";
    std::string last;
    const bool ok = Eventually([&] {
      // Each poll starts a new xdotool; the last output goes into the failure message.
      last = Run({"xdotool", "getmouselocation", "--shell"}).Stdout;
      return last.find(want) != std::string::npos;
    });
    if (!ok) ADD_FAILURE() << "pointer not at " << AX << "," << AY << ": " << last;
    return ok;
  }

  // Runs a command against this display (xdotool, setxkbmap, xrandr).
  TProcessResult Run(std::vector<std::string> argv) {
    TProcessOptions o;
    o.TimeoutMs = 10000;
    // DISPLAY points the tool at this Xvfb and not at any desktop the tests run on.
    o.Environment = {{"DISPLAY", Server->Display()}};
    return RunProcess(argv, o);
  }

  // The probe lines of one kind up to the marker line the test sends last.
  std::vector<std::string> LinesUntilMarker(const std::string& APrefix) {
    // A motion to a far corner and back is the marker: its MOTION line follows everything
    // injected before it.
    std::vector<std::string> out;
    std::string line;
    // The empty prefix takes every line in order; reading stops at the marker, or when no line
    // comes for 3 s, and what was gathered is then returned without a failure.
    while (Probe->WaitLine("", line, 3000)) {
      if (line == "MOTION 3 3") break;
      // Lines of other kinds are read and dropped, so later calls will not see them.
      if (line.rfind(APrefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Two moves so a MOTION 3 3 line comes even if the pointer already sits at (3, 3): the move to
  // (2, 2) makes the second a real change. The coordinates land on root pixels only while the
  // capture area is empty.
  void Marker() {
    Injector->Inject(Ev(1, 2, 2));
    Injector->Inject(Ev(1, 3, 3));
  }
  void Drain() {
    // Discards everything printed so far, so the next LinesUntilMarker sees only what follows.
    Marker();
    LinesUntilMarker("");
  }
};

struct InputX11 : ::testing::Test {
  // Reset before and after each test so an area set by one test does not shift the coordinates of
  // the next; with the empty rectangle, event coordinates are root pixels, as the first test
  // checks.
  void SetUp() override { SetCaptureArea(TRect{}); }
  void TearDown() override { SetCaptureArea(TRect{}); }
};

TEST_F(InputX11, MovesLandOnTheExactPixelAndAreClamped) {
  TProbeDisplay d;
  ASSERT_TRUE(d.Start(1024, 768));
  struct {
    int X, Y;
    int RootX, RootY;
  } cases[] = {{0, 0, 0, 0}, {1023, 767, 1023, 767}, {517, 300, 517, 300}, {5000, -7, 1023, 0}, {-32768, 32767, 0, 767}};
  for (const auto& c : cases) {
    d.Injector->Inject(Ev(1, c.X, c.Y));
    EXPECT_TRUE(d.PointerAt(c.RootX, c.RootY)) << c.X << "," << c.Y;
  }
  d.Marker();
  const auto motions = d.LinesUntilMarker("MOTION");
  EXPECT_NE(std::find(motions.begin(), motions.end(), "MOTION 517 300"), motions.end());
  EXPECT_NE(std::find(motions.begin(), motions.end(), "MOTION 1023 0"), motions.end());
}

TEST_F(InputX11, ButtonsAndWheelArriveAsXButtons) {
  TProbeDisplay d;
  ASSERT_TRUE(d.Start(640, 480));
  d.Drain();
  // Data 0, 1 and 2 become X buttons 1, 3 and 2; the release at (11, 20) shows the pointer is
  // moved to the event's position before the button goes up.
  d.Injector->Inject(Ev(2, 10, 20, 0));
  d.Injector->Inject(Ev(3, 11, 20, 0));
  d.Injector->Inject(Ev(2, 30, 40, 1));
  d.Injector->Inject(Ev(3, 30, 40, 1));
  d.Injector->Inject(Ev(2, 50, 60, 2));
  d.Injector->Inject(Ev(3, 50, 60, 2));
  d.Injector->Inject(Ev(2, 70, 80, 3));  // no such button: a move only
  // Wheel data in steps of 120: +240 gives two press and release pairs of button 4, -120 one pair
  // of button 5.
  d.Injector->Inject(Ev(4, 90, 90, 240));
  d.Injector->Inject(Ev(4, 90, 90, -120));
  d.Marker();
  EXPECT_EQ(d.LinesUntilMarker("BUTTON"),
            (std::vector<std::string>{"BUTTON press 1 10 20", "BUTTON release 1 11 20", "BUTTON press 3 30 40",
                                      "BUTTON release 3 30 40", "BUTTON press 2 50 60", "BUTTON release 2 50 60",
                                      "BUTTON press 4 90 90", "BUTTON release 4 90 90", "BUTTON press 4 90 90",
                                      "BUTTON release 4 90 90", "BUTTON press 5 90 90", "BUTTON release 5 90 90"}));
}

// Types virtual keys (press and release each, holding those in AHold around them) and returns
// the probe's KEY press lines.
std::vector<std::string> TypeKeys(TProbeDisplay& d, const std::vector<int>& AHold, const std::vector<int>& AKeys) {
  d.Drain();
  // Held keys go down first and come up last in reverse order, so their press lines come before
  // those of the typed keys, e.g. Shift_L before A.
  for (int vk : AHold) d.Injector->Inject(Ev(5, 0, 0, vk));
  for (int vk : AKeys) {
    d.Injector->Inject(Ev(5, 0, 0, vk));
    d.Injector->Inject(Ev(6, 0, 0, vk));
  }
  for (auto it = AHold.rbegin(); it != AHold.rend(); ++it) d.Injector->Inject(Ev(6, 0, 0, *it));
  d.Marker();
  return d.LinesUntilMarker("KEY press");
}

TEST_F(InputX11, VirtualKeysGiveTheLayoutsKeysyms) {
  TProbeDisplay d;
  ASSERT_TRUE(d.Start(640, 480));
  // Each layout is set on the server before typing; the expected lines follow the keysyms of the
  // layout active at that moment.
  ASSERT_TRUE(d.Run({"setxkbmap", "-layout", "us"}).Succeeded());
  using L = std::vector<std::string>;
  EXPECT_EQ(TypeKeys(d, {}, {0x5A, 0x59, 0x31, 0xBA, 0x2E, 0x25, 0x26, 0x27, 0x28, 0x24, 0x23, 0x21, 0x22, 0x2D}),
            (L{"KEY press z", "KEY press y", "KEY press 1", "KEY press semicolon", "KEY press Delete",
               "KEY press Left", "KEY press Up", "KEY press Right", "KEY press Down", "KEY press Home",
               "KEY press End", "KEY press Prior", "KEY press Next", "KEY press Insert"}));
  // With Shift held, 0x41 gives A and 0x32 gives at, the shifted 2 of the US layout.
  EXPECT_EQ(TypeKeys(d, {0x10}, {0x41, 0x32}), (L{"KEY press Shift_L", "KEY press A", "KEY press at"}));
  EXPECT_EQ(TypeKeys(d, {}, {0x6F, 0x0D, 0x70, 0x7B}),
            (L{"KEY press KP_Divide", "KEY press Return", "KEY press F1", "KEY press F12"}));

  ASSERT_TRUE(d.Run({"setxkbmap", "-layout", "de"}).Succeeded());
  // On this layout 0x5A still gives z and 0x59 y, while 0xBA gives odiaeresis, the key at the US
  // semicolon's position.
  EXPECT_EQ(TypeKeys(d, {}, {0x5A, 0x59, 0xBA, 0x2E, 0x25}),
            (L{"KEY press z", "KEY press y", "KEY press odiaeresis", "KEY press Delete", "KEY press Left"}));
  // Right Alt is AltGr on this layout: AltGr+Q types @.
  EXPECT_EQ(TypeKeys(d, {0xA5}, {0x51}), (L{"KEY press ISO_Level3_Shift", "KEY press at"}));
  EXPECT_EQ(TypeKeys(d, {0x10}, {0x37}), (L{"KEY press Shift_L", "KEY press slash"}));
}

TEST_F(InputX11, SecondMonitorAreaMapsToItsRootPixels) {
  TProbeDisplay d;
  ASSERT_TRUE(d.Start(3840, 1080));
  // Two 1920 x 1080 monitors side by side on the 3840 x 1080 screen: left at x 0, right at x 1920.
  ASSERT_TRUE(d.Run({"xrandr", "--setmonitor", "kelvo-left", "1920/508x1080/286+0+0", "none"}).Succeeded());
  ASSERT_TRUE(d.Run({"xrandr", "--setmonitor", "kelvo-right", "1920/508x1080/286+1920+0", "none"}).Succeeded());
  // The rectangle of the second monitor, as the session takes it from the monitor list.
  xcb_connection_t* c = xcb_connect(d.Server->Display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The final 1 asks for active monitors only.
  auto* mons = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr);
  ASSERT_NE(mons, nullptr);
  TRect right;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(mons); it.rem; xcb_randr_monitor_info_next(&it)) {
    auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr);
    const std::string n(xcb_get_atom_name_name(name), std::size_t(xcb_get_atom_name_name_length(name)));
    std::free(name);
    // Monitor names are atoms, looked up one request each; the rectangle is kept as left, top,
    // right and bottom, so kelvo-right gives {1920, 0, 3840, 1080}.
    if (n == "kelvo-right") right = TRect{it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height};
  }
  std::free(mons);
  xcb_disconnect(c);
  ASSERT_EQ(right, (TRect{1920, 0, 3840, 1080}));

  // Event coordinates are now relative to the area: (0, 0) lands at root (1920, 0), (100, 50) at
  // (2020, 50), and (-1, 5000) clamps to the area's corner (1920, 1079).
  SetCaptureArea(right);
  struct {
    int X, Y, RootX, RootY;
  } cases[] = {{0, 0, 1920, 0}, {1919, 1079, 3839, 1079}, {-1, 5000, 1920, 1079}, {100, 50, 2020, 50}};
  for (const auto& cs : cases) {
    d.Injector->Inject(Ev(1, cs.X, cs.Y));
    EXPECT_TRUE(d.PointerAt(cs.RootX, cs.RootY)) << cs.X << "," << cs.Y;
  }
  d.Injector->Inject(Ev(2, 10, 10, 0));
  d.Injector->Inject(Ev(3, 10, 10, 0));
  // Cleared before the marker, whose moves would otherwise land at (1922, 2) and (1923, 3), so no
  // MOTION 3 3 line would come.
  SetCaptureArea(TRect{});
  d.Marker();
  EXPECT_EQ(d.LinesUntilMarker("BUTTON"), (std::vector<std::string>{"BUTTON press 1 1930 10", "BUTTON release 1 1930 10"}));
}

TEST_F(InputX11, ReleaseCallLetsGoOfInjectedKeysAndButtons) {
  TProbeDisplay d;
  ASSERT_TRUE(d.Start(640, 480, {"--rect", "0,0,320,480"}));
  // Makes this injector the one InjectInput and ReleaseInjectedInput use; it is cleared again
  // before the test ends.
  SetInputInjector(d.Injector);
  InjectInput(Ev(5, 0, 0, 0x11));  // Control
  InjectInput(Ev(5, 0, 0, 0x43));  // C
  // Buttons 0 and 1 stay down: X buttons 1 and 3, the mask checked below.
  InjectInput(Ev(2, 100, 100, 0));
  InjectInput(Ev(2, 100, 100, 1));

  xcb_connection_t* c = xcb_connect(d.Server->Display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto keysDown = [&] {
    int n = 0;
    auto* km = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    // The keymap reply has one bit per keycode in 32 bytes; Control and C held make 2.
    for (int i = 0; km && i < 32; ++i) n += __builtin_popcount(km->keys[i]);
    std::free(km);
    return n;
  };
  auto buttonMask = [&] {
    auto* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    // Only buttons 1 to 3 are kept; a failed query gives -1, which matches neither expected value.
    const int mask = p ? p->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3) : -1;
    std::free(p);
    return mask;
  };
  EXPECT_TRUE(Eventually([&] { return keysDown() == 2; }));
  EXPECT_TRUE(Eventually([&] { return buttonMask() == (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3); }));
  ReleaseInjectedInput();
  EXPECT_TRUE(Eventually([&] { return keysDown() == 0; })) << keysDown();
  EXPECT_TRUE(Eventually([&] { return buttonMask() == 0; })) << buttonMask();

  // The own-window test: the probe's window covers the left half only.
  EXPECT_TRUE(IsInputPointOnWindows(Ev(2, 100, 100), {d.ProbeWindow}));
  EXPECT_FALSE(IsInputPointOnWindows(Ev(2, 500, 100), {d.ProbeWindow}));
  // ProbeWindow + 1 is some other window id, so the same point inside the probe's window does not
  // count.
  EXPECT_FALSE(IsInputPointOnWindows(Ev(2, 100, 100), {d.ProbeWindow + 1}));
  SetInputInjector(nullptr);
  xcb_disconnect(c);

  d.Marker();
  const auto keys = d.LinesUntilMarker("KEY");
  // The release also reached the probe as an ordinary key event named Control_L.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "KEY release Control_L"), keys.end());
}

// The probe's pattern is what other tests compare pictures with: check its colours.
TEST_F(InputX11, ProbePatternHasItsDocumentedColours) {
  TProbeDisplay d;
  // The probe draws a 400 x 300 rectangle at (100, 50) with coloured quadrants, a moving square
  // and a counter row.
  ASSERT_TRUE(d.Start(640, 480, {"--rect", "100,50,400,300", "--pattern", "both", "--counter"}));
  xcb_connection_t* c = xcb_connect(d.Server->Display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto pixel = [&](int x, int y) {
    // One root pixel as a 1 x 1 Z-pixmap image; the low 24 bits of its first four bytes are kept,
    // and a failed or short reply reads as 0, black.
    auto* img = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(x),
                                                     std::int16_t(y), 1, 1, ~0u), nullptr);
    std::uint32_t v = 0;
    if (img && xcb_get_image_data_length(img) >= 4) std::memcpy(&v, xcb_get_image_data(img), 4);
    std::free(img);
    return v & 0xFFFFFF;
  };
  // Quadrants of the 400 x 300 rectangle at (100, 50), away from the moving square's row.
  EXPECT_TRUE(Eventually([&] { return pixel(150, 80) == 0xFF0000; })) << std::hex << pixel(150, 80);
  EXPECT_EQ(pixel(450, 80), 0x00FF00u);
  EXPECT_EQ(pixel(150, 330), 0x0000FFu);
  EXPECT_EQ(pixel(450, 330), 0xFFFFFFu);
  // The square crosses the middle row; the counter's cells are black or white.
  EXPECT_TRUE(Eventually([&] {
    // The row y = 200 is sampled every 8 pixels across the rectangle until the yellow square is
    // seen.
    for (int x = 100; x < 500; x += 8)
      if (pixel(x, 200) == 0xFFFF00) return true;
    return false;
  }));
  for (int bit = 0; bit < 32; ++bit) {
    // Cells are 8 pixels wide from the rectangle's left edge; each is sampled at its centre, 4
    // pixels below the rectangle's top.
    const std::uint32_t cell = pixel(100 + bit * 8 + 4, 54);
    EXPECT_TRUE(cell == 0 || cell == 0xFFFFFF) << bit << ": " << std::hex << cell;
  }
  xcb_disconnect(c);
}

}  // namespace
