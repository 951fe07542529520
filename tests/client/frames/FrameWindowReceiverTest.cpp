/*
 * TFrameWindowReceiver keeps several windowed frames in flight and delivers completed frames
 * strictly in id order, starting from Next(). A chunk's base id gives up any incomplete frame
 * below it. HandleChunk returns every frame it makes deliverable, oldest first. PendingNacks
 * returns one nack for each incomplete frame that has been quiet long enough. Held bytes stay
 * within Capacity().
 */
#include <gtest/gtest.h>

#include "client/frames/FrameWindowReceiver.h"
#include "tests/client/frames/ChunkFixture.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {
// Feeds all chunks at the same time and collects the delivered frames in order, discarding the
// replies.
std::vector<TBytes> Feed(TFrameWindowReceiver& rx, const std::vector<TBytes>& chunks, std::uint64_t now = 1) {
  std::vector<TBytes> out;
  TBytes reply;
  for (const TBytes& c : chunks)
    for (TBytes& b : rx.HandleChunk(c, now, reply)) out.push_back(std::move(b));
  return out;
}
}  // namespace

// Frames 5 and 6 are complete but held back while frame 4 lacks its second chunk. That chunk draws
// an ack for 4 and releases 4, 5 and 6 together. Next then moves to 7 and nothing remains held.
TEST(FrameWindowReceiver, DeliversInFrameOrderOnceTheGapIsFilled) {
  TFrameWindowReceiver rx;
  const auto f4 = ChunksOf(true, 4, FrameBlob(2000, 4), 4);
  TBytes reply;
  EXPECT_TRUE(rx.HandleChunk(f4[0], 1, reply).empty());
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(Feed(rx, ChunksOf(true, 5, FrameBlob(10, 5), 4)).empty());
  EXPECT_TRUE(Feed(rx, ChunksOf(true, 6, FrameBlob(3000, 6), 4)).empty());
  const auto done = rx.HandleChunk(f4[1], 2, reply);
  EXPECT_EQ(reply, BuildFrameAck(4));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], FrameBlob(2000, 4));
  EXPECT_EQ(done[1], FrameBlob(10, 5));
  EXPECT_EQ(done[2], FrameBlob(3000, 6));
  EXPECT_EQ(rx.Next(), 7u);
  EXPECT_EQ(rx.HeldBytes(), 0u);

  EXPECT_TRUE(rx.HandleChunk(f4[0], 3, reply).empty());
  EXPECT_EQ(reply, BuildFrameAck(4)) << "a chunk of a delivered frame is acked again";
}

// Frame 8's chunks carry base 8, so the unfinished frames 6 and 7 are dropped. Frame 8 is
// delivered alone, and later chunks of 6 and 7 are ignored.
TEST(FrameWindowReceiver, ABaseIDPastIncompleteFramesGivesThemUp) {
  TFrameWindowReceiver rx;
  const auto f6 = ChunksOf(true, 6, FrameBlob(2400, 6), 6);
  const auto f7 = ChunksOf(true, 7, FrameBlob(2400, 7), 6);
  Feed(rx, {f6[0], f7[0]});
  const auto f8 = ChunksOf(true, 8, FrameBlob(50, 8), 8);
  const auto done = Feed(rx, f8);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], FrameBlob(50, 8));
  EXPECT_TRUE(Feed(rx, {f6[1], f7[1]}).empty()) << "given-up frames are never delivered";
}

TEST(FrameWindowReceiver, IgnoresMalformedAndOutOfWindowChunks) {
  const std::uint8_t one[] = {1};
  const struct {
    const char* what;
    TBytes chunk;
  } cases[] = {
      {"12 bytes", TBytes(12, 139)},
      {"count 0", RawChunk(true, 2, 0, 0, one, 2)},
      {"index past its count", RawChunk(true, 2, 3, 3, one, 2)},
      {"frame below its base", RawChunk(true, 2, 0, 1, one, 3)},
      {"base ID 0", RawChunk(true, 2, 0, 1, one, 0)},
      {"65 frames ahead", RawChunk(true, 2 + 65, 0, 1, one, 2)},
      {"count above the largest frame", RawChunk(true, 3, 0, 11, one, 2)},
      {"count differs from the frame's", RawChunk(true, 2, 1, 5, one, 2)},
  };
  // Each refused chunk comes after half of frame 2. It must yield no frame and no reply, leave
  // Next at 2 and still let frame 2 complete. "65 frames ahead" means frame 67 while Next is 2.
  for (const auto& c : cases) {
    TFrameWindowReceiver rx(10 * 1200);
    const auto f2 = ChunksOf(true, 2, FrameBlob(2400, 2), 2);
    Feed(rx, {f2[0]});
    TBytes reply;
    EXPECT_TRUE(rx.HandleChunk(c.chunk, 2, reply).empty()) << c.what;
    EXPECT_TRUE(reply.empty()) << c.what;
    EXPECT_EQ(rx.Next(), 2u) << c.what;
    const auto done = Feed(rx, {f2[1]});
    ASSERT_EQ(done.size(), 1u) << c.what;
    EXPECT_EQ(done[0], FrameBlob(2400, 2)) << c.what;
  }
  TFrameWindowReceiver rx;
  Feed(rx, ChunksOf(true, 1, FrameBlob(5, 1), 1));
  // Frame 65 is held rather than refused but not delivered, since frames 2 to 64 are missing. Its
  // single 5-byte chunk counts as 1200 held bytes.
  EXPECT_EQ(Feed(rx, ChunksOf(true, 65, FrameBlob(5, 65), 1)).size(), 0u) << "64 ahead is inside the window";
  EXPECT_EQ(rx.HeldBytes(), 1200u);
}

