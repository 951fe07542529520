/*
 * Checks the text helpers against tables of input and expected output. FormatID puts spaces into a
 * nine-character text only and returns every other length unchanged. IsValidID accepts 100000000
 * but rejects a leading zero, eight or ten characters, a letter and an empty text. FormatDuration
 * clamps a negative value to zero and adds a day count from 86 400 000 ms on. FormatByteCount
 * changes unit at each power of 1024. SanitizeText turns control characters into spaces and each
 * invalid UTF-8 byte into a question mark.
 */
#include <gtest/gtest.h>

#include "base/SanitizeText.h"
#include "base/TextForms.h"

using namespace kelvo;

TEST(TextForms, FormatIDGroupsOnlyNineCharacterTexts) {
  const struct { const char* in; const char* out; } cases[] = {
      {"123456789", "123 456 789"}, {"0", "0"},           {"12345678", "12345678"},
      {"1234567890", "1234567890"}, {"abcdefghi", "abc def ghi"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatID(c.in), c.out) << c.in;
  EXPECT_TRUE(IsValidID("100000000"));
  for (const char* bad : {"012345678", "12345678", "1234567890", "12345678a", "0", ""})
    EXPECT_FALSE(IsValidID(bad)) << bad;
}

TEST(TextForms, DurationHasDaysOnlyFromOneWholeDay) {
  const struct { std::int64_t ms; const char* out; } cases[] = {
      {0, "00:00:00"},
      {999, "00:00:00"},
      {61'000, "00:01:01"},
      {86'399'999, "23:59:59"},
      {86'400'000, "1d 00:00:00"},
      {(2 * 86400 + 3 * 3600) * 1000LL, "2d 03:00:00"},
      {(400LL * 86400 + 59) * 1000, "400d 00:00:59"},
      {-5000, "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ms), c.out) << c.ms;
  // 90061 s is 86400 + 3600 + 60 + 1, so the seconds variant gives one day and 01:01:01.
  EXPECT_EQ(FormatDurationSeconds(90061), "1d 01:01:01");
}

TEST(TextForms, ByteCountStepsInPowersOf1024) {
  // 1048575 bytes is 1023.999 KB, which rounds to 1024.0 KB without moving on to MB; from GB on
  // the text has two decimals, so 5.5 × 2^30 bytes reads 5.50 GB.
  const struct { std::uint64_t n; const char* out; } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.00 GB"},
      {5368709120ull + 536870912ull, "5.50 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteCount(c.n), c.out) << c.n;
}

TEST(SanitizeText, ControlsBecomeSpacesAndBadUtf8BecomesQuestionMarks) {
  const struct { std::string in; std::string out; } cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb\tc", "a  b c"},
      {"\x1b[31mred", " [31mred"},
      {"del\x7f", "del "},
      {"c1 \xc2\x9b", "c1  "},                         // U+009B, a terminal control
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // kept as it is
      {"\xff\xfe", "??"},
      {"\xc0\xaf", "??"},                              // overlong "/"
      {"\xed\xa0\x80", "???"},                         // a surrogate
      {"cut \xe2\x82", "cut ??"},                      // truncated sequence
      {std::string("nul\0x", 5), "nul x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeText(c.in), c.out) << c.in;
  // With a limit of 2 the result keeps two of the three two-byte characters, four bytes in all, so
  // the limit counts characters and not bytes.
  EXPECT_EQ(SanitizeText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}
