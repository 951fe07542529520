/*
 * TFrameReceiver assembles one legacy frame at a time. HandleChunk takes a packet and the time in
 * ms and returns true when a frame is complete, with the frame in out. It sets reply to an ack, a
 * nack or nothing. A chunk of a newer frame id abandons the frame being assembled. PendingNack
 * sends a nack for the missing chunks only after the given quiet time has passed since the last
 * chunk and the last nack.
 */
#include <gtest/gtest.h>

#include "client/frames/FrameReceiver.h"
#include "tests/client/frames/ChunkFixture.h"

using namespace kelvo;
using namespace kelvo::test;

// 4805 bytes make five chunks. The last one arriving first draws a nack for 0 to 3. New middle
// chunks draw no reply. A repeated chunk 2 draws a nack listing only the still-missing 0. Chunk 0
// completes the frame and draws an ack. A late chunk of that frame is acked again and returns
// false with out emptied.
TEST(FrameReceiver, ReverseOrderCompletesAndTheFirstReplyAsksForTheRest) {
  TFrameReceiver rx;
  const TBytes blob = FrameBlob(4 * 1200 + 5, 1);
  const auto chunks = ChunksOf(false, 1, blob);
  TBytes out, reply;
  EXPECT_FALSE(rx.HandleChunk(chunks[4], 10, out, reply));
  EXPECT_EQ(NackIndexes(reply), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  for (int i = 3; i >= 1; --i) {
    EXPECT_FALSE(rx.HandleChunk(chunks[i], 11, out, reply));
    EXPECT_TRUE(reply.empty()) << "a new chunk that is not the last one gets no reply";
  }
  EXPECT_FALSE(rx.HandleChunk(chunks[2], 12, out, reply));
  EXPECT_EQ(NackIndexes(reply), (std::vector<std::uint16_t>{0})) << "a duplicate triggers a nack";
  ASSERT_TRUE(rx.HandleChunk(chunks[0], 13, out, reply));
  EXPECT_EQ(out, blob);
  EXPECT_EQ(reply, BuildFrameAck(1));
  EXPECT_FALSE(rx.HandleChunk(chunks[3], 14, out, reply));
  EXPECT_EQ(reply, BuildFrameAck(1)) << "a chunk of the completed frame is acked again";
  EXPECT_TRUE(out.empty());
}

// A frame of one empty chunk completes at once, returning true with out empty. Frame 3 displaces
// the half-built frame 2, and a later chunk of frame 2 is dropped with no reply.
TEST(FrameReceiver, EmptyFrameAndNewerFramesAbandonOlderOnes) {
  TFrameReceiver rx;
  TBytes out, reply;
  ASSERT_TRUE(rx.HandleChunk(ChunksOf(false, 1, {})[0], 1, out, reply));
  EXPECT_TRUE(out.empty());
  const auto two = ChunksOf(false, 2, FrameBlob(2400, 2));
  const auto three = ChunksOf(false, 3, FrameBlob(100, 3));
  rx.HandleChunk(two[0], 2, out, reply);
  ASSERT_TRUE(rx.HandleChunk(three[0], 3, out, reply));
  EXPECT_EQ(out, FrameBlob(100, 3));
  EXPECT_FALSE(rx.HandleChunk(two[1], 4, out, reply)) << "an abandoned frame is never delivered";
  EXPECT_TRUE(reply.empty());
}

// One malformed chunk, whatever its frame ID, must not replace the frame being assembled.
TEST(FrameReceiver, MalformedChunksNeverDisplaceTheFrameBeingAssembled) {
  // Each bad chunk arrives between chunks of frame 5. It must return false with no reply and leave
  // frame 5 to complete. Frame 5 has three chunks, so a count of 4 does not match.
  const TBytes blob = FrameBlob(3 * 1200, 9);
  const std::uint8_t one[] = {1};
  const struct {
    const char* what;
    TBytes chunk;
  } cases[] = {
      {"count 0", RawChunk(false, 99, 0, 0, one)},
      {"index past its count", RawChunk(false, 99, 5, 2, one)},
      {"count above the largest frame", RawChunk(false, 99, 0, 11, one)},
      {"over-long data", RawChunk(false, 99, 0, 1, TBytes(1201))},
      {"frame ID 0", RawChunk(false, 0, 0, 1, one)},
      {"truncated header", TBytes{129, 99, 0, 0, 0, 0, 0, 1}},
      {"count differs from the frame's", RawChunk(false, 5, 0, 4, one)},
  };
  for (const auto& c : cases) {
    // Limits frames to 10 chunks, which makes a count of 11 invalid.
    TFrameReceiver rx(10 * 1200);
    const auto chunks = ChunksOf(false, 5, blob);
    TBytes out, reply;
    rx.HandleChunk(chunks[0], 1, out, reply);
    EXPECT_FALSE(rx.HandleChunk(c.chunk, 2, out, reply)) << c.what;
    EXPECT_TRUE(reply.empty()) << c.what;
    rx.HandleChunk(chunks[1], 3, out, reply);
    EXPECT_TRUE(rx.HandleChunk(chunks[2], 4, out, reply)) << c.what;
    EXPECT_EQ(out, blob) << c.what;
  }
}

// Chunk 699 arriving first draws a nack for the first 500 missing chunks, 7 + 1000 bytes. Once
// those arrive, PendingNack lists the remaining 500 to 698, which is 199 indexes, because 699 is
// already held.
TEST(FrameReceiver, NacksListAtMost500AndLaterNacksAskForTheRest) {
  TFrameReceiver rx;
  const TBytes blob = FrameBlob(700 * 1200, 4);  // 700 chunks
  const auto chunks = ChunksOf(false, 1, blob);
  TBytes out, reply;
  rx.HandleChunk(chunks[699], 0, out, reply);
  auto listed = NackIndexes(reply);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front(), 0);
  EXPECT_EQ(listed.back(), 499);
  EXPECT_EQ(reply.size(), 7u + 1000);
  for (std::uint16_t i : listed) rx.HandleChunk(chunks[i], 1, out, reply);
  // Time 100 is well past the last chunk at time 1, beyond the 20 ms quiet time.
  ASSERT_TRUE(rx.PendingNack(100, 20, reply));
  listed = NackIndexes(reply);
  ASSERT_EQ(listed.size(), 199u);
  EXPECT_EQ(listed.front(), 500);
  for (std::uint16_t i : listed) rx.HandleChunk(chunks[i], 101, out, reply);
  EXPECT_EQ(out, blob);
}

