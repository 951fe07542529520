// Handshake datagrams, the relayed envelope, size limits and the TCP frame reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Hex.h"
#include "protocol/RelayWire.h"

using namespace kelvo;

namespace {

// Every byte equals v, so each field's position in a built datagram shows by its fill value.
TBytes Filled(std::size_t n, std::uint8_t v) { return TBytes(n, v); }

// Takes the buffer by value, so each bad case changes its own copy and the good datagram stays
// intact.
TBytes WithByte(TBytes data, std::size_t at, std::uint8_t v) {
  data[at] = v;
  return data;
}

// Cuts a copy, or extends it with zeros, for the one-byte-short and one-byte-long cases.
TBytes Resized(TBytes data, std::size_t n) {
  data.resize(n, 0);
  return data;
}

// Takes every complete frame now buffered; last keeps the status that ended the loop, which is
// fsNeedMore once no whole frame is left.
std::vector<TBytes> Drain(TFrameReader& r, TFrameStatus& last) {
  std::vector<TBytes> frames;
  TBytes f;
  while ((last = r.Next(f)) == TFrameStatus::fsFrame) frames.push_back(f);
  return frames;
}

}  // namespace

TEST(HandshakeRequest, BuildsAndParsesTheExactLayout) {
  const THandshakeRequest req{Filled(64, 0xA1), Filled(16, 0xB2)};
  const TBytes dg = BuildHandshakeRequest(req);
  // Kind byte, version byte, 64-byte key and 16-byte random: 1 + 1 + 64 + 16 = 82 bytes, so the
  // key covers bytes 2 to 65 and the random 66 to 81, as the next checks show.
  ASSERT_EQ(dg.size(), KHandshakeRequestSize);
  EXPECT_EQ(BytesToHex(TByteView(dg).first(3)), "1001A1");
  EXPECT_EQ(dg[65], 0xA1);
  EXPECT_EQ(dg[66], 0xB2);
  EXPECT_EQ(dg[81], 0xB2);
  const auto parsed = ParseHandshakeRequest(dg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ClientEcdhPublic, req.ClientEcdhPublic);
  EXPECT_EQ(parsed->ClientRandom, req.ClientRandom);

  // Exact size, version and kind are all checked: one byte short or long, a version byte of 2 or 0
  // instead of 1, or the reply's kind in byte 0 is rejected.
  for (const auto& [name, bad] : std::vector<std::pair<const char*, TBytes>>{
           {"81 bytes", Resized(dg, 81)},
           {"83 bytes", Resized(dg, 83)},
           {"empty", {}},
           {"version 2", WithByte(dg, 1, 0x02)},
           {"version 0", WithByte(dg, 1, 0x00)},
           {"reply kind", WithByte(dg, 0, KDgHandshakeReply)}})
    EXPECT_FALSE(ParseHandshakeRequest(bad)) << name;
  // Building checks the field sizes as well and throws rather than writing a datagram of the wrong
  // layout.
  EXPECT_THROW(BuildHandshakeRequest({Filled(63, 1), Filled(16, 2)}), std::invalid_argument);
  EXPECT_THROW(BuildHandshakeRequest({Filled(64, 1), Filled(15, 2)}), std::invalid_argument);
}

TEST(HandshakeReply, BuildsAndParsesTheExactLayout) {
  const THandshakeReply reply{Filled(64, 0x11), Filled(64, 0x22), Filled(64, 0x33)};
  const TBytes dg = BuildHandshakeReply(reply);
  // Kind, version, then three 64-byte fields: ephemeral key at 2, signing key at 66, signature at
  // 130, 194 bytes in all.
  ASSERT_EQ(dg.size(), KHandshakeReplySize);
  EXPECT_EQ(BytesToHex(TByteView(dg).first(3)), "110111");
  EXPECT_EQ(dg[66], 0x22);
  EXPECT_EQ(dg[130], 0x33);
  const auto parsed = ParseHandshakeReply(dg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->RelayEcdhPublic, reply.RelayEcdhPublic);
  EXPECT_EQ(parsed->RelaySigningPublic, reply.RelaySigningPublic);
  EXPECT_EQ(parsed->Signature, reply.Signature);

  for (const auto& [name, bad] : std::vector<std::pair<const char*, TBytes>>{
           {"193 bytes", Resized(dg, 193)},
           {"195 bytes", Resized(dg, 195)},
           {"version 2", WithByte(dg, 1, 0x02)},
           {"request kind", WithByte(dg, 0, KDgHandshakeRequest)}})
    EXPECT_FALSE(ParseHandshakeReply(bad)) << name;
  EXPECT_THROW(BuildHandshakeReply({Filled(64, 1), Filled(64, 1), Filled(63, 1)}), std::invalid_argument);
}

TEST(RelayedDatagram, EnvelopeAndSizeLimits) {
  const TBytes peer = {KDgPeer, 1, 2, 3};
  EXPECT_EQ(WrapRelayed(peer), (TBytes{KDgRelayed, KDgPeer, 1, 2, 3}));
  // Only the relayed envelope may carry up to 4096 bytes; every other kind listed is held to 1024.
  EXPECT_EQ(MaxRelayDatagram(KDgRelayed), 4096u);
  for (std::uint8_t kind : {KDgHandshakeRequest, KDgHandshakeReply, KDgSealedCommand, KDgNewSession, KDgPeer})
    EXPECT_EQ(MaxRelayDatagram(kind), 1024u) << int(kind);
}

