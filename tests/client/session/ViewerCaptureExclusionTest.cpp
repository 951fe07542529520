// A viewer window on a real X display is black in this program's own screen capture (a session
// from this PC never passes on the screen of a PC it helps); what lies around it, and what it
// leaves behind once hidden, is captured as usual.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

#include "client/media/capture/KelvoCapture.h"
#include "client/session/KelvoViewer.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/support/X11Session.h"

namespace kelvo {

std::string GDisplay;  // the test's Xvfb display

namespace {

using kelvo::testing::TX11Painter;
using kelvo::testing::TX11Session;
using kelvo::testing::TXvfbServer;

std::uint32_t PixelAt(const TBitmap32& APicture, int AX, int AY) {
  const std::uint8_t* p = APicture.Row(AY) + AX * 4;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

TEST(ViewerCaptureExclusion, OwnCaptureShowsTheViewerBlack) {
  // Everything below the viewer: a plain white window of another client over the whole screen.
  TX11Painter painter(GDisplay);
  ASSERT_TRUE(painter.Ok());
  painter.SetSquarePointer(0, 0);
  xcb_connection_t* c = painter.Conn();
  const xcb_window_t under = xcb_generate_id(c);
  const std::uint32_t white = 0xFFFFFF;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, under, painter.Root(), 0, 0, 800, 600, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &white);
  xcb_map_window(c, under);
  painter.Sync();

  TViewerForm viewer("Helping Ann");
  viewer.setGeometry(100, 100, 400, 300);
  std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  viewer.VideoTarget(64, 48, bits, stride);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) reinterpret_cast<std::uint32_t*>(bits + stride * y)[x] = 0xFF22CC44u;
  viewer.VideoDone();
  viewer.show();

  TScreenCapturer capturer(CreateX11ScreenSystem(GDisplay));
  auto grab = [&] {
    QApplication::processEvents();
    painter.Sync();
    capturer.CaptureUpdate(false);
    return capturer.Current().Width() == 800;
  };
  // The viewer is mapped and painted (its green picture is on the screen for any other program).
  ASSERT_TRUE(TX11Session::WaitFor([&] { return grab() && PixelAt(capturer.Current(), 20, 20) == 0xFFFFFF; }, 5000));
  for (const auto& [x, y] : {std::pair{101, 101}, {300, 250}, {498, 398}})
    EXPECT_TRUE(TX11Session::WaitFor([&] { return grab() && PixelAt(capturer.Current(), x, y) == 0; }, 3000))
        << x << "," << y << ": " << std::hex << PixelAt(capturer.Current(), x, y);
  EXPECT_EQ(PixelAt(capturer.Current(), 99, 250), 0xFFFFFFu) << "left of the viewer";
  EXPECT_EQ(PixelAt(capturer.Current(), 501, 250), 0xFFFFFFu) << "right of the viewer";
  // The whole picture a partner would get: no green anywhere.
  int green = 0;
  for (int y = 0; y < 600; y += 4)
    for (int x = 0; x < 800; x += 4) green += PixelAt(capturer.Current(), x, y) == 0x22CC44;
  EXPECT_EQ(green, 0);

  // Hidden, the place it leaves is captured again (restored from the clean copy, not stuck black).
  viewer.hide();
  EXPECT_TRUE(TX11Session::WaitFor([&] { return grab() && PixelAt(capturer.Current(), 300, 250) == 0xFFFFFF; }, 5000))
      << std::hex << PixelAt(capturer.Current(), 300, 250);
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string error;
  auto server = kelvo::testing::TXvfbServer::Start(800, 600, {}, error);
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", error.c_str());
    return 1;
  }
  kelvo::GDisplay = server->Display();
  setenv("DISPLAY", kelvo::GDisplay.c_str(), 1);
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
