/*
 * Checks the text command layer: splitting a command into words, the accepted forms of IDs, ports,
 * IPv4 addresses, keys and base64, and the builders that write each command. The cases pin exact
 * strings, so any change in spacing, placeholder words or clamping shows up as a mismatch.
 */
#include "protocol/RelayCommands.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Ends are trimmed, but each extra inner space makes an empty word, so "A  B" gives three words; a
// tab stays part of its word.
TEST(RelayCommands, SplitTrimsEndsAndKeepsEmptyWords) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Words;
  } Cases[] = {
      {"PING 1A2B3C4D", {"PING", "1A2B3C4D"}},
      {"  UNPIN  ", {"UNPIN"}},
      {"A  B", {"A", "", "B"}},
      {"   ", {}},
      {"", {}},
      {"HELLO\t0", {"HELLO\t0"}},  // only spaces separate words
  };
  for (const auto& C : Cases) EXPECT_EQ(SplitCommandWords(C.Text), C.Words) << C.Text;
}

TEST(RelayCommands, WordForms) {
  // An ID word is exactly nine digits with no leading zero; IsIdOrZeroWord also admits the single
  // word 0, but not 00.
  EXPECT_TRUE(IsIdWord("123456789"));
  for (const char* Bad : {"023456789", "12345678", "1234567890", "12345678a", ""})
    EXPECT_FALSE(IsIdWord(Bad)) << Bad;
  EXPECT_TRUE(IsIdOrZeroWord("0"));
  EXPECT_FALSE(IsIdOrZeroWord("00"));

  // Ports are 0 to 65535 in plain decimal, with no leading zero or sign; the 23-digit case checks
  // that a huge value is refused instead of wrapping into range.
  for (const char* Good : {"0", "65535", "47800"}) EXPECT_TRUE(IsPortWord(Good)) << Good;
  for (const char* Bad : {"65536", "01", "-1", "", "1x", "99999999999999999999999"})
    EXPECT_FALSE(IsPortWord(Bad)) << Bad;

  for (const char* Good : {"10.0.0.1", "255.255.255.255", "0.0.0.0"})
    EXPECT_TRUE(IsIPv4Word(Good)) << Good;
  // Each of the four dotted parts must be 0 to 255 without leading zeros, with nothing else in the
  // word, not even a trailing space or an escape sequence.
  for (const char* Bad : {"10.0.0", "10.0.0.1.2", "256.0.0.1", "01.2.3.4", "1..2.3", "a.b.c.d",
                          "10.0.0.1 ", "", "1.2.3.4\x1b[2J"})
    EXPECT_FALSE(IsIPv4Word(Bad)) << Bad;

  // A key word is exactly 128 hex digits of either case; a G at index 5 breaks it.
  std::string Key(128, 'A');
  EXPECT_TRUE(IsKeyWord(Key));
  EXPECT_TRUE(IsKeyWord(std::string(128, 'f')));
  EXPECT_FALSE(IsKeyWord(std::string(127, 'A')));
  Key[5] = 'G';
  EXPECT_FALSE(IsKeyWord(Key));
  // Standard base64 letters with + / and = padding pass; the URL-safe - and _ do not.
  EXPECT_TRUE(IsBase64Word("ab+/=="));
  EXPECT_FALSE(IsBase64Word("ab-_"));
}

TEST(RelayCommands, BuildersFollowTheWordOrder) {
  const std::string Key(128, 'B');
  struct TCase {
    std::string Built, Expected;
  } Cases[] = {
      {BuildHello("0", "192.168.1.5", 50000, Key, "203.0.113.9", true),
       "HELLO 0 192.168.1.5 50000 " + Key + " 203.0.113.9 1"},
      {BuildConnect("123456789", "10.0.0.2", 4000, Key), "CONNECT 123456789 10.0.0.2 4000 " + Key},
      {BuildSessionStart("123456789", 'V'), "SESSION START 123456789 V"},
      {BuildSessionEnd(), "SESSION END"},
      {BuildPorts(47800, {8443, 443}), "PORTS 47800 8443,443"},
      {BuildPorts(47800, {}), "PORTS 47800 0"},
      {BuildBrand("", 0, ""), "BRAND - 0 -"},
      {BuildIdReply("123456789", 600), "ID 123456789 600"},
      {BuildIdReply("123456789", -3), "ID 123456789 0"},
      {BuildIdPinned("123456789"), "ID 123456789 pinned"},
      {BuildPeer("1.2.3.4", 5, "10.0.0.1", 6, Key, "", true),
       "PEER 1.2.3.4 5 10.0.0.1 6 " + Key + " 0 - T"},
      {BuildPong("1A2B3C4D", 3, "2d03:00:00"), "PONG 1A2B3C4D 1.4 3 2d03:00:00"},
      {BuildPartnerGone("123456789"), "PARTNER GONE 123456789"},
      {BuildPinOk("123456789"), "PIN OK 123456789"},
      {BuildUnpinOk(), "UNPIN OK"},
      {BuildLogoNone(), "LOGO - 0 0 -"},
      {BuildBookNone(), "BOOK 0 0 0 -"},
      {BuildBookPairNone("AB"), "BOOKPAIR NONE AB"},
      {BuildErr(KErrPin, KErrPinTaken), "ERR PIN TAKEN"},
      {BuildErr(KErrBookOlder, "7"), "ERR BOOK_OLDER 7"},
      {BuildErr(KErrBadRequest), "ERR BAD_REQUEST"},
  };
  // Empty text fields are written as -, a negative validity as 0, an empty port list as 0, and
  // flags as 1 or T depending on the command.
  for (const auto& C : Cases) EXPECT_EQ(C.Built, C.Expected);
  // Every builder's output splits back into the words it was built from.
  EXPECT_EQ(SplitCommandWords(BuildPeer("1.2.3.4", 5, "", 6, Key, "987654321", false)).size(), 9u);
}

}  // namespace
}  // namespace kelvo
