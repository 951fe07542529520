// The text helpers of the relay client: IDs, port lists.
#include <gtest/gtest.h>

#include "client/net/KelvoNet.h"

namespace kelvo {
namespace {

TEST(NetText, FormatIDGroupsOnlyNineCharacters) {
  // Grouping applies to exactly nine characters of any kind; shorter or longer texts come back
  // unchanged.
  EXPECT_EQ(FormatID("123456789"), "123 456 789");
  EXPECT_EQ(FormatID("0"), "0");
  EXPECT_EQ(FormatID("12345678"), "12345678");
  EXPECT_EQ(FormatID("1234567890"), "1234567890");
  EXPECT_EQ(FormatID("abcdefghi"), "abc def ghi");
}

TEST(NetText, ParsePortList) {
  struct {
    const char* Text;
    std::vector<std::uint16_t> Ports;
  } cases[] = {
      {"8443,443,80", {8443, 443, 80}},
      {" 8443 ; 443,,80 ", {8443, 443, 80}},
      {"80,80,443", {80, 443}},
      {"0", {}},
      {"", {}},
      {"65536,-1,abc,1", {1}},
      {"1,2,3,4,5", {1, 2, 3, 4}},
      {"1,1,1,1,2", {1, 2}},
  };
  // Per the cases: spaces and semicolons also separate entries, empty and out-of-range or
  // non-numeric entries are skipped, duplicates keep their first position, "0" means none, and at
  // most four distinct ports are kept.
  for (const auto& c : cases) EXPECT_EQ(ParsePortList(c.Text), c.Ports) << c.Text;
  // An empty list is written as "0", which ParsePortList reads back as empty.
  EXPECT_EQ(PortListText({}), "0");
  EXPECT_EQ(PortListText({8443, 443}), "8443,443");
}

}  // namespace
}  // namespace kelvo
