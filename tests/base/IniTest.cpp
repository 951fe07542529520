/*
 * Tests the INI document and the file built on it. Reading uses case-insensitive names and trimmed
 * values; the first duplicate key wins, and repeated sections merge. Integers accept 0x and $ hex,
 * and unparsable values fall back to the default. Edits change only their own lines and keep the
 * BOM, comments and line-end style. Values are flattened so they cannot inject structure, and bad
 * names are refused. TIniFile never creates the file on read, keeps an existing file's mode,
 * throws EIniFile on failure, and loses no update between objects.
 */
#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "base/IniDocument.h"
#include "base/IniFile.h"
#include "TempDir.h"

using namespace kelvo;

namespace {

// CR LF lines, a key before any section, "port" and "Port" in one section, a line without '=', and
// [Relay] appearing twice.
const char* const KSample =
    "; written by hand\r\n"
    "orphan=before any section\r\n"
    "[Relay]\r\n"
    "  Host =  relay.example.org  \r\n"
    "port=50000\r\n"
    "Port=1\r\n"
    "# a comment in the section\r\n"
    "Empty=\r\n"
    "NoEqualsSign\r\n"
    "\r\n"
    "[session]\r\n"
    "Unattended=1\r\n"
    "Big=99999999999\r\n"
    "Hex=0x1F\r\n"
    "Dollar=$10\r\n"
    "Neg= -42\r\n"
    "Word=true\r\n"
    "Junk=12abc\r\n"
    "[Relay]\r\n"
    "Key=ABCD\r\n"
    "Host=second\r\n";

}  // namespace

TEST(IniDocument, ReadsLikeTheProfileFunctions) {
  const auto doc = TIniDocument::Parse(KSample);
  const struct { const char* section; const char* key; const char* expected; } strings[] = {
      {"relay", "HOST", "relay.example.org"},   // names without case, value trimmed
      {"Relay", "Port", "50000"},               // the first of two keys wins
      {"Relay", "Key", "ABCD"},                 // a repeated section adds its keys
      {"Relay", "Empty", ""},                   // present but empty is not the default
      {"Relay", "NoEqualsSign", "(default)"},
      {"Relay", "orphan", "(default)"},         // lines before any section belong to none
      {"Relay", "# a comment in the section", "(default)"},
      {"Missing", "Host", "(default)"},
  };
  for (const auto& c : strings)
    EXPECT_EQ(doc.ReadString(c.section, c.key, "(default)"), c.expected) << c.section << "/" << c.key;

  // "0x1F" reads as 31 and "$10" as 16; "true", "12abc" and a missing key all give the default -7.
  const struct { const char* key; std::int64_t expected; } ints[] = {
      {"Unattended", 1}, {"Hex", 31}, {"Dollar", 16}, {"Neg", -42}, {"Word", -7}, {"Junk", -7}, {"Nothing", -7},
  };
  for (const auto& c : ints) EXPECT_EQ(doc.ReadInt64("Session", c.key, -7), c.expected) << c.key;
  EXPECT_EQ(doc.ReadInt64("Session", "Big", 0), 99999999999);
  // 99999999999 does not fit an int, so ReadInteger returns the default, while ReadInt64 above
  // reads it.
  EXPECT_EQ(doc.ReadInteger("Session", "Big", 5), 5);  // does not fit an int
  EXPECT_TRUE(doc.ReadBool("Session", "Neg", false));   // any non-zero integer is true
  EXPECT_TRUE(doc.ReadBool("Session", "Word", true));   // not a number: the default
  EXPECT_FALSE(doc.ReadBool("Session", "Word", false));

  // Each section is listed once, in order of first appearance, with the case it was first written
  // in.
  EXPECT_EQ(doc.ReadSections(), (std::vector<std::string>{"Relay", "session"}));
  // Keys come in file order, a case-insensitive duplicate once, and the line without '=' is not
  // counted.
  EXPECT_EQ(doc.ReadSection("RELAY"), (std::vector<std::string>{"Host", "port", "Empty", "Key"}));
  EXPECT_TRUE(doc.SectionExists("SESSION"));
  EXPECT_FALSE(doc.ValueExists("Relay", "NoEqualsSign"));

  // Old-style lone CR line ends read as line ends and are kept when writing.
  auto cr = TIniDocument::Parse("[A]\rK=1\r");
  EXPECT_EQ(cr.ReadInteger("a", "k", 0), 1);
  // The new key goes after the section's last key and ends with the document's own lone CR.
  cr.WriteString("A", "L", "2");
  EXPECT_EQ(cr.Text(), "[A]\rK=1\rL=2\r");
}

