// Two kelvo-cli --session processes and the relay program on loopback, the helped one sharing
// an Xvfb display: the pattern on that display arrives exactly as tiles and within 16 per channel
// as H.264, a denial gives no picture, unattended access by password skips the question, and the
// helper's input is applied on the helped display.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "base/FileRead.h"
#include "tests/base/TempDir.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/client/net/LineProcess.h"

namespace kelvo::test {
namespace {

using kelvo::testing::TX11Painter;
using kelvo::testing::TXvfbServer;

// The RGB pixels of a PNG file as kelvo-cli writes it (8-bit RGB, no filters).
bool ReadOwnPng(const std::string& APath, int& AW, int& AH, TBytes& ARgb) {
  TBytes f;
  if (!ReadFileBytes(APath, f) || f.size() < 8) return false;
  TBytes idat;
  std::size_t pos = 8;
  while (pos + 8 <= f.size()) {
    std::uint32_t len = GetU32BE(&f[pos]);
    std::string type(f.begin() + pos + 4, f.begin() + pos + 8);
    if (pos + 12 + len > f.size()) return false;
    const std::uint8_t* data = &f[pos + 8];
    if (type == "IHDR") {
      AW = static_cast<int>(GetU32BE(data));
      AH = static_cast<int>(GetU32BE(data + 4));
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    }
    pos += 12 + len;
  }
  TBytes raw(static_cast<std::size_t>(AH) * (static_cast<std::size_t>(AW) * 3 + 1));
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, idat.data(), idat.size()) != Z_OK || size != raw.size()) return false;
  ARgb.clear();
  for (int y = 0; y < AH; ++y) {
    const std::uint8_t* row = &raw[static_cast<std::size_t>(y) * (AW * 3 + 1)];
    if (row[0] != 0) return false;
    ARgb.insert(ARgb.end(), row + 1, row + 1 + AW * 3);
  }
  return true;
}

class SessionCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TRelayRun::Available()) GTEST_SKIP() << "KelvoRelay is not built";
    std::string error;
    Display = TXvfbServer::Start(kW, kH, {}, error);
    if (!Display) GTEST_SKIP() << "no Xvfb: " << error;
    Painter = std::make_unique<TX11Painter>(Display->Display());
    ASSERT_TRUE(Painter->Ok());
    Painter->SetSquarePointer(0, 0);
    Pattern = kelvo::testing::NoisePicture(kW, kH, 7);
    Painter->PutImage(0, 0, kW, kH, Pattern.data());
    Painter->Sync();
    Port = FreePort(SOCK_DGRAM);
    Relay = std::make_unique<TRelayRun>(Port, "0");
    At = "127.0.0.1:" + std::to_string(Port);
  }

  std::unique_ptr<TLineProcess> StartHelped(std::vector<std::string> AArgs, std::string& AID) {
    std::vector<std::string> argv = {BinDir() + "/kelvo-cli", "--session", "helped", "--relay", At, "--tcp-ports", "0"};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    auto p = std::make_unique<TLineProcess>(argv, std::vector<std::string>{"DISPLAY=" + Display->Display()});
    auto id = p->WaitLine("ID ", 20);
    EXPECT_TRUE(id) << p->Output();
    if (id) AID = id->substr(3);
    return p;
  }

  std::unique_ptr<TLineProcess> StartHelper(const std::string& AID, std::vector<std::string> AArgs) {
    std::vector<std::string> argv = {BinDir() + "/kelvo-cli", "--session", "helper", "--relay", At,
                                     "--tcp-ports", "0", "--connect", AID};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return std::make_unique<TLineProcess>(argv);
  }

  static constexpr int kW = 320, kH = 192;  // 15 tiles: one screen update holds the picture
  std::unique_ptr<TXvfbServer> Display;
  std::unique_ptr<TX11Painter> Painter;
  std::vector<std::uint8_t> Pattern;
  std::uint16_t Port = 0;
  std::unique_ptr<TRelayRun> Relay;
  std::string At;
  TTempDir Dir;
};