// After a chunk at 1000, no nack goes out at 1010 and one goes out at 1020 for chunks 1 and 2. At
// 1030 the nack from 1020 is too recent. A quiet time of 0 skips the wait. A completed frame needs
// no nack.
TEST(FrameReceiver, PendingNackWaitsForQuietAndNeedsAPartialFrame) {
  TFrameReceiver rx;
  TBytes out, reply;
  EXPECT_FALSE(rx.PendingNack(1000, 0, reply)) << "nothing being assembled";
  const auto chunks = ChunksOf(false, 1, FrameBlob(3 * 1200, 5));
  rx.HandleChunk(chunks[0], 1000, out, reply);
  EXPECT_FALSE(rx.PendingNack(1010, 20, reply)) << "a chunk came 10 ms ago";
  ASSERT_TRUE(rx.PendingNack(1020, 20, reply));
  EXPECT_EQ(NackIndexes(reply), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_FALSE(rx.PendingNack(1030, 20, reply)) << "a nack went out 10 ms ago";
  EXPECT_TRUE(rx.PendingNack(1030, 0, reply)) << "quiet time 0 asks at once";
  rx.HandleChunk(chunks[1], 1040, out, reply);
  rx.HandleChunk(chunks[2], 1041, out, reply);
  EXPECT_FALSE(rx.PendingNack(2000, 20, reply)) << "the frame is complete";
}
