/*
 * Checks the frame sender in both of its modes, single-frame (legacy) and windowed. It covers how
 * frames are cut into chunks of up to 1200 bytes behind a 9- or 13-byte header, and the limits on
 * frame size and frames in flight. It also covers oldest-first pacing with the base ID, tail
 * probes, and how acks and nacks change what goes out next. Each test drives a fresh sender
 * through Start, NextPackets (a packet budget and a time), HandleAck and HandleNack, and reads the
 * header fields back with the helpers below.
 */
#include <gtest/gtest.h>

#include "client/frames/FrameWindowSender.h"

using namespace kelvo;

namespace {
// The byte pattern i*7+3, kept to its low 8 bits, makes misplaced or repeated chunks show up in
// the joined result. For example, index 37 gives 262, which is stored as 6.
TBytes Blob(std::size_t n) {
  TBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}
// The header holds the kind in byte 0, the frame ID in bytes 1-4, the chunk index in bytes 5-6 and
// the chunk count in bytes 7-8. The base ID in bytes 9-12 exists only in the 13-byte windowed
// header. All fields are little-endian.
std::uint32_t FrameOf(const TBytes& p) { return GetU32LE(&p[1]); }
std::uint16_t IndexOf(const TBytes& p) { return GetU16LE(&p[5]); }
std::uint16_t CountOf(const TBytes& p) { return GetU16LE(&p[7]); }
std::uint32_t BaseOf(const TBytes& p) { return GetU32LE(&p[9]); }
}  // namespace

TEST(FrameWindowSender, CutsFramesIntoChunksOfEitherMode) {
  const struct {
    std::size_t bytes;
    std::size_t chunks;
    std::size_t lastData;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {1200, 1, 1200}, {2400, 2, 1200}, {2401, 3, 1}};
  for (bool legacy : {true, false}) {
    for (const auto& c : cases) {
      TFrameWindowSender tx;
      tx.SetLegacy(legacy);
      const TBytes blob = Blob(c.bytes);
      // In a fresh sender the first frame gets ID 1, and Start returns that ID.
      ASSERT_EQ(tx.Start(blob, 100), 1u);
      const auto packets = tx.NextPackets(100, 100);
      ASSERT_EQ(packets.size(), c.chunks) << c.bytes;
      const std::size_t header = legacy ? 9 : 13;
      TBytes joined;
      for (std::size_t i = 0; i < packets.size(); ++i) {
        // The kind byte tells the modes apart: 129 in legacy mode, 139 in windowed mode.
        EXPECT_EQ(packets[i][0], legacy ? 129 : 139);
        EXPECT_EQ(FrameOf(packets[i]), 1u);
        EXPECT_EQ(IndexOf(packets[i]), i);
        EXPECT_EQ(CountOf(packets[i]), c.chunks);
        if (!legacy) {
          EXPECT_EQ(BaseOf(packets[i]), 1u);
        }
        // Every chunk but the last is a full 1200 bytes.
        EXPECT_EQ(packets[i].size() - header, i + 1 == c.chunks ? c.lastData : 1200);
        joined.insert(joined.end(), packets[i].begin() + header, packets[i].end());
      }
      EXPECT_EQ(joined, blob);
    }
  }
}