// Tiles carry the picture exactly (every pixel of noise); H.264 carries flat quadrants within 16
// per channel.
TEST_F(SessionCli, ControlGivesTheHelperThePicture) {
  struct TCase {
    const char* Path;
    bool Video;
    int Tolerance;
  };
  for (const TCase& c : {TCase{"tiles", false, 0}, TCase{"h264", true, 16}}) {
    SCOPED_TRACE(c.Path);
    std::vector<std::uint8_t> want = Pattern;
    if (c.Video) {
      const std::uint32_t colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
      for (int q = 0; q < 4; ++q) Painter->Fill(q % 2 * kW / 2, q / 2 * kH / 2, kW / 2, kH / 2, colours[q]);
      Painter->Sync();
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const std::uint32_t rgb = colours[(y >= kH / 2) * 2 + (x >= kW / 2)];
          std::uint8_t* px = &want[(static_cast<std::size_t>(y) * kW + x) * 4];
          px[0] = rgb & 0xFF;
          px[1] = (rgb >> 8) & 0xFF;
          px[2] = (rgb >> 16) & 0xFF;
        }
    }
    std::string id;
    auto helped = StartHelped({"--consent", "control"}, id);
    ASSERT_FALSE(id.empty());
    const std::string png = (Dir.Path() / (std::string(c.Path) + ".png")).string();
    std::vector<std::string> args = {"--snapshot", png};
    if (!c.Video) args.push_back("--no-video");
    auto helper = StartHelper(id, args);
    ASSERT_TRUE(helper->WaitLine("SNAPSHOT " + png, 20)) << helper->Output() << helped->Output();
    EXPECT_TRUE(helper->WaitLine("MODE 1", 5));
    EXPECT_TRUE(helper->WaitLine(std::string("PICTURE 320x192 ") + c.Path, 5)) << helper->Output();
    // The link is direct over the relay-seen address or the LAN address, whichever answers first.
    EXPECT_TRUE(helped->WaitLine("ASKED A helper FROM ", 0)) << helped->Output();
    EXPECT_TRUE(helped->WaitLine("CONSENT control", 0));
    int w = 0, h = 0;
    TBytes rgb;
    ASSERT_TRUE(ReadOwnPng(png, w, h, rgb));
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    long diffs = 0;
    for (int i = 0; i < kW * kH; ++i)
      for (int ch = 0; ch < 3; ++ch)
        if (std::abs(int(rgb[i * 3 + ch]) - int(want[i * 4 + 2 - ch])) > c.Tolerance) {
          ++diffs;
          break;
        }
    EXPECT_EQ(diffs, 0);
  }
}

// With --inject the helped side applies the helper's input on its display: the probe window
// covering that display reports the move, the click and the key.
TEST_F(SessionCli, HelpersInputReachesTheHelpedDisplay) {
  TLineProcess probe({BinDir() + "/x11-probe", "--display", Display->Display()});
  ASSERT_TRUE(probe.WaitLine("READY", 10)) << probe.Output();
  std::string id;
  auto helped = StartHelped({"--consent", "control", "--inject"}, id);
  ASSERT_FALSE(id.empty());
  auto helper = StartHelper(id, {"--no-video", "--send-input", "1:100:50:0,2:100:50:0,3:100:50:0,5:0:0:65,6:0:0:65"});
  ASSERT_TRUE(helper->WaitLine("SENT 5 INPUT", 20)) << helper->Output() << helped->Output();
  EXPECT_TRUE(helped->WaitLine("INPUT 6 0 0 65", 10)) << helped->Output();
  for (const char* want :
       {"MOTION 100 50", "BUTTON press 1 100 50", "BUTTON release 1 100 50", "KEY press a", "KEY release a"})
    EXPECT_TRUE(probe.WaitLine(want, 5)) << want << "\n" << probe.Output();
}

TEST_F(SessionCli, DenyGivesNoPicture) {
  std::string id;
  auto helped = StartHelped({"--consent", "deny"}, id);
  ASSERT_FALSE(id.empty());
  auto helper = StartHelper(id, {"--no-video"});
  ASSERT_TRUE(helper->WaitLine("DISCONNECTED", 20)) << helper->Output();
  EXPECT_TRUE(helped->WaitLine("CONSENT deny", 0)) << helped->Output();
  EXPECT_FALSE(helper->WaitLine("PICTURE", 0));
  EXPECT_FALSE(helper->WaitLine("MODE", 0));
}

TEST_F(SessionCli, UnattendedWithTheRightPasswordSkipsTheQuestion) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    std::string id;
    auto helped = StartHelped({"--password", "tulip 42", "--consent", "view"}, id);
    ASSERT_FALSE(id.empty());
    auto helper = StartHelper(id, {"--no-video", "--password", right ? "tulip 42" : "tulip 43"});
    ASSERT_TRUE(helper->WaitLine("MODE ", 20)) << helper->Output() << helped->Output();
    EXPECT_TRUE(helper->WaitLine(right ? "MODE 1" : "MODE 0", 0)) << helper->Output();
    if (right) {
      EXPECT_TRUE(helped->WaitLine("CONSENT control", 5)) << helped->Output();
      EXPECT_FALSE(helped->WaitLine("ASKED ", 0)) << helped->Output();
    } else {
      EXPECT_TRUE(helped->WaitLine("ASKED ", 5)) << helped->Output();
    }
  }
}

}  // namespace
}  // namespace kelvo::test
