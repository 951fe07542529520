#include <gtest/gtest.h>

#include "crypto/SecureChannel.h"

using namespace kelvo;

namespace {

struct TPair {
  TBytes KeyAB = RandomBytes(32);
  TBytes KeyBA = RandomBytes(32);
  TSecureChannel A{KPeerPacketType, KeyAB, KeyBA, 3, 4};
  TSecureChannel B{KPeerPacketType, KeyBA, KeyAB, 4, 3};
};

TBytes Text(const char* s) { return Utf8Bytes(s); }

}  // namespace

TEST(SecureChannel, SealsWithRisingCountersAndOpensOnce) {
  TPair p;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    const TBytes packet = p.A.Seal(Text("hello"));
    ASSERT_EQ(packet.size(), 5 + KSealOverhead);
    EXPECT_EQ(packet[0], KPeerPacketType);
    EXPECT_EQ(GetU64LE(packet.data() + 1), i);
    TBytes plain;
    ASSERT_TRUE(p.B.Open(packet, plain));
    EXPECT_EQ(plain, Text("hello"));
    EXPECT_FALSE(p.B.Open(packet, plain)) << "replayed packet";
    EXPECT_TRUE(plain.empty());
  }
  EXPECT_EQ(p.A.SendCounter(), 10u);
}
