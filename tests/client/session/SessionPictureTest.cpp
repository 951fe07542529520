// The picture pipeline on a virtual clock: frame rate policy and its back-off, the bit rate,
// video and tiles, decoder failure, the secure desktop and the two-second give-up.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/client/session/SessionRig.h"

namespace kelvo::testing {
namespace {

struct TRateEvent {
  std::uint64_t At;
  std::string Text;
};

// A session allowed in control mode whose helper acknowledges frames only after ADelayMs.
struct TPaced {
  TSessionRig Rig;
  std::uint64_t AckDelay = 0;
  std::vector<TRateEvent> Rates;
  std::uint64_t Allowed = 0;

  TPaced() {
    Rig.Consent.Auto = caControl;
    Rig.Wire.Delay = [this](int AFrom, TByteView AData) -> std::uint64_t {
      return AFrom == 1 && AData[0] == pkFrameAck ? AckDelay : 0;
    };
    Rig.Start();
    Rig.Helped->OnEvent = [this](const std::string& e) {
      if (e.rfind("RATE", 0) == 0) Rates.push_back({Rig.Now(), e});
    };
    Rig.RunUntil([&] { return Rig.Helped->Allowed(); }, 1000);
    Allowed = Rig.Now();
  }
};

TEST(SessionPicture, BitRateTable) {
  struct TCase {
    int W, H;
    bool At60;
    int Kbps;
  };
  const TCase cases[] = {
      {1920, 1080, true, 9953}, {1920, 1080, false, 7465}, {640, 480, false, 2000}, {3840, 2160, true, 20000},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TKelvoSession::VideoBitrateKbps(c.W, c.H, c.At60), c.Kbps) << c.W << "x" << c.H << " " << c.At60;
}

TEST(SessionPicture, VideoReachesTheViewerAndTheEncoderIsMadeForTheRate) {
  TPaced p;
  p.Rig.Run(300);
  ASSERT_FALSE(p.Rig.Video.Encoders.empty());
  EXPECT_EQ(p.Rig.Video.Encoders[0].W, 32);
  EXPECT_EQ(p.Rig.Video.Encoders[0].Fps, 60);
  EXPECT_EQ(p.Rig.Video.Encoders[0].Kbps, 2000);
  EXPECT_TRUE(p.Rig.Video.Keys.at(0)) << "a new encoder starts with a key frame";
  EXPECT_GT(p.Rig.Video.Decoded, 5);
  EXPECT_TRUE(p.Rig.HasEvent(p.Rig.HelperEvents, "PICTURE 32x16 h264"));
  EXPECT_EQ(p.Rig.Viewer().Picture().Row(3)[5], 0x77);
}

TEST(SessionPicture, TwoBlockedWindowsDropTo30AndBackOffDoubles) {
  TPaced p;
  p.AckDelay = 100;  // four frames in flight cover 64 ms at 60, 128 ms at 30
  std::vector<std::uint64_t> waits;
  std::vector<std::uint64_t> drops;
  for (int cycle = 0; cycle < 4; ++cycle) {
    std::size_t before = p.Rates.size();
    p.Rig.RunUntil([&] { return p.Rates.size() > before; }, 60000);
    ASSERT_GT(p.Rates.size(), before);
    const TRateEvent drop = p.Rates.back();  // a copy: later events grow the list
    ASSERT_EQ(drop.Text.rfind("RATE 30 ", 0), 0u) << drop.Text;
    if (cycle == 0) {
      // The first window opens at the first tick, so the drop closes the second one.
      EXPECT_GE(drop.At - p.Allowed, 4000u);
      EXPECT_LT(drop.At - p.Allowed, 4100u);
      EXPECT_EQ(drop.Text, "RATE 30 " + p.Rig.Helped->RateWhy());
      EXPECT_TRUE(p.Rig.HelpedLog.Has("frame rate now 30 a second (" + p.Rig.Helped->RateWhy() + ")"));
      EXPECT_EQ(p.Rig.Helped->FrameGapMs(), 30u);
    }
    drops.push_back(drop.At);
    waits.push_back(p.Rig.Helped->Retry60At() - drop.At);
    if (cycle == 3) break;
    p.Rig.RunUntil([&] { return p.Rig.Helped->Is60(); }, 60000);
    ASSERT_TRUE(p.Rig.Helped->Is60());
    EXPECT_GE(p.Rig.Now() - drop.At, waits.back()) << "60 is tried again no earlier than the wait";
    EXPECT_EQ(p.Rates.back().Text.rfind("RATE 60 ", 0), 0u);
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{6000, 12000, 24000, 30000}));
  // Each drop at 30 makes a new encoder for 30 pictures a second.
  EXPECT_EQ(p.Rig.Video.Encoders.back().Fps, 30);
}

TEST(SessionPicture, WindowsWithFewerThan20CapturesNeverChangeTheRate) {
  TPaced p;
  p.Rig.Wire.Drop = [](int AFrom, TByteView AData) { return AFrom == 1 && AData[0] == pkFrameAck; };
  p.Rig.Run(20000);
  EXPECT_TRUE(p.Rig.Helped->Is60());
  EXPECT_TRUE(p.Rates.empty());
  EXPECT_EQ(p.Rig.Helped->Bad60(), 0);
  // Nearly every due capture found no room, yet with a handful of captures per window.
  EXPECT_EQ(p.Rig.Helped->RateWhy().rfind("0 frames confirmed in", 0), 0u) << p.Rig.Helped->RateWhy();
  int acked = -1, ms = 0, blocked = 0;
  std::sscanf(p.Rig.Helped->RateWhy().c_str(), "%d frames confirmed in %d ms, %d%%", &acked, &ms, &blocked);
  EXPECT_GT(blocked, 90) << p.Rig.Helped->RateWhy();
}

TEST(SessionPicture, OneBadWindowFollowedByAGoodOneClearsTheCount) {
  TPaced p;
  p.AckDelay = 100;
  p.Rig.RunUntil([&] { return p.Rig.Helped->Bad60() == 1; }, 3000);
  ASSERT_EQ(p.Rig.Helped->Bad60(), 1);
  p.AckDelay = 0;
  p.Rig.Run(2100);
  EXPECT_EQ(p.Rig.Helped->Bad60(), 0);
  EXPECT_TRUE(p.Rig.Helped->Is60());
}

TEST(SessionPicture, BrokenVideoOnTheHelperFallsBackToTiles) {
  struct TCase {
    const char* Name;
    bool DecoderFails;
    int VideoW;
    const char* Log;
  };
  const TCase cases[] = {
      {"no decoder", true, 32, "No H.264 decoder: "},
      {"declared size too large for the viewer", false, 9000, "H.264 decode failed: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSessionRig rig;
    rig.Consent.Auto = caControl;
    rig.Video.DecoderFails = c.DecoderFails;
    rig.Capture.VideoW = c.VideoW;
    rig.Start();
    rig.Run(1000);
    EXPECT_TRUE(rig.HelperLog.Has(c.Log));
    EXPECT_TRUE(rig.HelpedLog.Has("helper can show H.264: False, several frames in flight: True"));
    const int videos = rig.Capture.Videos;
    rig.Run(500);
    EXPECT_EQ(rig.Capture.Videos, videos) << "tiles from then on";
    EXPECT_TRUE(rig.HasEvent(rig.HelperEvents, "PICTURE 32x16 tiles"));
    // The last picture captured is the one shown, exactly.
    rig.Capture.Changing = false;
    rig.Run(300);
    const std::uint8_t* px = rig.Viewer().Picture().Row(15) + 31 * 4;
    EXPECT_EQ(px[1], 0x20);
    EXPECT_EQ(px[2], 0x30);
  }
}

TEST(SessionPicture, SecureDesktopSendsTilesAndNormalDesktopResumesWithAKeyFrame) {
  TPaced p;
  TSessionRig& rig = p.Rig;
  rig.Run(200);
  ASSERT_GT(rig.Capture.Videos, 0);
  rig.Host.Normal = false;
  rig.Run(300);
  EXPECT_TRUE(rig.HelpedLog.Has("secure desktop: tiles through the support service"));
  EXPECT_EQ(rig.Viewer().Notice().rfind("The other PC is on a Windows security screen", 0), 0u);
  const int videos = rig.Capture.Videos, updates = rig.Capture.Updates;
  rig.Run(200);
  EXPECT_EQ(rig.Capture.Videos, videos);
  EXPECT_GT(rig.Capture.Updates, updates);
  const std::size_t keys = rig.Video.Keys.size();
  rig.Host.Normal = true;
  rig.Run(200);
  EXPECT_TRUE(rig.HelpedLog.Has("normal desktop again: H.264 video"));
  ASSERT_GT(rig.Video.Keys.size(), keys);
  EXPECT_TRUE(rig.Video.Keys[keys]) << "the first picture after the secure desktop is a key frame";
  EXPECT_TRUE(rig.HelpedLog.Has("H.264 key frame: the normal desktop is back"));
  EXPECT_EQ(rig.Viewer().Notice(), "");
  // With the broker answering, the secure desktop is shown through it: no "can't be shown" notice.
  rig.Host.Broker = true;
  rig.Host.Normal = false;
  const int shown = rig.Capture.Updates;
  rig.Run(300);
  EXPECT_GT(rig.Capture.Updates, shown);
  EXPECT_EQ(rig.Viewer().Notice(), "");
}

TEST(SessionPicture, FramesUnacknowledgedFor2000MsAreGivenUpForAFullPicture) {
  TSessionRig rig;
  rig.HelperVideo = false;
  rig.Consent.Auto = caControl;
  rig.Start();
  rig.RunUntil([&] { return rig.Capture.FullUpdates > 0; }, 1000);
  const std::uint64_t first = rig.Now();
  rig.Wire.Drop = [](int AFrom, TByteView AData) {
    return AFrom == 0 && (AData[0] == pkFrameChunk || AData[0] == pkFrameChunkWindow);
  };
  rig.RunUntil([&] { return rig.Capture.FullUpdates > 1; }, 5000);
  EXPECT_EQ(rig.Capture.FullUpdates, 2);
  EXPECT_GE(rig.Now() - first, 2000u);
  EXPECT_LT(rig.Now() - first, 2100u);
}

TEST(SessionPicture, PickedMonitorCancelsFramesAndStartsAFullPicture) {
  TPaced p;
  p.Rig.Run(100);
  const int full = p.Rig.Capture.FullUpdates + static_cast<int>(std::count(p.Rig.Video.Keys.begin(), p.Rig.Video.Keys.end(), true));
  p.Rig.Helped->PickMonitor(TRect{1920, 0, 3840, 1080});
  p.Rig.Run(50);
  ASSERT_EQ(p.Rig.Capture.Areas.size(), 1u);
  EXPECT_EQ(p.Rig.Capture.Areas[0].Left, 1920);
  EXPECT_GT(p.Rig.Capture.FullUpdates + static_cast<int>(std::count(p.Rig.Video.Keys.begin(), p.Rig.Video.Keys.end(), true)), full);
}

}  // namespace
}  // namespace kelvo::testing
