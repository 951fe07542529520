// µ-law, the conversion of device frames to 16 kHz µ-law blocks, the player's queue and the
// capture's give-up rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "client/media/audio/AudioConvert.h"
#include "client/media/audio/KelvoAudio.h"
#include "client/media/audio/PlayQueue.h"

using namespace kelvo;

namespace {

// G.711 µ-law written the other way round: the segment found by searching the segment end
// table, as the ITU reference code does.
std::uint8_t ReferenceEncode(int pcm) {
  static const int segEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
  int mask;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (pcm > 32635) pcm = 32635;
  pcm += 0x84;
  int seg = 0;
  while (seg < 8 && pcm > segEnd[seg]) ++seg;
  const int uval = (seg << 4) | ((pcm >> (seg + 3)) & 0xF);
  return std::uint8_t(uval ^ mask);
}

int ReferenceDecode(std::uint8_t u) {
  u = std::uint8_t(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

TEST(MuLaw, KnownValuesAndReference) {
  EXPECT_EQ(MuLawEncode(32767), 0x80);
  EXPECT_EQ(MuLawEncode(-32768), 0x00);
  EXPECT_EQ(MuLawEncode(0), 0xFF);
  EXPECT_EQ(MuLawDecode(0xFF), 0);
  EXPECT_EQ(MuLawDecode(0x80), 32124);
  EXPECT_EQ(MuLawDecode(0x00), -32124);
  for (int v = -32768; v <= 32767; ++v) ASSERT_EQ(MuLawEncode(std::int16_t(v)), ReferenceEncode(v)) << v;
  for (int b = 0; b < 256; ++b) {
    ASSERT_EQ(MuLawDecode(std::uint8_t(b)), ReferenceDecode(std::uint8_t(b))) << b;
    // Decoding then encoding is the identity (0x7F, negative zero, encodes back as 0xFF).
    if (b != 0x7F) {
      EXPECT_EQ(MuLawEncode(MuLawDecode(std::uint8_t(b))), b) << b;
    }
  }
}

TEST(AudioFormat, CheckTable) {
  struct {
    TAudioFormat F;
    bool Ok;
  } cases[] = {
      {{2, 48000, 8, 32, true}, true},     {{2, 44100, 4, 16, false}, true},  {{1, 8000, 3, 24, false}, true},
      {{6, 96000, 24, 32, false}, true},   {{2, 48000, 8, 24, false}, true},  // 24-bit in a wider frame
      {{0, 48000, 8, 32, true}, false},    {{2, 7999, 4, 16, false}, false},  {{2, 48000, 4, 8, false}, false},
      {{2, 48000, 16, 64, true}, false},   {{2, 48000, 2, 16, false}, false},  // frame smaller than its samples
      {{2, 48000, 1, 16, false}, false},   {{-1, 48000, 4, 16, false}, false},
  };
  for (const auto& c : cases) {
    if (c.Ok) {
      EXPECT_NO_THROW(CheckAudioFormat(c.F)) << c.F.Channels << " " << c.F.Rate << " " << c.F.BlockAlign;
    } else {
      try {
        CheckAudioFormat(c.F);
        ADD_FAILURE() << "accepted " << c.F.Channels << " " << c.F.Rate << " " << c.F.BlockAlign << " " << c.F.Bits;
      } catch (const EKelvoAudio& e) {
        EXPECT_STREQ(e.what(), "Unsupported audio format");
      }
    }
  }
}

std::vector<std::uint8_t> AllBytes(TAudioConverter& c) {
  std::vector<std::uint8_t> out;
  for (const auto& b : c.TakeBlocks()) {
    EXPECT_EQ(b.size(), kSoundBlockBytes);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(AudioConverter, StereoFloat48kMeansThreeFrames) {
  TAudioConverter c({2, 48000, 8, 32, true});
  // 960 frames (20 ms): output sample k is the mean of frames 3k..3k+2, each frame the mean of
  // its two channels; values stay well inside one µ-law step apart.
  std::vector<float> frames;
  std::vector<std::int16_t> want;
  for (int k = 0; k < 320; ++k) {
    const float base = float(k % 40) / 50.0f - 0.4f;
    const float v[3] = {base, base + 0.1f, base - 0.04f};
    for (float x : v) {
      frames.push_back(x + 0.2f);
      frames.push_back(x - 0.2f);
    }
    want.push_back(std::int16_t(std::lround((v[0] + v[1] + v[2]) / 3.0 * 32767)));
  }
  c.AddFrames(reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size() / 2);
  const auto out = AllBytes(c);
  ASSERT_EQ(out.size(), 320u);
  for (int k = 0; k < 320; ++k) EXPECT_EQ(out[std::size_t(k)], MuLawEncode(want[std::size_t(k)])) << k;
  EXPECT_EQ(c.PendingBytes(), 0u);
}

// The number of input frames behind each output sample, for ASeconds of input at ARate.
std::vector<int> Periods(int ARate, int ASeconds, std::size_t& AOutputs) {
  TAudioConverter c({1, ARate, 2, 16, false});
  std::vector<int> periods;
  std::size_t before = 0;
  int frames = 0;
  const std::uint8_t zero[2] = {0, 0};
  AOutputs = 0;
  for (int i = 0; i < ARate * ASeconds; ++i) {
    c.AddFrames(zero, 1);
    ++frames;
    const std::size_t now = c.PendingBytes();
    for (std::size_t k = before; k < now; ++k) {
      periods.push_back(frames);
      frames = 0;
    }
    AOutputs += now - before;
    before = now;
    if (now >= 32000) {
      c.TakeBlocks();
      before = c.PendingBytes();
    }
  }
  return periods;
}

TEST(AudioConverter, RatesGiveSixteenThousandSamplesASecond) {
  struct {
    int Rate;
    std::set<int> PeriodLengths;  // input frames behind one output sample (0: a repeated value)
  } cases[] = {
      {48000, {3}},
      {44100, {2, 3}},
      {16000, {1}},
      {11025, {0, 1}},
      {8000, {0, 1}},
  };
  for (const auto& c : cases) {
    std::size_t outputs = 0;
    const auto periods = Periods(c.Rate, 2, outputs);
    EXPECT_EQ(outputs, 32000u) << c.Rate;
    EXPECT_EQ(std::set<int>(periods.begin(), periods.end()), c.PeriodLengths) << c.Rate;
  }
}

TEST(AudioConverter, LowRatesRepeatTheLastValueAndKeepCountingPastAMinute) {
  // 11 025 Hz of a steady value: periods without an input sample repeat the value (never a zero),
  // and 70 s (past the point where a 32-bit accumulator would have overflowed) still give
  // exactly 16 000 samples a second.
  TAudioConverter c({1, 11025, 2, 16, false});
  std::vector<std::uint8_t> second(11025 * 2);
  for (std::size_t i = 0; i < second.size(); i += 2) {
    second[i] = 0x00;
    second[i + 1] = 0x40;  // 0.5
  }
  std::size_t total = 0;
  for (int s = 0; s < 70; ++s) {
    c.AddFrames(second.data(), 11025);
    for (const auto& b : c.TakeBlocks()) {
      total += b.size();
      for (std::uint8_t x : b) ASSERT_EQ(x, MuLawEncode(16384)) << "second " << s;
    }
  }
  total += c.PendingBytes();
  EXPECT_EQ(total, 70u * 16000u);
}

TEST(AudioConverter, SampleFormatsSilenceAndBlocks) {
  struct {
    TAudioFormat F;
    std::vector<std::uint8_t> Frame;
    std::int16_t Want;
  } cases[] = {
      {{1, 16000, 2, 16, false}, {0x00, 0x40}, 16384},                     // 0.5
      {{1, 16000, 3, 24, false}, {0x00, 0x00, 0xC0}, -16384},              // -0.5
      {{1, 16000, 4, 32, false}, {0x00, 0x00, 0x00, 0x40}, 16384},
      {{2, 16000, 4, 16, false}, {0x00, 0x80, 0xFF, 0x7F}, 0},             // -1 and +1 mean 0
      {{1, 16000, 4, 32, true}, {0x00, 0x00, 0x00, 0x40}, 32767},          // 2.0 clamps to 1
      {{1, 16000, 4, 32, true}, {0x00, 0x00, 0xC0, 0x7F}, 0},              // NaN counts as silence
      {{2, 16000, 6, 16, false}, {0x00, 0x40, 0x00, 0x40, 0x11, 0x22}, 16384},  // padding after the samples
  };
  for (const auto& cs : cases) {
    TAudioConverter c(cs.F);
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 320; ++i) data.insert(data.end(), cs.Frame.begin(), cs.Frame.end());
    c.AddFrames(data.data(), 320);
    const auto out = AllBytes(c);
    ASSERT_EQ(out.size(), 320u);
    EXPECT_EQ(out[0], MuLawEncode(cs.Want)) << cs.F.Bits << " " << cs.F.Float;
  }
  TAudioConverter c({2, 48000, 8, 32, true});
  c.AddSilence(48000 / 50 * 3 + 30);  // 60 ms and 10 samples
  const auto blocks = c.TakeBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  for (const auto& b : blocks) EXPECT_EQ(b, TBytes(320, 0xFF));
  EXPECT_EQ(c.PendingBytes(), 10u);
}

TEST(PlayQueue, LimitsAndRestart) {
  TPlayQueue q;
  const std::vector<std::uint8_t> block(320, MuLawEncode(1000));
  std::vector<std::int16_t> out(4000);
  EXPECT_TRUE(q.Waiting());
  q.Play(block);
  q.Play(block);
  EXPECT_TRUE(q.Waiting());
  EXPECT_EQ(q.Read(out.data(), out.size()), 0u);  // paused until the third block
  q.Play(block);
  EXPECT_FALSE(q.Waiting());
  for (int i = 0; i < 12; ++i) q.Play(block);  // faster than it plays
  EXPECT_EQ(q.InUse(), TPlayQueue::kMaxInUse);
  EXPECT_EQ(q.Dropped(), 5u);
  q.Play({});                                          // ignored
  q.Play(std::vector<std::uint8_t>(1281, 0));          // ignored
  EXPECT_EQ(q.InUse(), 10);
  EXPECT_EQ(q.Read(out.data(), 480), 480u);            // one and a half blocks
  EXPECT_EQ(out[0], MuLawDecode(MuLawEncode(1000)));
  EXPECT_EQ(q.InUse(), 9);
  EXPECT_EQ(q.QueuedSamples(), 9u * 320 - 160);

  q.Clear();
  EXPECT_TRUE(q.Waiting());
  EXPECT_EQ(q.InUse(), 0);
  q.Play(block);
  q.Play(block);
  EXPECT_EQ(q.Read(out.data(), out.size()), 0u);
  q.Play(std::vector<std::uint8_t>(1280, 0xFF));  // the longest packet
  EXPECT_EQ(q.Read(out.data(), out.size()), 1920u);
  EXPECT_EQ(q.InUse(), 0);
  // Ran dry: the next block pauses playback again until three are there.
  q.Play(block);
  EXPECT_TRUE(q.Waiting());
  EXPECT_EQ(q.Read(out.data(), out.size()), 0u);
}

TEST(CaptureFailures, GivesUpAfterThreeWithinTenSeconds) {
  struct {
    std::vector<std::uint64_t> Times;
    bool GaveUp;
  } cases[] = {
      {{0, 4000, 9999}, true},
      {{0, 6000, 12000}, false},   // never three inside one window
      {{0, 6000, 12000, 15000}, true},
      {{0, 10000, 20000, 30000}, false},
  };
  for (const auto& c : cases) {
    TCaptureFailures f;
    bool retry = true;
    for (auto t : c.Times) retry = f.Failed(t);
    EXPECT_EQ(f.GaveUp(), c.GaveUp);
    EXPECT_EQ(retry, !c.GaveUp);
  }
  TCaptureFailures f;
  f.Failed(0);
  f.Failed(1);
  EXPECT_FALSE(f.Failed(2));
  EXPECT_FALSE(f.Failed(100000));  // for the rest of the session
}

}  // namespace