TEST(FrameReader, CoalescedAndSplitFrames) {
  const TBytes a = {KDgSealedCommand, 1, 2}, b = Filled(300, KDgRelayed);
  const TBytes stream = ConcatBytes({FrameDatagram(a), FrameDatagram(b), FrameDatagram(a)});
  // Each frame is a two-byte big-endian length before the datagram: 0003, then a's three bytes.
  EXPECT_EQ(BytesToHex(TByteView(stream).first(5)), "0003120102");

  // Every way of cutting the stream into two segments, and one byte at a time.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A fresh reader for each cut; cut 0 and cut stream.size() feed an empty segment on one side,
    // which must not change the result.
    TFrameReader r(KMaxRelayTcpFrame);
    TFrameStatus last;
    r.Feed(TByteView(stream).first(cut));
    auto frames = Drain(r, last);
    EXPECT_EQ(last, TFrameStatus::fsNeedMore);
    r.Feed(TByteView(stream).subspan(cut));
    for (auto& f : Drain(r, last)) frames.push_back(f);
    EXPECT_EQ(last, TFrameStatus::fsNeedMore);
    // Nothing is lost or repeated across the split, and no leftover bytes stay in the reader.
    ASSERT_EQ(frames, (std::vector<TBytes>{a, b, a})) << "cut at " << cut;
    EXPECT_EQ(r.Buffered(), 0u);
  }
  // Feeding one byte at a time passes through every partial length and partial body state.
  TFrameReader r(KMaxRelayTcpFrame);
  std::vector<TBytes> frames;
  for (std::uint8_t byte : stream) {
    r.Feed(TByteView(&byte, 1));
    TFrameStatus last;
    for (auto& f : Drain(r, last)) frames.push_back(f);
  }
  EXPECT_EQ(frames, (std::vector<TBytes>{a, b, a}));
}

TEST(FrameReader, LengthRulesOfBothEnds) {
  const struct {
    const char* Name;
    std::size_t Max;
    std::uint16_t Length;
    TFrameStatus Expected;
  } cases[] = {
      {"relay, length 0", KMaxRelayTcpFrame, 0, TFrameStatus::fsBadLength},
      {"relay, length 1", KMaxRelayTcpFrame, 1, TFrameStatus::fsFrame},
      {"relay, length 4096", KMaxRelayTcpFrame, 4096, TFrameStatus::fsFrame},
      {"relay, length 4097", KMaxRelayTcpFrame, 4097, TFrameStatus::fsBadLength},
      {"relay, length 65535", KMaxRelayTcpFrame, 65535, TFrameStatus::fsBadLength},
      {"client, length 0", KMaxClientTcpFrame, 0, TFrameStatus::fsBadLength},
      {"client, length 4097", KMaxClientTcpFrame, 4097, TFrameStatus::fsFrame},
      {"client, length 65535", KMaxClientTcpFrame, 65535, TFrameStatus::fsFrame},
  };
  // Max sets the accepted range: the relay reader allows 1 to 4096, the client reader up to 65535,
  // and length 0 is refused by both.
  for (const auto& c : cases) {
    TFrameReader r(c.Max);
    TBytes head(2);
    PutU16BE(head.data(), c.Length);
    r.Feed(head);
    TBytes frame;
    // A bad length is known from the two length bytes alone.
    if (c.Expected == TFrameStatus::fsBadLength) {
      EXPECT_EQ(r.Next(frame), TFrameStatus::fsBadLength) << c.Name;
      EXPECT_EQ(r.Next(frame), TFrameStatus::fsBadLength) << c.Name << " (stays bad)";
      continue;
    }
    // A good length alone is not yet a frame; the body is still awaited.
    EXPECT_EQ(r.Next(frame), TFrameStatus::fsNeedMore) << c.Name;
    r.Feed(Filled(c.Length, 0x14));
    ASSERT_EQ(r.Next(frame), TFrameStatus::fsFrame) << c.Name;
    EXPECT_EQ(frame.size(), c.Length) << c.Name;
  }
  // FrameDatagram refuses what its two-byte length cannot express, an empty datagram or more than
  // 65535 bytes; 65535 bytes frame to 65537.
  EXPECT_THROW(FrameDatagram({}), std::length_error);
  EXPECT_THROW(FrameDatagram(Filled(65536, 1)), std::length_error);
  EXPECT_EQ(FrameDatagram(Filled(65535, 1)).size(), 65537u);
}

TEST(FrameReader, PeekShowsUnparsedBytes) {
  TFrameReader r(KMaxRelayTcpFrame);
  // Bytes that are not frames at all stay visible through Peek, so a caller can look at the start
  // of a stream.
  r.Feed(Utf8Bytes("GET /kelvo/update.txt HTTP/1.1\r\n"));
  EXPECT_EQ(BytesToString(r.Peek().first(4)), "GET ");
  r.Feed(Utf8Bytes("more"));
  // 32 bytes of the request line plus the 4 of "more".
  EXPECT_EQ(r.Buffered(), 36u);

  TFrameReader s(KMaxRelayTcpFrame);
  // After the one framed byte is taken, only the trailing 00 remains, too short to be a length.
  s.Feed(ConcatBytes({FrameDatagram(TBytes{0x10}), TBytes{0x00}}));
  TBytes f;
  ASSERT_EQ(s.Next(f), TFrameStatus::fsFrame);
  EXPECT_EQ(BytesToHex(s.Peek()), "00");
}
