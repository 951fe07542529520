// The session's sound ports on PulseAudio (a private daemon with a null sink as the default
// output): what the player plays comes back through the capture, and without a sound server
// both factories raise, which the session logs and goes on without sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <thread>

#include "client/media/audio/AudioConvert.h"
#include "client/session/SessionAdapters.h"
#include "tests/client/media/input/support/LineChild.h"

namespace kelvo::test {
namespace {

using kelvo::testing::TPulseDaemon;

TEST(SessionSound, PlayedBlocksComeBackThroughTheCapture) {
  std::string error;
  auto daemon = TPulseDaemon::Start("", error);
  ASSERT_TRUE(daemon) << error;
  daemon->Use();
  const TSessionMedia media = RealSessionMedia();
  std::unique_ptr<ISoundCapture> capture;
  std::unique_ptr<ISoundPlayer> player;
  ASSERT_NO_THROW(capture = media.SoundCapture());
  ASSERT_NO_THROW(player = media.SoundPlayer());
  // A 1 kHz square wave at a quarter of full scale, 20 ms per block.
  TBytes block(kSoundBlockBytes);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = MuLawEncode((i / 8) % 2 ? 8000 : -8000);
  int loud = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int sent = 0; loud < 10 && std::chrono::steady_clock::now() < deadline;) {
    if (sent++ < 100) player->Play(block);
    for (const TBytes& b : capture->Poll()) {
      ASSERT_EQ(b.size(), kSoundBlockBytes);
      int peak = 0;
      for (std::uint8_t s : b) peak = std::max(peak, std::abs(int{MuLawDecode(s)}));
      if (peak > 4000) ++loud;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(loud, 10) << "the played sound did not come back";
  player->Clear();
  unsetenv("PULSE_SERVER");
}

TEST(SessionSound, WithoutASoundServerTheFactoriesRaise) {
  setenv("PULSE_SERVER", "unix:/nonexistent/kelvo-no-pulse", 1);
  const TSessionMedia media = RealSessionMedia();
  EXPECT_THROW(media.SoundCapture(), std::exception);
  EXPECT_THROW(media.SoundPlayer(), std::exception);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kelvo::test
