/*
 * Checks hex and Base64 conversion both ways, with the strict rejections, plus the byte ordering
 * and equality helpers.
 */
#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "base/Hex.h"

using namespace kelvo;

TEST(Hex, DecodesBothCasesAndRejectsBadText) {
  EXPECT_EQ(HexToBytes("0aFf"), (TBytes{0x0A, 0xFF}));
  EXPECT_EQ(BytesToHex(TBytes{0x0A, 0xFF}), "0AFF");
  // Odd length, a non-hex digit, a leading space and a trailing newline all give an empty result,
  // the same as empty input.
  for (const char* bad : {"0", "0g", "abc", " 0a", "0a\n"}) EXPECT_TRUE(HexToBytes(bad).empty()) << bad;
  EXPECT_TRUE(HexToBytes("").empty());
}

TEST(Base64, RoundTripsAndIsStrict) {
  const struct { const char* plain; const char* text; } vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64Encode(Utf8Bytes(v.plain)), v.text);
    TBytes out;
    ASSERT_TRUE(Base64Decode(v.text, out)) << v.text;
    EXPECT_EQ(BytesToString(out), v.plain);
  }
  // Incomplete, misplaced or extra padding, a character outside the alphabet and a newline are
  // refused. The output starts with one byte, and a failed decode must clear it.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
    TBytes out{1};
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
}

TEST(Bytes, CompareOrderAndConstantTimeEquality) {
  // Ordering is lexicographic: a prefix sorts first, and the first differing byte outweighs
  // length, so {2} > {1, 9}.
  EXPECT_LT(CompareBytes(TBytes{1, 2}, TBytes{1, 2, 0}), 0);
  EXPECT_GT(CompareBytes(TBytes{2}, TBytes{1, 9}), 0);
  const TBytes a{5, 5}, b{5, 5};
  // With equal inputs, OrderKeys gives the first argument as lo.
  auto [lo, hi] = OrderKeys(a, b);
  EXPECT_EQ(lo, a);
  EXPECT_TRUE(SameBytesConst(a, b));
  EXPECT_FALSE(SameBytesConst(a, TBytes{5, 6}));
  EXPECT_TRUE(SameBytes(TBytes{}, TBytes{}));
}
