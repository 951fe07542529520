/*
 * Checks that the simulated link really loses, duplicates and reorders datagrams. It then runs
 * frames in both sender modes, channel messages and input events over link pairs for four seeds,
 * and requires exactly-once, in-order arrival. All generators are seeded, so a failing seed
 * repeats the same run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/client/frames/TransportSim.h"

using namespace kelvo;
using namespace kelvo::sim;

namespace {

// Frames of mixed sizes: empty, below one chunk, a few chunks, and now and then one of more
// than 500 chunks, so that nacks have to be cut and repeated.
std::vector<TBytes> MakeFrames(std::size_t count, std::uint32_t seed) {
  // The split is 5% empty, 35% under 1200 bytes, 59% from 1200 to 21199 bytes, and 1% of 610000
  // bytes, which is 509 chunks of 1200.
  std::mt19937 random(seed);
  std::vector<TBytes> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const int pick = static_cast<int>(random() % 100);
    std::size_t size = pick < 5 ? 0 : pick < 40 ? random() % 1200 : pick < 99 ? 1200 + random() % 20000 : 610000;
    TBytes f(size);
    for (auto& b : f) b = static_cast<std::uint8_t>(random());
    frames.push_back(std::move(f));
  }
  return frames;
}

// The split is 5% empty and 80% under 300 bytes. The other 15% are from 1150 to 5149 bytes, so
// they span several channel pieces.
std::vector<TBytes> MakePayloads(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<TBytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    const int pick = static_cast<int>(random() % 100);
    std::size_t size = pick < 5 ? 0 : pick < 85 ? random() % 300 : 1150 + random() % 4000;  // some multi-piece
    TBytes p(size);
    for (auto& b : p) b = static_cast<std::uint8_t>(random());
    out.push_back(std::move(p));
  }
  return out;
}

// The test parameter is the seed.
class LossyLink : public ::testing::TestWithParam<std::uint32_t> {};

}  // namespace

// The runs below prove something only if the link really misbehaves.
TEST(LossyLinkModel, LosesDuplicatesAndReorders) {
  // One datagram is sent per ms under the default profile: 20% loss, 5% duplication and 10%
  // reordering. Everything is collected at once at time 100000.
  TLossyLink link(9, {});
  for (std::uint32_t i = 0; i < 2000; ++i) {
    TBytes p(4);
    PutU32LE(p.data(), i);
    link.Send(p, i);
  }
  std::vector<int> seen(2000, 0);
  int inversions = 0;
  // Starting at -1 means the first value never counts as an inversion.
  std::int64_t last = -1;
  for (const TBytes& p : link.Receive(100000)) {
    const std::uint32_t v = GetU32LE(p.data());
    ++seen[v];
    if (static_cast<std::int64_t>(v) < last) ++inversions;
    last = v;
  }
  const auto lost = std::count(seen.begin(), seen.end(), 0);
  const auto twice = std::count(seen.begin(), seen.end(), 2);
  // 20% of 2000 is about 400 lost, so the bounds allow 300 to 500.
  EXPECT_GT(lost, 300);
  EXPECT_LT(lost, 500);
  // About 2000 * 0.8 * 0.05 = 80 datagrams arrive twice.
  EXPECT_GT(twice, 40);
  // Jitter of up to 15 ms over 1 ms spacing, plus the 40 ms holds, puts many datagrams out of
  // order.
  EXPECT_GT(inversions, 100);
}

TEST_P(LossyLink, FramesArriveExactlyOnceInOrderInBothModes) {
  const std::vector<TBytes> frames = MakeFrames(1000, GetParam());
  for (bool windowed : {false, true}) {
    // Each link gets its own seed, taken from the parameter, so the two directions misbehave
    // differently.
    TLossyLink down(GetParam() * 2 + 1, {}), up(GetParam() * 2 + 2, {});
    // The run is allowed up to 20 minutes of virtual time.
    const TFrameRun run = RunFrames(windowed, frames, down, up, 20 * 60 * 1000);
    EXPECT_TRUE(run.Finished) << "windowed " << windowed;
    ASSERT_EQ(run.Delivered.size(), frames.size()) << "windowed " << windowed;
    for (std::size_t i = 0; i < frames.size(); ++i)
      ASSERT_EQ(run.Delivered[i], frames[i]) << "frame " << i << " windowed " << windowed;
  }
}

TEST_P(LossyLink, ChannelMessagesArriveExactlyOnceInOrder) {
  const auto aToB = MakePayloads(10000, GetParam());
  const auto bToA = MakePayloads(1000, GetParam() + 100);
  TLossyLink ab(GetParam() * 3 + 1, {}), ba(GetParam() * 3 + 2, {});
  // The A-to-B direction carries ten times as many payloads as the reverse.
  const TChannelRun run = RunChannel(aToB, bToA, ab, ba, 60 * 60 * 1000);
  EXPECT_TRUE(run.Finished);
  EXPECT_EQ(run.AtB, aToB);
  EXPECT_EQ(run.AtA, bToA);
}

TEST_P(LossyLink, InputEventsAreAppliedExactlyOnceInOrder) {
  TLossyLink down(GetParam() * 5 + 1, {}), up(GetParam() * 5 + 2, {});
  const TInputRun run = RunInput(10000, GetParam(), down, up, 60 * 60 * 1000);
  EXPECT_TRUE(run.Finished);
  // Events compare whole, so seq, kind, coordinates and data must all match.
  EXPECT_EQ(run.Applied, run.Added);
}

// The four seeds.
INSTANTIATE_TEST_SUITE_P(Seeds, LossyLink, ::testing::Values(1u, 2u, 3u, 4u));
