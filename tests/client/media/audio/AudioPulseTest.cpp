// Sound through a real PulseAudio daemon that each test starts for itself.
//
// The daemon runs as this user (root in CI works too) with -n, so it loads nothing but a null
// sink (the default sink, no hardware) and a native socket in a temporary folder; HOME and
// XDG_RUNTIME_DIR point into that folder, so no user session, D-Bus or --system mode is needed.
// PULSE_SERVER in this process points the classes under test at it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/ChildProcess.h"
#include "client/media/audio/KelvoAudio.h"
#include "../input/support/LineChild.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct TToneStats {
  double Hz = 0;
  double Rms = 0;
  double Purity = 0;  // share of the power at 1 kHz
  std::size_t Samples = 0;
};

// Frequency (zero crossings), level and purity of the loud middle second of 16 kHz samples.
TToneStats Analyse(const std::vector<std::int16_t>& ASamples) {
  TToneStats st;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < ASamples.size(); ++i) {
    if (std::abs(int(ASamples[i])) > 3000) {
      if (first == 0) first = i;
      last = i;
    }
  }
  if (last <= first + 16000 + 1600) return st;
  const std::size_t start = (first + last) / 2 - 8000;
  const std::size_t n = 16000;
  int crossings = 0;
  double power = 0, re = 0, im = 0;
  for (std::size_t i = start; i < start + n; ++i) {
    const double v = ASamples[i];
    if (i > start && (ASamples[i - 1] < 0) != (ASamples[i] < 0)) ++crossings;
    power += v * v;
    re += v * std::cos(2 * kPi * 1000.0 * double(i) / 16000.0);
    im += v * std::sin(2 * kPi * 1000.0 * double(i) / 16000.0);
  }
  st.Samples = n;
  st.Hz = crossings / 2.0;
  st.Rms = std::sqrt(power / double(n));
  st.Purity = 2 * (re * re + im * im) / double(n) / power;
  return st;
}

std::vector<std::int16_t> Decode(const std::vector<TBytes>& ABlocks) {
  std::vector<std::int16_t> out;
  for (const auto& b : ABlocks)
    for (std::uint8_t x : b) out.push_back(MuLawDecode(x));
  return out;
}

// A 1 kHz sine at half of full scale (RMS 11 585), as 16 kHz µ-law.
std::vector<std::uint8_t> Tone(std::size_t ASamples) {
  std::vector<std::uint8_t> out(ASamples);
  for (std::size_t i = 0; i < ASamples; ++i)
    out[i] = MuLawEncode(std::int16_t(std::lround(16384 * std::sin(2 * kPi * 1000.0 * double(i) / 16000.0))));
  return out;
}

struct AudioPulse : ::testing::Test {
  std::unique_ptr<TPulseDaemon> Daemon;
  std::string Dir;

  bool StartDaemon(const std::string& ASinkArgs, const std::vector<std::string>& AMoreSinks = {}) {
    std::string error;
    Daemon = TPulseDaemon::Start(ASinkArgs, error, AMoreSinks);
    if (!Daemon) {
      ADD_FAILURE() << error;
      return false;
    }
    Daemon->Use();
    return true;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-audio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
  }
  void TearDown() override {
    Daemon.reset();
    unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(Dir);
  }
};

TEST_F(AudioPulse, ToneOnTheDefaultSinkComesOutAsOneKilohertz) {
  // Sink formats: the common float mix, the daemon's usual integer one, and one the converter
  // does not read (asked for as float) at a rate below 16 kHz. One daemon holds all three sinks
  // and each case makes its sink the default.
  ASSERT_TRUE(StartDaemon("format=float32le rate=48000 channels=2",
                          {"kelvo_s16 format=s16le rate=44100 channels=2", "kelvo_u8 format=u8 rate=11025 channels=1"}));
  const std::string wav = Dir + "/tone.wav";
  TProcessOptions o;
  o.TimeoutMs = 20000;
  ASSERT_TRUE(RunProcess({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "1.5", "sine", "1000",
                          "vol", "0.5"},
                         o)
                  .Succeeded());
  struct {
    const char* Sink;
    int Rate;
  } cases[] = {{TPulseDaemon::kSink, 48000}, {"kelvo_s16", 44100}, {"kelvo_u8", 11025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sink);
    o.Environment = {{"PULSE_SERVER", Daemon->Server()}};
    ASSERT_TRUE(RunProcess({"pactl", "set-default-sink", c.Sink}, o).Succeeded());
    std::unique_ptr<TLoopbackCapture> cap;
    ASSERT_NO_THROW(cap = std::make_unique<TLoopbackCapture>());
    EXPECT_EQ(cap->Format().Rate, c.Rate);
    TLineChild player({"paplay", wav}, Daemon->Env());
    ASSERT_FALSE(player.Failed());
    std::vector<TBytes> blocks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && blocks.size() < 100) {
      for (auto& b : cap->Poll()) blocks.push_back(std::move(b));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the session's pump interval
    }
    for (const auto& b : blocks) ASSERT_EQ(b.size(), kSoundBlockBytes);
    const TToneStats st = Analyse(Decode(blocks));
    ASSERT_EQ(st.Samples, 16000u) << "no tone heard in " << blocks.size() << " blocks";
    EXPECT_NEAR(st.Hz, 1000, 10);
    EXPECT_NEAR(st.Rms, 11585, 11585 * 0.1);
    EXPECT_GT(st.Purity, 0.95);
  }
}