// What one receiver holds is capped by frames in flight × the largest frame, and room for
// the next frame to deliver is always kept, so the cap can never stall delivery.
TEST(FrameWindowReceiver, HoldsNoMoreThanItsCapAndStillDelivers) {
  // Capacity is 10 × 1200 × 2 = 24000. A frame counts as its chunk count × 1200 bytes as soon as
  // its first chunk is held.
  TFrameWindowReceiver rx(10 * 1200, 2);  // frames of up to 10 chunks, 2 in flight
  EXPECT_EQ(rx.Capacity(), 24000u);
  const TBytes big2 = FrameBlob(10 * 1200, 2), big3 = FrameBlob(10 * 1200, 3);
  const auto f2 = ChunksOf(true, 2, big2, 1), f3 = ChunksOf(true, 3, big3, 1);
  TBytes reply;
  rx.HandleChunk(f2[0], 1, reply);
  EXPECT_EQ(rx.HeldBytes(), 12000u);
  // Frame 3 would take the held bytes to 24000 with nothing left for frame 1, which is next to
  // deliver, so its chunk is dropped.
  rx.HandleChunk(f3[0], 1, reply);
  EXPECT_EQ(rx.HeldBytes(), 12000u) << "frame 3 would leave no room for frame 1";
  EXPECT_TRUE(reply.empty());
  const auto f1 = ChunksOf(true, 1, FrameBlob(10 * 1200, 1), 1);
  rx.HandleChunk(f1[0], 1, reply);
  EXPECT_EQ(rx.HeldBytes(), 24000u) << "the next frame to deliver always fits";
  EXPECT_LE(rx.HeldBytes(), rx.Capacity());
  EXPECT_EQ(Feed(rx, f1).size(), 1u);
  EXPECT_EQ(Feed(rx, f2).size(), 1u);
  // Once frames 1 and 2 are delivered and their room is freed, all of frame 3 is accepted again.
  const auto done = Feed(rx, f3);
  ASSERT_EQ(done.size(), 1u) << "dropped chunks are taken once room is free";
  EXPECT_EQ(done[0], big3);
}

// Frame 2's last chunk at 110 draws an immediate nack. At 125, frame 1 has been quiet for 25 ms
// and is nacked for 0 and 2, while frame 2's nack is only 15 ms old. At 130 frame 2 is due and
// frame 1 is not. At 140 neither frame is due; at 150 both are.
TEST(FrameWindowReceiver, PendingNacksForEveryQuietIncompleteFrame) {
  TFrameWindowReceiver rx;
  const auto f1 = ChunksOf(true, 1, FrameBlob(3600, 1), 1);
  const auto f2 = ChunksOf(true, 2, FrameBlob(3600, 2), 1);
  TBytes reply;
  rx.HandleChunk(f1[1], 100, reply);
  rx.HandleChunk(f2[2], 110, reply);  // last index: nack at once, stamps LastNack
  EXPECT_EQ(NackIndexes(reply), (std::vector<std::uint16_t>{0, 1}));
  auto nacks = rx.PendingNacks(125, 20);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(ParseFrameNack(nacks[0])->FrameID, 1u);
  EXPECT_EQ(NackIndexes(nacks[0]), (std::vector<std::uint16_t>{0, 2}));
  nacks = rx.PendingNacks(130, 20);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(ParseFrameNack(nacks[0])->FrameID, 2u);
  EXPECT_TRUE(rx.PendingNacks(140, 20).empty());
  EXPECT_EQ(rx.PendingNacks(150, 20).size(), 2u);
}
