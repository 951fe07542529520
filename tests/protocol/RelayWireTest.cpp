#include <gtest/gtest.h>

#include "protocol/RelayWire.h"

using namespace kelvo;

namespace {

TBytes Filled(std::size_t n, std::uint8_t v) { return TBytes(n, v); }

}  // namespace

TEST(HandshakeRequest, BuildsAndParsesTheExactLayout) {
  const THandshakeRequest req{Filled(64, 0xA1), Filled(16, 0xB2)};
  const TBytes dg = BuildHandshakeRequest(req);
  ASSERT_EQ(dg.size(), KHandshakeRequestSize);
  EXPECT_EQ(dg[0], 0x10);
  EXPECT_EQ(dg[1], 0x01);
  EXPECT_EQ(dg[2], 0xA1);
  EXPECT_EQ(dg[65], 0xA1);
  EXPECT_EQ(dg[66], 0xB2);
  const auto parsed = ParseHandshakeRequest(dg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ClientEcdhPublic, req.ClientEcdhPublic);
  EXPECT_EQ(parsed->ClientRandom, req.ClientRandom);
}
