// The Linux facilities of the session tools: system description, thumbnails and monitors on a
// virtual display, and the one start after a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/session/KelvoToolsPlatform.h"
#include "tests/base/TempDir.h"
#include "tests/client/media/capture/support/XvfbServer.h"

using namespace kelvo;

// Each case pins one parsing rule. PRETTY_NAME wins over NAME. Without it, NAME and VERSION are
// joined by a space. Single and double quotes are removed, backslash escapes inside quotes are
// resolved, and '#' lines are skipped. Empty text falls back to "Linux".
TEST(SessionToolsLinux, DescribesTheSystemFromOsRelease) {
  const struct {
    const char* text;
    const char* description;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nNAME='Arch'\nVERSION=\"rolling \\\"x\\\"\"\n", "Arch rolling \"x\""},
      {"NAME=Plain\n", "Plain"},
      {"", "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(OsReleaseDescription(c.text), c.description);
}

TEST(SessionToolsLinux, ShrinksWithBoxFiltering) {
  TBitmap32 b(4, 2);
  // Byte x*4+2 is the red byte of a four-byte pixel. Both rows hold 200 in the left two columns;
  // the right two columns hold 100 in the top row and 0 in the bottom row.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) b.Row(y)[x * 4 + 2] = x < 2 ? 200 : (y == 0 ? 100 : 0);  // red channel
  // Each output pixel averages a 2x2 box: left (200*4)/4 = 200, right (100+100+0+0)/4 = 50. The
  // output is three BGR bytes per pixel, so bytes 2 and 5 are the two red values.
  TBytes out = ShrinkToBgr(b, 2, 1);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[2], 200);
  EXPECT_EQ(out[5], 50);
  EXPECT_EQ(ShrinkToBgr(b, 8, 8).size(), 8u * 8u * 3u) << "stretching up works too";
}

TEST(SessionToolsLinux, RunOnceFileIsWrittenAndCleared) {
  test::TTempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  // The run-once file is placed under XDG_CONFIG_HOME, so pointing it at the temporary folder
  // keeps the test out of the real configuration; the old value is put back at the end.
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  std::string error;
  ASSERT_TRUE(WriteRunOnce("/opt/kelvo out/kelvo\"x", error)) << error;
  std::ifstream in(RunOnceFile());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The path holds a space and a quote: the whole Exec value is quoted and the inner quote is
  // written after two backslashes.
  EXPECT_NE(text.find("Exec=\"/opt/kelvo out/kelvo\\\\\"x\"\n"), std::string::npos) << text;
  EXPECT_EQ(RunOnceFile(), (dir / "autostart/kelvo-out-once.desktop").string());
  ClearRunOnce();
  EXPECT_FALSE(std::filesystem::exists(RunOnceFile()));
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST(SessionToolsLinux, MonitorsAndThumbnailsOnAVirtualDisplay) {
  std::string error;
  auto x = kelvo::testing::TXvfbServer::Start(640, 480, {}, error);
  ASSERT_TRUE(x) << error;
  kelvo::testing::TX11Painter paint(x->Display());
  ASSERT_TRUE(paint.Ok());
  // Green is 0x00FF00, and the thumbnail is BGR, so its first pixel must read blue 0, green 255.
  paint.Fill(0, 0, 640, 480, 0x00FF00);
  paint.Sync();
  auto platform = CreateLinuxToolsPlatform(x->Display());
  int primary = -1;
  auto monitors = platform->Monitors(primary);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0], (TRect{0, 0, 640, 480}));
  // The single screen of the virtual display is reported as the primary one, at index 0.
  EXPECT_EQ(primary, 0);
  TBytes bgr;
  ASSERT_TRUE(platform->Thumbnail(monitors[0], 192, 144, bgr));
  ASSERT_EQ(bgr.size(), 192u * 144u * 3u);
  EXPECT_EQ(bgr[0], 0);
  EXPECT_EQ(bgr[1], 255);
  EXPECT_FALSE(platform->ComputerName().empty());
  EXPECT_FALSE(platform->SystemDescription().empty());
}
