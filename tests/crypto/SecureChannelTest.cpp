// Sealed packets: layout, counters, the replay window and tampering.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/SecureChannel.h"

using namespace kelvo;

namespace {

// Two ends of a peer channel: A has the lower key, B the higher one.
struct TPair {
  // Both ends get the same two random 32-byte keys, in swapped roles.
  TBytes KeyAB = RandomBytes(32);
  TBytes KeyBA = RandomBytes(32);
  // A and B take the keys and the two labels in opposite order, so what one end seals opens only
  // at the other. The reflected-packet case below relies on that.
  TSecureChannel A{KPeerPacketType, KeyAB, KeyBA, 3, 4};
  TSecureChannel B{KPeerPacketType, KeyBA, KeyAB, 4, 3};

  // Packets 1..n sealed by A, in order.
  std::vector<TBytes> SealMany(int n) {
    std::vector<TBytes> out;
    // Each plaintext differs, and A seals them in order, so SealMany(n)[k] carries counter k + 1.
    for (int i = 1; i <= n; ++i) out.push_back(A.Seal(Utf8Bytes("packet " + std::to_string(i))));
    return out;
  }
};

bool SameWindow(const TReplayWindow& a, const TReplayWindow& b) {
  // Compares only the highest counter and the bit mask, the two window fields the tests read.
  return a.FHighest == b.FHighest && a.FBits == b.FBits;
}

}  // namespace

TEST(SecureChannel, SealsWithRisingCountersAndOpensOnce) {
  TPair p;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    const TBytes packet = p.A.Seal(Utf8Bytes("hello"));
    // The plaintext is 5 bytes, so the rest is the fixed seal overhead. That is 9 header bytes (1
    // type byte, then an 8-byte little-endian counter) and a 16-byte tag, 25 in all, as the
    // hand-opening test below slices it.
    ASSERT_EQ(packet.size(), 5 + KSealOverhead);
    EXPECT_EQ(packet[0], KPeerPacketType);
    EXPECT_EQ(GetU64LE(packet.data() + 1), i);
    TBytes plain;
    ASSERT_TRUE(p.B.Open(packet, plain));
    EXPECT_EQ(plain, Utf8Bytes("hello"));
    // A second Open of the same counter fails, and it must leave plain empty rather than holding
    // the earlier text.
    EXPECT_FALSE(p.B.Open(packet, plain)) << "replayed packet";
    EXPECT_TRUE(plain.empty());
  }
  // This is the counter of the last packet sent: ten seals use counters 1 to 10.
  EXPECT_EQ(p.A.SendCounter(), 10u);
}

TEST(SecureChannel, NonceIsLabelThenCounterAndHeaderIsAuthenticated) {
  const TBytes key = RandomBytes(32);
  // The same key is used in both directions, so a single TGcmKey can open what this end seals.
  TSecureChannel ch(KRelayPacketType, key, key, KLabelClientToRelay, KLabelRelayToClient);
  // The first seal takes counter 1, so the packet checked below carries counter 2.
  ch.Seal(Utf8Bytes("x"));
  const TBytes packet = ch.Seal(Utf8Bytes("HELLO"));
  // Open it by hand with the documented nonce and additional data.
  TBytes nonce(12);
  PutU32LE(nonce.data(), KLabelClientToRelay);
  PutU64LE(nonce.data() + 4, 2);
  TGcmKey gcm(key);
  TBytes plain;
  const TByteView p(packet);
  // The first 9 bytes (the header) are the additional data, and the last 16 are the tag. The
  // ciphertext lies between them: a 5-byte plaintext gives a 30-byte packet holding 5 ciphertext
  // bytes.
  ASSERT_TRUE(gcm.Decrypt(nonce, p.first(9), p.subspan(9, packet.size() - 25), p.last(16), plain));
  EXPECT_EQ(plain, Utf8Bytes("HELLO"));
}

TEST(SecureChannel, WindowAcceptsLateAndReorderedPacketsOnce) {
  TPair p;
  const auto packets = p.SealMany(100);
  auto open = [&](int counter) {
    TBytes plain;
    return p.B.Open(packets[counter - 1], plain);
  };
  // Counters in arrival order and whether each is accepted.
  const std::vector<std::pair<int, bool>> arrivals = {
      {5, true},  {3, true},   {4, true},   {4, false}, {1, true},   {100, true}, {37, true},
      {37, false}, {36, false}, {99, true}, {38, true}, {5, false}, {100, false},
  };
  // The window spans 64 counters. After 100, counter 37 (100 - 63) is still inside and accepted
  // once, while 36 falls outside. Counters 99 and 38 were never seen, so they pass.
  for (const auto& [counter, accepted] : arrivals) EXPECT_EQ(open(counter), accepted) << counter;
  EXPECT_EQ(p.B.Window().FHighest, 100u);
}

