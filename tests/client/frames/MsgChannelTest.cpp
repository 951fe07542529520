/*
 * Checks the message channel. Posts are cut into pieces of at most 1150 bytes, each marked More
 * but the last. Delivery is in order and once only, with cumulative acks sent once per batch.
 * Malformed packets are dropped, and early arrivals are held only up to a bound. Sending uses a
 * window of 64 with repeats after 300 ms, and the backlog and datagram sizes are bounded. A
 * message packet is a kind byte, a little-endian u32 sequence, the message kind, the More flag and
 * the payload, so its header is 7 bytes.
 */
#include <gtest/gtest.h>

#include "client/frames/FramePackets.h"
#include "client/frames/MsgChannel.h"

using namespace kelvo;

namespace {
TBytes Msg(std::uint32_t seq, std::uint8_t kind = 1, TBytes payload = {}, bool more = false) {
  TBytes p{pkChannelMsg, 0, 0, 0, 0, kind, static_cast<std::uint8_t>(more ? 1 : 0)};
  PutU32LE(&p[1], seq);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
TBytes Ack(std::uint32_t seq) {
  TBytes p{pkChannelAck, 0, 0, 0, 0};
  PutU32LE(&p[1], seq);
  return p;
}
// Collects sequence numbers from message packets only, skipping acks.
std::vector<std::uint32_t> Seqs(const std::vector<TBytes>& packets) {
  std::vector<std::uint32_t> out;
  for (const TBytes& p : packets)
    if (p[0] == pkChannelMsg) out.push_back(GetU32LE(&p[1]));
  return out;
}
}  // namespace

TEST(MsgChannel, PostBytesCutsPayloadsIntoFlaggedPieces) {
  const struct {
    std::size_t bytes;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, {0}}, {1150, {1150}}, {1151, {1150, 1}}, {3000, {1150, 1150, 700}}};
  for (const auto& c : cases) {
    TMsgChannel tx, rx;
    TBytes data(c.bytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    tx.PostBytes(4, data);
    ASSERT_EQ(tx.Backlog(), c.pieces.size());
    std::vector<TChannelMsg> got;
    for (const TBytes& p : tx.Poll(0))
      for (TChannelMsg& m : rx.HandleMsg(p)) got.push_back(std::move(m));
    ASSERT_EQ(got.size(), c.pieces.size()) << c.bytes;
    TBytes joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Kind, 4);
      EXPECT_EQ(got[i].Data.size(), c.pieces[i]);
      // More is set on every piece but the last.
      EXPECT_EQ(got[i].More, i + 1 < got.size());
      joined.insert(joined.end(), got[i].Data.begin(), got[i].Data.end());
    }
    EXPECT_EQ(joined, data);
  }
  TMsgChannel tx;
  tx.PostText(1, "");
  const auto p = tx.Poll(0);
  ASSERT_EQ(p.size(), 1u);
  // PostText sends its text as the payload, with no terminator, so an empty text gives a bare
  // header.
  EXPECT_EQ(p[0], Msg(1, 1));
  tx.PostText(2, "h\xC3\xA9");
  EXPECT_EQ(tx.Poll(0)[0], Msg(2, 2, {'h', 0xC3, 0xA9}));
}

