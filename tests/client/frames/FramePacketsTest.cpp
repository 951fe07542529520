/*
 * Checks the wire formats the frame code builds and parses. A chunk must match the receiver's mode
 * and have consistent fields. An ack is kind 130 followed by a u32 LE frame id. A nack is kind
 * 131, a u32 id, a u16 count and that many u16 indexes, limited to 500.
 */
#include <gtest/gtest.h>

#include "client/frames/FramePackets.h"

using namespace kelvo;

namespace {
// Like RawChunk but with a bare size of 0xAB filler bytes. Any kind byte can be given, so
// mismatched kinds can be tested.
TBytes Chunk(std::uint8_t kind, std::uint32_t id, std::uint16_t index, std::uint16_t count, std::size_t data,
             std::uint32_t base = 0) {
  const bool windowed = kind == pkFrameChunkWindow;
  TBytes p(windowed ? 13 : 9, 0);
  p[0] = kind;
  PutU32LE(&p[1], id);
  PutU16LE(&p[5], index);
  PutU16LE(&p[7], count);
  if (windowed) PutU32LE(&p[9], base);
  p.resize(p.size() + data, 0xAB);
  return p;
}
}  // namespace

// Rules: the header is 9 bytes for legacy chunks and 13 for windowed ones, the kind matches the
// mode, the count is above zero, the index is below the count, the frame id is nonzero and the
// data is at most 1200 bytes. Empty data is allowed.
TEST(FramePackets, ChunkParserAcceptsOnlyConsistentChunks) {
  const struct {
    const char* what;
    TBytes packet;
    bool windowed;
    bool ok;
  } cases[] = {
      {"empty legacy chunk", Chunk(pkFrameChunk, 1, 0, 1, 0), false, true},
      {"full legacy chunk", Chunk(pkFrameChunk, 7, 1, 2, 1200), false, true},
      {"8 bytes", TBytes{pkFrameChunk, 1, 0, 0, 0, 0, 0, 1}, false, false},
      {"windowed kind in legacy mode", Chunk(pkFrameChunkWindow, 1, 0, 1, 0), false, false},
      {"count 0", Chunk(pkFrameChunk, 1, 0, 0, 0), false, false},
      {"index equal to count", Chunk(pkFrameChunk, 1, 2, 2, 10), false, false},
      {"frame ID 0", Chunk(pkFrameChunk, 0, 0, 1, 0), false, false},
      {"data over 1200 bytes", Chunk(pkFrameChunk, 1, 0, 1, 1201), false, false},
      {"empty windowed chunk", Chunk(pkFrameChunkWindow, 3, 0, 1, 0, 2), true, true},
      {"12-byte windowed chunk", TBytes(12, pkFrameChunkWindow), true, false},
      {"legacy kind in windowed mode", Chunk(pkFrameChunk, 1, 0, 1, 10), true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseChunk(c.packet, c.windowed).has_value(), c.ok) << c.what;

  const auto c = ParseChunk(Chunk(pkFrameChunkWindow, 0x01020304, 5, 9, 100, 0x0A0B0C0D), true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->FrameID, 0x01020304u);
  EXPECT_EQ(c->Index, 5);
  EXPECT_EQ(c->Count, 9);
  EXPECT_EQ(c->BaseID, 0x0A0B0C0Du);
  EXPECT_EQ(c->Data.size(), 100u);
}

TEST(FramePackets, AckAndNackParsersRejectShortAndInconsistentPackets) {
  // 0x11223344 goes out low byte first as 44 33 22 11 after the kind.
  EXPECT_EQ(BuildFrameAck(0x11223344), (TBytes{130, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(ParseFrameAck(BuildFrameAck(9)), 9u);
  EXPECT_FALSE(ParseFrameAck(TBytes{130, 1, 0, 0}));
  EXPECT_FALSE(ParseFrameAck(TBytes{131, 1, 0, 0, 0}));

  const TBytes nack = BuildFrameNack(5, {3, 1, 65535});
  // Traced: 131; id 5 as 05 00 00 00; count 3 as 03 00; then 3, 1 and 65535 as FF FF. The indexes
  // stay in the order given, unsorted.
  EXPECT_EQ(nack, (TBytes{131, 5, 0, 0, 0, 3, 0, 3, 0, 1, 0, 0xFF, 0xFF}));
  const auto parsed = ParseFrameNack(nack);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->FrameID, 5u);
  EXPECT_EQ(parsed->Indexes, (std::vector<std::uint16_t>{3, 1, 65535}));

  std::vector<std::uint16_t> many(600);
  // 600 indexes are cut to 500, so the packet is 7 + 2×500 bytes.
  EXPECT_EQ(BuildFrameNack(1, many).size(), 7u + 2 * 500) << "a nack is cut to 500 indexes";

  // BuildFrameNack would cut the list, so the count is rewritten to 501 and the packet grown by
  // one zero index to hold it.
  TBytes over = BuildFrameNack(1, std::vector<std::uint16_t>(500));
  PutU16LE(&over[5], 501);
  over.resize(7 + 2 * 501);
  const struct {
    const char* what;
    TBytes packet;
  } bad[] = {
      {"6 bytes", TBytes{131, 1, 0, 0, 0, 0}},
      {"count says 3, holds 2", TBytes{131, 1, 0, 0, 0, 3, 0, 1, 0, 2, 0}},
      {"more than 500 indexes", over},
      {"wrong kind", TBytes{130, 1, 0, 0, 0, 0, 0}},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseFrameNack(b.packet)) << b.what;
}