// Reads the samples of a WAV file written by parec (the data chunk to the end of the file).
std::vector<std::int16_t> ReadWav(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t data = bytes.find("data");
  std::vector<std::int16_t> out;
  if (data == std::string::npos) return out;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2)
    out.push_back(std::int16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8)));
  return out;
}

TEST_F(AudioPulse, PlayedBlocksAreHeardOnTheSinkMonitor) {
  ASSERT_TRUE(StartDaemon("format=s16le rate=16000 channels=1"));
  const std::string wav = Dir + "/heard.wav";
  TLineChild rec({"parec", "--device=" + std::string(TPulseDaemon::kSink) + ".monitor", "--format=s16le",
                  "--rate=16000", "--channels=1", "--latency-msec=20", "--file-format=wav", wav},
                 Daemon->Env());
  ASSERT_FALSE(rec.Failed());
  // A fresh null sink renders its first 2 s in one block and sleeps until that block is due,
  // whoever connects meanwhile: wait until the recording has passed that block.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(wav, ec);
    return ec ? 0 : n;
  };
  while (size() < 44 + 32000 * 2 + 3200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::unique_ptr<TAudioPlayer> player;
  ASSERT_NO_THROW(player = std::make_unique<TAudioPlayer>());
  EXPECT_TRUE(player->Waiting());
  // 2 s of tone at the pace a session receives it: one 20 ms block every 20 ms.
  const auto tone = Tone(16000 * 2);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < tone.size(); at += kSoundBlockBytes) {
    player->Play(std::span<const std::uint8_t>(tone).subspan(at, kSoundBlockBytes));
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the queue play out
  EXPECT_LE(player->Queued(), TPlayQueue::kMaxInUse);
  player->Clear();
  EXPECT_TRUE(player->Waiting());
  EXPECT_EQ(player->Queued(), 0);
  rec.Stop();
  const auto heard = ReadWav(wav);
  int peak = 0;
  for (auto v : heard) peak = std::max(peak, std::abs(int(v)));
  const TToneStats st = Analyse(heard);
  ASSERT_EQ(st.Samples, 16000u) << "no tone on the monitor: " << heard.size() << " samples, peak " << peak
                                << ", dropped " << player->Dropped();
  EXPECT_NEAR(st.Hz, 1000, 10);
  EXPECT_NEAR(st.Rms, 11585, 11585 * 0.1);
  EXPECT_GT(st.Purity, 0.9);
}

TEST_F(AudioPulse, MissingServerAndLostServerGiveTheErrorTexts) {
  setenv("PULSE_SERVER", ("unix:" + Dir + "/no-such-socket").c_str(), 1);
  auto message = [](auto make) -> std::string {
    try {
      make();
    } catch (const EKelvoAudio& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([] { TLoopbackCapture c; }), "No audio devices");
  EXPECT_EQ(message([] { TAudioPlayer p; }), "Cannot play sound");

  ASSERT_TRUE(StartDaemon("format=s16le rate=44100 channels=2"));
  TLoopbackCapture cap;
  EXPECT_NO_THROW(cap.Poll());
  Daemon.reset();  // the server goes away under the capture
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string error;
  while (error.empty() && std::chrono::steady_clock::now() < deadline) {
    try {
      cap.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const EKelvoAudio& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "Sound capture stopped");
}

}  // namespace