TEST(IniDocument, RewriteKeepsEveryOtherLineInPlace) {
  // The text starts with a UTF-8 byte order mark and uses LF line ends, both of which must survive
  // the edits.
  auto doc = TIniDocument::Parse(
      "\xEF\xBB\xBF; keep me\n"
      "[Relay]\n"
      "Host = old   ; not a comment, part of the value\n"
      "Unknown=kept\n"
      "; trailing notes of Relay\n"
      "\n"
      "[ID]\n"
      "Pinned=123456789\n"
      "Secret=00FF\n"
      "[UI]\n"
      "Theme=2\n");
  // The whole Host line is rewritten, dropping the spaces and the "; not a comment" text that
  // belonged to the old value.
  EXPECT_TRUE(doc.WriteString("relay", "HOST", "new.example.org"));
  // Port is placed after the section's last key line, ahead of the trailing comment and the blank
  // line.
  EXPECT_TRUE(doc.WriteInteger("Relay", "Port", 47800));   // new key after the last key
  EXPECT_TRUE(doc.WriteBool("Session", "Unattended", true));  // new section at the end
  EXPECT_TRUE(doc.WriteString("UI", "Theme", "2"));        // same value: line untouched
  EXPECT_TRUE(doc.EraseSection("id"));
  EXPECT_FALSE(doc.EraseSection("id"));
  // Key lookup ignores case: "unknown" removes the line "Unknown=kept".
  EXPECT_TRUE(doc.DeleteKey("Relay", "unknown"));
  // [ID] goes with both its keys, and the new [Session] is appended after a blank line, using LF
  // like the rest.
  EXPECT_EQ(doc.Text(),
            "\xEF\xBB\xBF; keep me\n"
            "[Relay]\n"
            "Host=new.example.org\n"
            "Port=47800\n"
            "; trailing notes of Relay\n"
            "\n"
            "[UI]\n"
            "Theme=2\n"
            "\n"
            "[Session]\n"
            "Unattended=1\n");
}

TEST(IniDocument, WrittenValuesCannotChangeTheFileStructure) {
  TIniDocument doc;
  // A name typed by a user must stay one value and never add a section or key.
  EXPECT_TRUE(doc.WriteString("Profile", "Name", "Eve\r\n[Relay]\nHost=evil"));
  // Line breaks in a value become spaces: "\r\n" gives the two spaces in "Eve  [Relay]", and "\n"
  // gives one.
  EXPECT_FALSE(TIniDocument::Parse(doc.Text()).SectionExists("Relay"));
  EXPECT_EQ(TIniDocument::Parse(doc.Text()).ReadString("Profile", "Name", ""), "Eve  [Relay] Host=evil");
  // Keys are refused when empty, blank, or holding '=' or a line break, or when they start with
  // ';' or '['. Section names are refused when empty or holding ']' or a line break.
  for (const char* key : {"", " ", "a=b", "x\ny", ";c", "[s"}) EXPECT_FALSE(doc.WriteString("S", key, "v")) << key;
  for (const char* section : {"", "a]b", "x\ny"}) EXPECT_FALSE(doc.WriteString(section, "K", "v")) << section;
  // Refused writes change nothing, and a fresh document uses CR LF line ends.
  EXPECT_EQ(doc.Text(), "[Profile]\r\nName=Eve  [Relay] Host=evil\r\n");
}

TEST(IniFile, MissingFileGivesDefaultsAndWritesKeepModeAndLineBreaks) {
  test::TTempDir dir;
  // 0600 applies when the file is created; the test later shows that an existing file keeps its
  // own mode.
  TIniFile ini(dir / "Kelvo.ini", 0600);
  EXPECT_EQ(ini.ReadInteger("Relay", "Port", 47800), 47800);
  EXPECT_FALSE(std::filesystem::exists(ini.Path()));  // reading never creates the file

  ini.WriteString("Relay", "Host", "a");
  struct stat st {};
  ASSERT_EQ(::stat(ini.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    std::string error;
    // The file is replaced with LF text and mode 0640; the next write through ini must keep both.
    ASSERT_TRUE(WriteFileAtomic(ini.Path(), std::string_view("[Relay]\nHost=a\n"), 0640, &error)) << error;
  }
  ini.WriteBool("Relay", "Flag", false);
  std::string text;
  ASSERT_TRUE(ReadFileText(ini.Path(), text));
  EXPECT_EQ(text, "[Relay]\nHost=a\nFlag=0\n");
  ASSERT_EQ(::stat(ini.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(dir / "Kelvo.ini.tmp"));

  // An invalid key throws EIniFile instead of returning false like TIniDocument.
  EXPECT_THROW(ini.WriteString("Relay", "a=b", "x"), EIniFile);
  TIniFile nowhere(dir / "no-such-folder" / "x.ini");
  EXPECT_THROW(nowhere.WriteString("A", "B", "C"), EIniFile);
}

TEST(IniFile, ConcurrentWritersLoseNoUpdate) {
  test::TTempDir dir;
  const auto path = dir / "shared.ini";
  constexpr int KThreads = 4, KKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < KThreads; ++t)
    threads.emplace_back([&, t] {
      // Every object writes to the same file. All 100 keys are checked afterwards, so no write may
      // overwrite keys another object saved in between.
      TIniFile ini(path);  // one object per thread, all on the same file
      for (int k = 0; k < KKeys; ++k) ini.WriteInteger("T" + std::to_string(t), "K" + std::to_string(k), k);
    });
  for (auto& th : threads) th.join();
  const auto doc = TIniFile(path).Load();
  for (int t = 0; t < KThreads; ++t)
    for (int k = 0; k < KKeys; ++k)
      EXPECT_EQ(doc.ReadInteger("T" + std::to_string(t), "K" + std::to_string(k), -1), k) << t << "/" << k;
}