TEST(SecureChannel, RejectedPacketsLeaveTheWindowAlone) {
  TPair p;
  const auto packets = p.SealMany(3);
  TBytes plain;
  // After this the window's highest counter is 2, so counters 1 and 3 stay fresh and must still
  // open at the end.
  ASSERT_TRUE(p.B.Open(packets[1], plain));  // counter 2
  const TReplayWindow before = p.B.Window();

  // This end has the same keys and labels as A, but a different packet type byte, and that byte is
  // part of the authenticated header.
  TSecureChannel relayEnd(KRelayPacketType, p.KeyAB, p.KeyBA, 3, 4);
  TBytes forgedHigh = packets[2];
  PutU64LE(forgedHigh.data() + 1, 1000);  // a counter far ahead under a tag that cannot match
  TBytes shortest = p.A.Seal(Utf8Bytes("y"));
  // Sealing one byte gives 26 bytes; dropping the last leaves exactly the 25-byte overhead, which
  // must be refused.
  shortest.pop_back();  // 25 bytes
  std::vector<std::pair<const char*, TBytes>> bad = {
      {"empty", {}},
      {"25 bytes", shortest},
      {"forged counter", forgedHigh},
      {"own packet reflected", p.B.Seal(Utf8Bytes("to A"))},
      {"relay type", relayEnd.Seal(Utf8Bytes("z"))},
      {"counter 0", [&] { TBytes t = packets[0]; PutU64LE(t.data() + 1, 0); return t; }()},
  };
  // Every single-bit flip of a real packet: header, ciphertext and tag.
  for (std::size_t bit = 0; bit < packets[0].size() * 8; ++bit) {
    TBytes t = packets[0];
    t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    bad.emplace_back("flipped bit", t);
  }
  for (const auto& [name, packet] : bad) {
    // Starts non-empty, so the check below proves that a failed Open clears its output.
    TBytes out{1};
    EXPECT_FALSE(p.B.Open(packet, out)) << name;
    EXPECT_TRUE(out.empty()) << name;
    EXPECT_TRUE(SameWindow(p.B.Window(), before)) << name;
  }
  // The untouched packets still open.
  EXPECT_TRUE(p.B.Open(packets[0], plain));
  EXPECT_TRUE(p.B.Open(packets[2], plain));
}

TEST(SecureChannel, EmptyPlaintextGivesAPacketThatNeverOpens) {
  TPair p;
  const TBytes packet = p.A.Seal({});
  EXPECT_EQ(packet.size(), KSealOverhead);
  TBytes plain;
  // The receiver refuses a packet that has no ciphertext bytes, even one sealed honestly.
  EXPECT_FALSE(p.B.Open(packet, plain));
}

TEST(SecureChannel, KeysMustBe32Bytes) {
  const TBytes good(32), bad(31);
  EXPECT_THROW(TSecureChannel(KPeerPacketType, bad, good, 3, 4), EKelvoCrypto);
  EXPECT_THROW(TSecureChannel(KPeerPacketType, good, bad, 3, 4), EKelvoCrypto);
}

TEST(ReplayWindow, FreshnessAfterMarks) {
  const struct {
    std::vector<std::uint64_t> Marked;
    std::uint64_t Counter;
    bool Fresh;
  } cases[] = {
      {{}, 0, false},         {{}, 1, true},          {{1}, 1, false},       {{1}, 2, true},
      {{100}, 37, true},      {{100}, 36, false},     {{100, 37}, 37, false}, {{100}, 100, false},
      {{100}, 99, true},      {{36, 100}, 36, false}, {{1, 65}, 1, false},   {{1, 64}, 1, false},
      {{2, 64}, 1, true},    {{1, 64}, 2, true},     {{70, 5}, 5, false},   {{5, 69}, 6, true},
      {{5, 68}, 5, false},    {{5, 6, 69}, 6, false}, {{~0ull}, ~0ull, false}, {{1, ~0ull}, 1, false},
  };
  // The cases follow from the 64-wide window. With {1, 65}, counter 1 is outside (65 - 63 = 2);
  // with {1, 64}, it is inside but marked; with {2, 64}, it is inside and unmarked. Counter 0 is
  // never fresh, and the largest counter is marked without wrapping.
  for (const auto& c : cases) {
    TReplayWindow w;
    for (auto m : c.Marked) w.Mark(m);
    std::string what;
    for (auto m : c.Marked) what += std::to_string(m) + " ";
    EXPECT_EQ(w.IsFresh(c.Counter), c.Fresh) << "after " << what << "counter " << c.Counter;
  }
}
