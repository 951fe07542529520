/*
 * Tests the trailer that carries built-in settings at the end of a program file: the settings
 * text, its length as 4 little-endian bytes, and the 8-byte marker KELVOCFG. The tests cover which
 * images count as carrying a trailer, how much of an image a rewrite keeps, that reading a file
 * never fails, that rewriting replaces a trailer instead of adding another while keeping the file
 * mode, and the size limit and error cases.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/update/KelvoBuiltInSettings.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

// Encodes the settings length as 4 bytes, little-endian.
std::string Count(std::uint32_t ACount) {
  std::string out(4, '\0');
  PutU32LE(reinterpret_cast<std::uint8_t*>(out.data()), ACount);
  return out;
}
// The complete trailer: settings, plus the 4-byte length, plus the 8-byte marker.
std::string Trailer(const std::string& ASettings) { return ASettings + Count(ASettings.size()) + "KELVOCFG"; }
TByteView View(const std::string& AText) {
  return TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size());
}

TEST(SettingsTrailer, WhatCountsAsATrailer) {
  const std::string program = "\x7f" "ELF program bytes";
  struct TCase {
    const char* Name;
    std::string Image;
    std::string Settings;  // what reading gives
    std::size_t KeptBytes;  // what a rewrite keeps of the image
  };
  // When the length is invalid, the bytes are not a trailer, so nothing is removed. For example,
  // "count beyond the file" is 2 + 4 + 8 = 14 bytes, and the length 3 is more than the 2 bytes in
  // front. A valid length of 0 still removes the 12 trailer bytes.
  const TCase cases[] = {
      {"settings", program + Trailer("[Relay]\nHost=h\n"), "[Relay]\nHost=h\n", program.size()},
      {"no program before", Trailer("a=1"), "a=1", 0},
      {"count 0: no settings, still removed", program + Count(0) + "KELVOCFG", "", program.size()},
      {"count beyond the file", "xy" + Count(3) + "KELVOCFG", "", 14},
      {"count over the limit", std::string(KMaxBuiltInSettings + 1, 'a') + Count(KMaxBuiltInSettings + 1) + "KELVOCFG",
       "", KMaxBuiltInSettings + 13},
      {"top bit set", program + Count(0x80000003u) + "KELVOCFG", "", program.size() + 12},
      {"marker missing", program + "abc" + Count(3) + "KELVOCFX", "", program.size() + 15},
      {"marker only", "KELVOCFG", "", 8},
      {"shorter than a trailer", Count(0) + "KELVOCF", "", 11},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case checks both reading the settings and stripping them from the image.
    EXPECT_EQ(SettingsOfImage(View(c.Image)), c.Settings);
    EXPECT_EQ(ImageWithoutSettings(View(c.Image)).size(), c.KeptBytes);
  }
}

TEST(SettingsTrailer, ReadingFilesNeverFails) {
  test::TTempFolder dir;
  EXPECT_EQ(ReadBuiltInSettings(dir / "missing"), "");
  EXPECT_EQ(ReadBuiltInSettings(dir.Path()), "");  // a folder
  test::WriteText(dir / "branded", "program" + Trailer("[Brand]\nName=B\n"));
  EXPECT_EQ(ReadBuiltInSettings(dir / "branded"), "[Brand]\nName=B\n");
  test::WriteText(dir / "bad", "program" + Count(200) + "KELVOCFG");
  // The length 200 is more than the 7 program bytes in front, so reading gives no settings.
  EXPECT_EQ(ReadBuiltInSettings(dir / "bad"), "");
}

TEST(SettingsTrailer, RewritingLeavesExactlyOneTrailer) {
  test::TTempFolder dir;
  const std::string program = "\x7f" "ELF the program itself";
  test::WriteText(dir / "plain", program);
  // Sets the mode to 0750 so the test can check that the rewritten copy keeps it.
  chmod((dir / "plain").c_str(), 0750);

  WriteWithSettings(dir / "plain", dir / "branded", "[Relay]\nHost=one\n");
  EXPECT_EQ(test::ReadText(dir / "branded"), program + Trailer("[Relay]\nHost=one\n"));
  struct stat st{};
  ASSERT_EQ(stat((dir / "branded").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // still a program

  // A branded file rebranded in place, then with no settings, then branded again.
  WriteWithSettings(dir / "branded", dir / "branded", "[Relay]\nHost=two\n");
  EXPECT_EQ(test::ReadText(dir / "branded"), program + Trailer("[Relay]\nHost=two\n"));
  // Empty settings still write a trailer with length 0, and reading it gives an empty text.
  WriteWithSettings(dir / "branded", dir / "empty", "");
  EXPECT_EQ(test::ReadText(dir / "empty"), program + Count(0) + "KELVOCFG");
  EXPECT_EQ(ReadBuiltInSettings(dir / "empty"), "");
  WriteWithSettings(dir / "empty", dir / "again", "x=1");
  EXPECT_EQ(test::ReadText(dir / "again"), program + Trailer("x=1"));
}

TEST(SettingsTrailer, SizeLimitAndFailures) {
  test::TTempFolder dir;
  test::WriteText(dir / "plain", "program");
  // A settings text exactly KMaxBuiltInSettings long is accepted. One byte more throws, and no
  // output file is created.
  const std::string limit(KMaxBuiltInSettings, ';');
  WriteWithSettings(dir / "plain", dir / "full", limit);
  EXPECT_EQ(ReadBuiltInSettings(dir / "full"), limit);
  try {
    WriteWithSettings(dir / "plain", dir / "over", limit + ";");
    FAIL() << "no error";
  } catch (const EBuiltInSettings& e) {
    EXPECT_STREQ(e.what(), "The settings to build in are too large");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "over"));
  // A missing source file and a missing destination folder both throw EBuiltInSettings.
  EXPECT_THROW(WriteWithSettings(dir / "missing", dir / "out", "a=1"), EBuiltInSettings);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  EXPECT_THROW(WriteWithSettings(dir / "plain", dir / "no/such/folder/out", "a=1"), EBuiltInSettings);
}

}  // namespace
}  // namespace kelvo