TEST(FrameWindowSender, RefusesFramesTheChunkCountCannotDescribe) {
  TFrameWindowSender tx;
  EXPECT_THROW(tx.Start(TBytes(kDefaultMaxFrameBytes + 1), 1), EKelvoFrames);
  // The chunk count is 16 bits, so a larger setting is clamped to 65535 * 1200 = 78 642 000 bytes.
  tx.SetMaxFrameBytes(std::size_t{1} << 40);
  EXPECT_EQ(tx.MaxFrameBytes(), 65535u * 1200);
  {
    const TBytes tooLarge(65535u * 1200 + 1);
    try {
      tx.Start(tooLarge, 1);
      ADD_FAILURE() << "a frame of 65 536 chunks was started";
    } catch (const EKelvoFrames& e) {
      // The error names the refused size, one byte over the limit.
      EXPECT_NE(std::string(e.what()).find("78642001"), std::string::npos) << e.what();
    }
  }
  // A refused Start leaves nothing in flight.
  EXPECT_EQ(tx.Count(), 0);
  EXPECT_EQ(tx.LastID(), 0u) << "a refused frame uses no ID";

  // The largest frame that fits still goes out, with count and last index intact.
  ASSERT_EQ(tx.Start(TBytes(65535u * 1200), 1), 1u);
  // A nack for the last index queues only that chunk, so the next call sends just it.
  tx.HandleNack(BuildFrameNack(1, {65534}));
  const auto last = tx.NextPackets(40, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(CountOf(last[0]), 65535);
  EXPECT_EQ(IndexOf(last[0]), 65534);
  EXPECT_EQ(last[0].size(), 9u + 1200);
}

TEST(FrameWindowSender, SettingsAndCanStartFollowTheMode) {
  TFrameWindowSender tx;
  // Values above 4 clamp to 4, and values of zero or less clamp to 1.
  for (auto [set, read] : {std::pair{9, 4}, {0, 1}, {-3, 1}, {3, 3}}) {
    tx.SetMaxInFlight(set);
    EXPECT_EQ(tx.MaxInFlight(), read) << set;
  }
  tx.SetMaxInFlight(2);
  // A fresh sender is in legacy mode.
  EXPECT_TRUE(tx.Legacy());
  tx.Start(Blob(10), 1);
  EXPECT_FALSE(tx.CanStart()) << "single-frame mode holds one frame";
  // Start while CanStart is false throws.
  EXPECT_THROW(tx.Start(Blob(10), 1), EKelvoFrames);

  tx.SetLegacy(false);
  EXPECT_EQ(tx.Count(), 0) << "switching the mode drops frames in flight";
  EXPECT_FALSE(tx.InFlight());
  tx.Start(Blob(10), 5);
  EXPECT_TRUE(tx.CanStart());
  tx.Start(Blob(10), 6);
  EXPECT_FALSE(tx.CanStart());
  // OldestStarted gives the start time of the oldest frame in flight, and 0 when nothing is in
  // flight.
  EXPECT_EQ(tx.OldestStarted(), 5u);
  tx.SetLegacy(false);
  EXPECT_EQ(tx.Count(), 2) << "setting the same mode keeps them";
  tx.SetLegacy(true);
  EXPECT_EQ(tx.Count(), 0);
  EXPECT_EQ(tx.OldestStarted(), 0u);
}

TEST(FrameWindowSender, PacesOldestFirstAndStampsTheBaseID) {
  TFrameWindowSender tx;
  tx.SetLegacy(false);
  tx.SetMaxInFlight(4);
  // With a budget of 4, all three chunks of frame 1 go out, then chunk 0 of frame 2.
  tx.Start(Blob(3 * 1200), 0);  // frame 1: 3 chunks
  tx.Start(Blob(3 * 1200), 0);  // frame 2: 3 chunks
  auto p = tx.NextPackets(4, 10);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(FrameOf(p[0]), 1u);
  EXPECT_EQ(FrameOf(p[3]), 2u);
  EXPECT_EQ(IndexOf(p[3]), 0);
  // The base ID is the oldest unacked frame, here 1.
  for (const TBytes& c : p) EXPECT_EQ(BaseOf(c), 1u);

  std::uint64_t ms = 0;
  // The ms value is the ack time minus the frame's start time: 40 - 0 = 40.
  ASSERT_TRUE(tx.HandleAck(BuildFrameAck(1), 40, ms));
  EXPECT_EQ(ms, 40u);
  p = tx.NextPackets(40, 20);
  ASSERT_EQ(p.size(), 2u);
  for (const TBytes& c : p) EXPECT_EQ(BaseOf(c), 2u) << "the base moves once the oldest frame is acked";
  // A zero budget sends nothing.
  EXPECT_TRUE(tx.NextPackets(0, 20).empty());
}

TEST(FrameWindowSender, ProbesTheTailOncePer150Ms) {
  TFrameWindowSender tx;
  tx.SetLegacy(false);
  tx.SetMaxInFlight(4);
  tx.Start(Blob(2400), 0);
  tx.Start(Blob(100), 0);
  // At 1000 all three chunks go out: two of frame 1 and one of frame 2. At 1100 it is only 100 ms
  // later, too soon for a probe.
  EXPECT_EQ(tx.NextPackets(40, 1000).size(), 3u);
  EXPECT_TRUE(tx.NextPackets(40, 1100).empty());
  auto probes = tx.NextPackets(40, 1150);
  ASSERT_EQ(probes.size(), 2u) << "one probe per frame";
  EXPECT_EQ(IndexOf(probes[0]), 1) << "the probe is the frame's last chunk";
  EXPECT_EQ(FrameOf(probes[1]), 2u);
  EXPECT_TRUE(tx.NextPackets(40, 1200).empty()) << "not again within 150 ms";
  // At 1300, 150 ms after the last probe, each unacked frame is probed again.
  EXPECT_EQ(tx.NextPackets(40, 1300).size(), 2u);
}

TEST(FrameWindowSender, AcksRemoveOnlyTheFrameTheyName) {
  TFrameWindowSender tx;
  tx.SetLegacy(false);
  tx.SetMaxInFlight(4);
  for (int i = 0; i < 3; ++i) tx.Start(Blob(10), 100);
  std::uint64_t ms = 77;
  // A truncated ack is refused and still resets ms from 77 to 0.
  EXPECT_FALSE(tx.HandleAck(TBytes{130, 2, 0, 0}, 150, ms)) << "4 bytes";
  EXPECT_EQ(ms, 0u);
  EXPECT_FALSE(tx.HandleAck(BuildFrameAck(9), 150, ms)) << "unknown frame";
  // The middle frame can be acked alone: 150 - 100 gives 50 ms.
  EXPECT_TRUE(tx.HandleAck(BuildFrameAck(2), 150, ms));
  EXPECT_EQ(ms, 50u);
  EXPECT_FALSE(tx.HandleAck(BuildFrameAck(2), 160, ms)) << "already acknowledged";
  EXPECT_EQ(tx.Count(), 2);
  // Frames 1 and 3 remain, both started at 100.
  EXPECT_EQ(tx.OldestStarted(), 100u);
}

TEST(FrameWindowSender, NackReplacesTheQueueWithTheListedChunks) {
  TFrameWindowSender tx;
  tx.Start(Blob(5 * 1200), 0);  // 5 chunks
  // Legacy mode by default, with all five chunks sent at time 0.
  tx.NextPackets(40, 0);
  TBytes bad = BuildFrameNack(1, {1, 2});
  bad.pop_back();
  // The ignored nacks are a nack cut one byte short, one for a frame never started, and a short
  // packet of another kind.
  for (const TBytes& ignored : {bad, BuildFrameNack(7, {0}), TBytes{131, 1, 0, 0, 0, 0}})
    tx.HandleNack(ignored);
  // Time 10 is too soon for a tail probe, so an empty result shows that the ignored nacks queued
  // nothing.
  EXPECT_TRUE(tx.NextPackets(40, 10).empty()) << "ignored nacks queue nothing";

  tx.HandleNack(BuildFrameNack(1, {3, 9, 0, 3}));
  const auto p = tx.NextPackets(40, 20);
  // Index 9 is past the count of 5 and the second 3 repeats, so 3 and then 0 go out in the listed
  // order.
  ASSERT_EQ(p.size(), 2u) << "indexes past the count and repeats are left out";
  EXPECT_EQ(IndexOf(p[0]), 3);
  EXPECT_EQ(IndexOf(p[1]), 0);
}