TEST(MsgChannel, DeliversInOrderOnceAndAcksEveryArrival) {
  TMsgChannel rx;
  auto got = rx.HandleMsg(Msg(1, 1, {'a'}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, TBytes{'a'});
  // Sequence 3 arrives before 2, so it is held.
  EXPECT_TRUE(rx.HandleMsg(Msg(3, 3)).empty());
  got = rx.HandleMsg(Msg(2, 2, {}, true));
  // Sequence 2 releases itself and the held 3.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, 2);
  EXPECT_TRUE(got[0].More);
  EXPECT_EQ(got[1].Kind, 3);
  // The ack names the highest sequence delivered so far.
  EXPECT_EQ(rx.Poll(0), std::vector<TBytes>{Ack(3)});
  EXPECT_TRUE(rx.Poll(1).empty()) << "one ack per batch of arrivals";
  EXPECT_TRUE(rx.HandleMsg(Msg(1, 1, {'a'})).empty()) << "a duplicate is not delivered again";
  EXPECT_EQ(rx.Poll(2), std::vector<TBytes>{Ack(3)}) << "but it is acknowledged";
}

TEST(MsgChannel, IgnoresMalformedMessagesAndHoldsABoundedEarlyQueue) {
  TMsgChannel rx;
  // The first packet is 6 bytes, shorter than the 7-byte header. The last is 4071 bytes, one over
  // the largest message packet of 4070 bytes.
  for (const TBytes& bad : {TBytes{136, 1, 0, 0, 0, 1}, TBytes{137, 1, 0, 0, 0, 1, 0}, TBytes(4071, 136)}) {
    EXPECT_TRUE(rx.HandleMsg(bad).empty());
    EXPECT_TRUE(rx.Poll(0).empty()) << "no ack for a malformed packet";
  }
  // Sequence 258 is 257 ahead of the expected 1, beyond the 256 early messages the channel will
  // hold.
  EXPECT_TRUE(rx.HandleMsg(Msg(1 + 257)).empty()) << "too far ahead to hold";
  for (std::uint32_t s = 2; s <= 257; ++s) rx.HandleMsg(Msg(s, 1, {static_cast<std::uint8_t>(s)}));
  const auto got = rx.HandleMsg(Msg(1));
  ASSERT_EQ(got.size(), 257u) << "256 early messages were held and are delivered after the gap";
  EXPECT_EQ(rx.Delivered(), 257u);
  // Sequence 257 stored its payload as one byte, so it arrives as 257 & 0xFF.
  EXPECT_EQ(got.back().Data, TBytes{257 & 0xFF});
}

TEST(MsgChannel, SendsAWindowOf64AndRepeatsEvery300MsUntilAcked) {
  TMsgChannel tx;
  for (int i = 0; i < 100; ++i) tx.Post(1, TBytes{static_cast<std::uint8_t>(i)}, false);
  // 100 posts are queued, but only the window of 1..64 goes out.
  auto first = Seqs(tx.Poll(1000));
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front(), 1u);
  EXPECT_EQ(first.back(), 64u);
  // At 1299 it is 299 ms after the first send, not yet time to repeat.
  EXPECT_TRUE(tx.Poll(1299).empty());
  tx.HandleAck(Ack(5));
  EXPECT_EQ(tx.Backlog(), 95u);
  // Ack 5 frees 1..5 and slides the window, so 65..69 go out at once.
  EXPECT_EQ(Seqs(tx.Poll(1299)), (std::vector<std::uint32_t>{65, 66, 67, 68, 69}));
  const auto repeats = Seqs(tx.Poll(1300));
  // At 1300, sequences 6..64, 59 in all, are due again. Sequences 65..69 were sent only 1 ms ago.
  ASSERT_EQ(repeats.size(), 59u);
  EXPECT_EQ(repeats.front(), 6u);

  for (const TBytes& ignored : {TBytes{137, 50, 0, 0}, Ack(101), TBytes{136, 50, 0, 0, 0}}) tx.HandleAck(ignored);
  EXPECT_EQ(tx.Backlog(), 95u) << "short, never-issued and wrong-kind acks change nothing";
  // Acks are cumulative, so ack 100 clears all 95.
  tx.HandleAck(Ack(100));
  EXPECT_EQ(tx.Backlog(), 0u);
}

// The outgoing queue is bounded: a post that does not fit is refused as a whole and the
// caller learns of it, so nothing is lost silently.
TEST(MsgChannel, RefusesPostsBeyondItsBacklogBound) {
  // The channel holds at most 5 pieces.
  TMsgChannel tx(5);
  tx.PostBytes(1, TBytes(2 * 1150));
  EXPECT_EQ(tx.Room(), 3u);
  // This payload needs 4 pieces and only 3 are free, so all of it is refused.
  EXPECT_THROW(tx.PostBytes(1, TBytes(3 * 1150 + 1)), EKelvoFrames);
  EXPECT_EQ(tx.Backlog(), 2u) << "a refused payload queues none of its pieces";
  tx.PostBytes(1, TBytes(3 * 1150));
  // Even an empty post needs one piece.
  EXPECT_THROW(tx.Post(1, {}, false), EKelvoFrames);
  EXPECT_THROW(tx.PostText(1, ""), EKelvoFrames);
  EXPECT_EQ(tx.Backlog(), 5u);

  TMsgChannel big;
  // A 4063-byte payload plus the 7-byte header is 4070 bytes, the largest message packet. 4064
  // bytes would go past it.
  EXPECT_THROW(big.Post(1, TBytes(4064), false), EKelvoFrames) << "does not fit one datagram";
  big.Post(1, TBytes(4063), false);
  const auto p = big.Poll(0);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].size(), 4070u);
  EXPECT_EQ(TMsgChannel().HandleMsg(p[0]).size(), 1u) << "the largest message is accepted";
}
