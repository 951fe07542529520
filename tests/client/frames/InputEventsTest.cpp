/*
 * Checks the 13-byte wire form of an input event, and that the receiver applies events once and in
 * sequence order. It also checks that the receiver acks with the highest sequence applied, and
 * drops malformed packets without an ack. Lastly it checks that the sender repeats its oldest 90
 * unacked events until cumulative acks drop them. An input packet is a kind byte, a count byte and
 * that many 13-byte events.
 */
#include <gtest/gtest.h>

#include "client/frames/FramePackets.h"
#include "client/frames/InputEvents.h"

using namespace kelvo;

namespace {
// Builds events first..last with kind 5 and Data equal to the sequence number.
TBytes InputPacket(std::uint32_t first, std::uint32_t last) {
  TBytes p{pkInput, static_cast<std::uint8_t>(last - first + 1)};
  for (std::uint32_t s = first; s <= last; ++s) {
    std::uint8_t e[13];
    TInputEvent{s, 5, 0, 0, static_cast<std::int32_t>(s)}.Write(e);
    p.insert(p.end(), e, e + 13);
  }
  return p;
}
// An ack is the kind byte followed by the sequence number as a little-endian u32.
TBytes Ack(std::uint32_t seq) {
  TBytes p{pkInputAck, 0, 0, 0, 0};
  PutU32LE(&p[1], seq);
  return p;
}
}  // namespace

TEST(InputEvents, WireFormIs13LittleEndianBytes) {
  const TInputEvent e{0x01020304, 2, -2, 300, -5};
  std::uint8_t w[13];
  e.Write(w);
  // The bytes run Seq 0x01020304 as 4,3,2,1, then kind 2, then X -2 as FE FF, then Y 300 = 0x012C
  // as 2C 01, then Data -5 as FB FF FF FF.
  EXPECT_EQ(TBytes(w, w + 13), (TBytes{4, 3, 2, 1, 2, 0xFE, 0xFF, 0x2C, 0x01, 0xFB, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(TInputEvent::Read(w), e);
}

TEST(InputEvents, ReceiverAppliesEachEventOnceInOrder) {
  const struct {
    const char* what;
    std::uint32_t appliedBefore;
    TBytes packet;
    std::vector<std::uint32_t> applied;
    std::uint32_t ack;
  } cases[] = {
      {"lost packet repaired by the next", 0, InputPacket(1, 4), {1, 2, 3, 4}, 4},
      {"ahead of a gap", 3, InputPacket(5, 6), {}, 3},
      {"repeat after everything was applied", 4, InputPacket(1, 4), {}, 4},
      {"overlapping repeat", 2, InputPacket(1, 4), {3, 4}, 4},
  };
  for (const auto& c : cases) {
    TInputReceiver rx;
    // Applies 1..appliedBefore first, with an empty callback, to set the receiver's position.
    if (c.appliedBefore > 0) rx.HandleInput(InputPacket(1, c.appliedBefore), {});
    std::vector<std::uint32_t> applied;
    const TBytes ack = rx.HandleInput(c.packet, [&](const TInputEvent& e) { applied.push_back(e.Seq); });
    EXPECT_EQ(applied, c.applied) << c.what;
    // The ack names the highest sequence applied so far, even when this packet applied nothing.
    EXPECT_EQ(ack, Ack(c.ack)) << c.what;
  }
}

TEST(InputEvents, MalformedPacketsAreIgnoredWithoutAnAck) {
  // The count byte says three events, but only two are present.
  TBytes cut = InputPacket(1, 3);
  cut.resize(2 + 2 * 13);
  TBytes zero{pkInput, 0};
  // 91 events are more than the 90 one packet may carry.
  TBytes tooMany = InputPacket(1, 91);
  TBytes wrongKind = InputPacket(1, 1);
  wrongKind[0] = pkInputAck;
  for (const TBytes& bad : {cut, zero, tooMany, wrongKind, TBytes{pkInput}}) {
    TInputReceiver rx;
    bool called = false;
    // An empty reply means no ack is sent.
    EXPECT_TRUE(rx.HandleInput(bad, [&](const TInputEvent&) { called = true; }).empty());
    EXPECT_FALSE(called);
    EXPECT_EQ(rx.Applied(), 0u);
  }
}

TEST(InputEvents, SenderRepeatsTheOldest90UntilAcked) {
  TInputSender tx;
  EXPECT_TRUE(tx.Packet().empty());
  for (int i = 0; i < 95; ++i) tx.Add(1, static_cast<std::int16_t>(i), 0, 0);
  TBytes p = tx.Packet();
  // Only the first 90 of the 95 events go out: 2 + 90*13 = 1172 bytes.
  ASSERT_EQ(p.size(), 1172u);
  EXPECT_EQ(p[1], 90);
  EXPECT_EQ(TInputEvent::Read(&p[2]).Seq, 1u);
  EXPECT_EQ(TInputEvent::Read(&p[2 + 89 * 13]).Seq, 90u);

  // Ack 96 names a sequence never issued, since only 1..95 exist.
  for (const TBytes& ignored : {TBytes{pkInputAck, 50, 0, 0}, Ack(96), TBytes{pkInput, 50, 0, 0, 0}}) tx.HandleAck(ignored);
  EXPECT_EQ(tx.Pending(), 95u) << "short, never-issued and wrong-kind acks change nothing";
  tx.HandleAck(Ack(4));
  tx.HandleAck(Ack(88));
  // After ack 88, the lower ack 7 changes nothing, leaving 95 - 88 = 7 pending.
  tx.HandleAck(Ack(7));
  EXPECT_EQ(tx.Pending(), 7u);
  p = tx.Packet();
  ASSERT_EQ(p[1], 7);
  EXPECT_EQ(TInputEvent::Read(&p[2]).Seq, 89u);
}
