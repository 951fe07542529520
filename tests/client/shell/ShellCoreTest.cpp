// The main window's parts without a GUI: program log, event log, partner texts, saved PCs and
// the autostart entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Hex.h"
#include "client/shell/KelvoAutostart.h"
#include "client/shell/KelvoBrand.h"
#include "crypto/KelvoCrypto.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoEventLog.h"
#include "client/shell/KelvoPeerText.h"
#include "client/shell/KelvoProgramLog.h"
#include "client/shell/KelvoSavedPCs.h"
#include "tests/base/TempDir.h"

namespace kelvo {
namespace {

// Opens in binary mode so the CR before each LF stays in the returned text, which the log-line
// checks below depend on.
std::string ReadAll(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Derives the log path from the ini path by changing the extension to .log. Writes one line
// through the IKelvoLog interface and the rest through the concrete class. Partner text goes
// through PeerTextForLog first, so an embedded CR LF cannot start a second, forged log line.
TEST(ProgramLog, SessionLinesAndPartnerTextsStayOneLine) {
  test::TTempDir dir;
  TProgramLog log(ProgramLogPath((dir / "Kelvo.ini").string()));
  EXPECT_EQ(log.Path(), dir / "Kelvo.log");
  IKelvoLog& shared = log;
  shared.Log("Server 127.0.0.1:47800");
  log.LogSession("capture started");
  log.Log("Partner says: " + PeerTextForLog("hi\r\n2026-01-01 00:00:00  Unattended access turned on"));
  const std::string text = ReadAll(log.Path());
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << text;
  // getline splits only on LF, so the trailing CR shows that every line ends in CR LF. Session
  // lines carry the "[sess]" tag after the two-space separator.
  EXPECT_NE(got[1].find("  [sess] capture started\r"), std::string::npos) << got[1];
  // The CR LF inside the partner text became two spaces, so the fake timestamp sits inside line
  // three instead of starting a fourth line.
  EXPECT_NE(got[2].find("Partner says: hi  2026-01-01"), std::string::npos) << "the forged line stays inside";
  EXPECT_EQ(got[0].size(), 19 + 2 + 22 + 1) << "yyyy-mm-dd hh:nn:ss, two spaces, text, CR";
}

// Display text loses control and bidirectional-formatting characters, is trimmed of surrounding
// whitespace, and is cut to a character limit in which "..." takes part of the space.
TEST(PeerText, ControlAndBidiCharactersCannotChangeWhatIsShown) {
  const std::string rlo = "\xE2\x80\xAE", isolate = "\xE2\x81\xA6";
  EXPECT_EQ(PeerTextForDisplay("Eve" + rlo + "gpj.exe"), "Evegpj.exe");
  // Trimming removes the outer spaces, and the tab and ESC are dropped. Only the printable "[31m"
  // of the escape sequence is left.
  EXPECT_EQ(PeerTextForDisplay("  Bob\t\x1b[31m  "), "Bob[31m");
  EXPECT_EQ(PeerTextForDisplay(isolate + "Ann"), "Ann");
  // With a limit of 10, the 100 'x' become seven 'x' plus "...", so the result is exactly 10
  // characters long.
  EXPECT_EQ(PeerTextForDisplay(std::string(100, 'x'), 10), "xxxxxxx...");
  // The limit counts UTF-8 characters, not bytes: "été" is five bytes but three characters, so it
  // is kept whole.
  EXPECT_EQ(PeerTextForDisplay("\xC3\xA9t\xC3\xA9", 3), "\xC3\xA9t\xC3\xA9") << "three characters fit";
  // For the log, the RLO mark and the newline are each replaced by a space instead of being
  // removed.
  EXPECT_EQ(PeerTextForLog("a" + rlo + "b\nc"), "a b c");
}

// FromEnvironment takes the path from KELVO_EVENT_LOG. Each Line is flushed at once, and newlines
// inside an event become spaces.
TEST(EventLog, AppendsOneFlushedLinePerEvent) {
  test::TTempDir dir;
  const std::string path = (dir / "events.txt").string();
  setenv("KELVO_EVENT_LOG", path.c_str(), 1);
  {
    auto log = TEventLog::FromEnvironment();
    ASSERT_NE(log, nullptr);
    log->Line("ID 123456789");
    // The file is read while the log object is still alive, so the text must already be on disk
    // without the file being closed.
    EXPECT_EQ(ReadAll(path), "ID 123456789\n") << "written at once";
    log->Line("FAILED bad\nline");
  }
  // The block has ended, so the log object is gone. The "\n" inside the second event became a
  // single space.
  EXPECT_EQ(ReadAll(path), "ID 123456789\nFAILED bad line\n");
  // An empty value counts as no event log at all.
  setenv("KELVO_EVENT_LOG", "", 1);
  EXPECT_EQ(TEventLog::FromEnvironment(), nullptr);
  unsetenv("KELVO_EVENT_LOG");
}

// Gives a nine-digit ID. For example, AN = 5 gives "100000005", so the IDs from Id(1) to Id(500)
// are all distinct.
std::string Id(int AN) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09d", 100000000 + AN);
  return buf;
}

// Count says 5, but only Id0 to Id3 exist. Separators are removed, so "123 456 789" and
// "123-456-789" both become 123456789. The 8-digit Id1 is skipped. The repeated ID is dropped, and
// the first entry keeps its name "Mum".
TEST(SavedPCs, LoadKeepsValidFirstEntries) {
  const auto ini = TIniDocument::Parse(
      "[Recent]\r\nCount=5\r\nId0=123 456 789\r\nName0=Mum\r\nId1=12345678\r\nId2=123-456-789\r\nName2=dup\r\n"
      "Id3=987654321\r\nName3=Office\r\n");
  TSavedPCs pcs;
  pcs.Load(ini);
  ASSERT_EQ(pcs.Items().size(), 2u);
  EXPECT_EQ(pcs.Items()[0], (TSavedPC{"123456789", "Mum"}));
  EXPECT_EQ(pcs.Items()[1], (TSavedPC{"987654321", "Office"}));
}

// Touch puts an ID at the front and caps the list at 200 entries. The loop runs from 200 down to
// 1, so Id(1) ends up in front and Id(200) at the back. In mixed, the even IDs and 199 are named.
TEST(SavedPCs, TouchMovesToTopAndKeepsAtMost200) {
  TSavedPCs named, mixed;
  for (int i = 200; i >= 1; --i) {
    named.Touch(Id(i));
    named.SetName(Id(i), "pc" + std::to_string(i));
    mixed.Touch(Id(i));
    if (i % 2 == 0 || i == 199) mixed.SetName(Id(i), "named");
  }
  // All named: the last (oldest) one goes.
  named.Touch(Id(500));
  ASSERT_EQ(named.Items().size(), 200u);
  EXPECT_EQ(named.Items().front().ID, Id(500));
  // Every entry is named, so adding Id(500) evicts the entry at the back, Id(200), together with
  // its name.
  EXPECT_FALSE(named.NameOf(Id(200)));
  // With unnamed entries: the lowest unnamed one goes, even though a named one is below it.
  mixed.Touch(Id(501));
  ASSERT_EQ(mixed.Items().size(), 200u);
  EXPECT_TRUE(mixed.NameOf(Id(200))) << "the last entry is named and stays";
  EXPECT_TRUE(mixed.NameOf(Id(199)));
  // Counting from the back of mixed: 200, 199 and 198 are named, so 197 is the first unnamed entry
  // and is the one evicted.
  EXPECT_FALSE(mixed.NameOf(Id(197))) << "the lowest unnamed entry went";
  // An existing ID keeps its name when it moves up; short IDs are ignored.
  named.Touch(Id(5));
  // Touching an ID already in the list moves it to the front without adding a duplicate, and its
  // name stays.
  EXPECT_EQ(named.Items().front(), (TSavedPC{Id(5), "pc5"}));
  // "12345" has fewer than nine digits, so it is ignored and the front entry does not change.
  named.Touch("12345");
  EXPECT_EQ(named.Items().front().ID, Id(5));
}

// Save writes the Recent section to the user ini, which is the second path given to TKelvoConfig.
TEST(SavedPCs, SaveWritesTheSectionOnlyWhenChanged) {
  test::TTempDir dir;
  TKelvoConfig config({(dir / "exe.ini").string(), (dir / "Kelvo.ini").string()}, {});
  TSavedPCs pcs;
  pcs.Touch("111111111");
  pcs.Touch("222222222");
  pcs.SetName("222222222", "Line\r\nBreak");
  std::string error;
  ASSERT_TRUE(pcs.Save(config, error)) << error;
  config.Reload();
  EXPECT_EQ(config.ReadUserInteger("Recent", "Count", 0), 2);
  EXPECT_EQ(config.ReadUserString("Recent", "Id0", ""), "222222222");
  // The CR LF in the name is stored as two spaces, so the ini value stays on one line.
  EXPECT_EQ(config.ReadUserString("Recent", "Name0", ""), "Line  Break");
  TSavedPCs again;
  again.Load(config.UserIni());
  EXPECT_EQ(again.Items().size(), 2u);
  // The file is deleted before saving again. It is not recreated, which shows that a Save with
  // nothing changed since the last one writes nothing.
  std::filesystem::remove(dir / "Kelvo.ini");
  ASSERT_TRUE(pcs.Save(config, error));
  EXPECT_FALSE(std::filesystem::exists(dir / "Kelvo.ini")) << "unchanged: nothing written";
}

// The entry is KelvoOut.desktop in $XDG_CONFIG_HOME/autostart. Its Exec line runs the given
// program with "/tray".
TEST(Autostart, EntryRunsTheSameProgramWithTray) {
  test::TTempDir dir;
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  // The folder name holds quotes, a dollar sign, backquotes, a percent sign and a backslash, all
  // of which are special in a desktop-entry Exec line.
  const std::string program = (dir / "my \"odd\" $HOME `x` 100% \\ dir/Kelvo").string();
  std::filesystem::create_directories(dir / "my \"odd\" $HOME `x` 100% \\ dir");
  WriteAutostart(program);
  EXPECT_EQ(AutostartPath(), dir / "autostart" / "KelvoOut.desktop");
  EXPECT_TRUE(AutostartEnabled());
  EXPECT_EQ(AutostartCommand(), (std::vector<std::string>{program, "/tray"}));
  const std::string text = ReadAll(AutostartPath());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // In desktop entries, % starts field codes such as %f, so a literal percent sign has to be
  // written as %%.
  EXPECT_NE(text.find("100%%"), std::string::npos) << "percent signs are not field codes";
  // Round trip: each argv is quoted into an Exec line, parsed back, and must come out unchanged,
  // including tabs, backslashes and "%f".
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/kelvo", "/tray"}, {"/a b/c", "x y"}, {"/p/\\\\", "a\"b", "$v", "`c`", "%f"}, {"/t/\ttab"}})
    EXPECT_EQ(ParseDesktopExec(DesktopExecLine(argv)), argv) << DesktopExecLine(argv);
  RemoveAutostart();
  EXPECT_FALSE(AutostartEnabled());
  RemoveAutostart();  // missing: nothing to do
  // A folder that cannot be created is an error the caller shows.
  std::ofstream(dir / "blocker") << "x";
  setenv("XDG_CONFIG_HOME", (dir / "blocker").c_str(), 1);
  EXPECT_THROW(WriteAutostart(program), EKelvoAutostart);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// TServerBrand stores the server's name and logo in the config and the logo file in Dir.
// SendLogoGet counts the logo requests in Asks, and Log collects log lines in Logged. Hash is the
// first 16 hex digits of the logo's SHA-256, the form the BRAND and LOGO messages carry.
class ServerBrandTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  TKelvoConfig Config{{(Dir / "exe.ini").string(), (Dir / "Kelvo.ini").string()}, {}};
  TServerBrand Brand{Config, Dir.Path().string()};
  int Asks = 0;
  std::vector<std::string> Logged;
  TBytes Logo = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  std::string Hash = BytesToHex(Sha256(Logo)).substr(0, 16);
  std::vector<std::string> Parts;

  void SetUp() override {
    Brand.SendLogoGet = [this] { ++Asks; };
    Brand.Log = [this](const std::string& T) { Logged.push_back(T); };
    const std::string b64 = Base64Encode(Logo);
    // n is the base64 length divided by 3, rounded up. For example, 22 bytes give 32 base64
    // characters, n = 11, and the parts are 11, 11 and 10 characters long.
    const std::size_t n = (b64.size() + 2) / 3;
    for (std::size_t i = 0; i < b64.size(); i += n) Parts.push_back(b64.substr(i, n));
    ASSERT_EQ(Parts.size(), 3u);
  }
  std::string LogoMessage(std::size_t AIndex, const std::string& AHash) const {
    // Message layout: LOGO, the hash, the part index, the part count 3, then the base64 part.
    return "LOGO " + AHash + " " + std::to_string(AIndex) + " 3 " + Parts[AIndex];
  }
};

TEST_F(ServerBrandTest, LogoInThreePartsIsCheckedAndStored) {
  const std::string name = Base64Encode(TByteView(reinterpret_cast<const std::uint8_t*>("Acme Help"), 9));
  // BRAND carries the hash, the part count and the base64 name. A hash that has no stored logo yet
  // triggers one logo request.
  EXPECT_TRUE(Brand.Handle("BRAND " + Hash + " 3 " + name, 1000));
  EXPECT_EQ(Asks, 1);
  Config.Reload();
  EXPECT_EQ(Config.ReadUserString("ServerBrand", "Name", ""), "Acme Help");
  // Handle returns true only when something is stored. Part 2, a part with another hash, and part
  // 0 do not complete the logo, so each returns false until part 1 arrives.
  EXPECT_FALSE(Brand.Handle(LogoMessage(2, Hash), 1100));
  EXPECT_FALSE(Brand.Handle(LogoMessage(0, "0000000000000000"), 1100)) << "another hash is ignored";
  EXPECT_FALSE(Brand.Handle(LogoMessage(0, Hash), 1100));
  EXPECT_TRUE(Brand.Handle(LogoMessage(1, Hash), 1200));
  Config.Reload();
  EXPECT_EQ(Config.ReadUserString("ServerBrand", "LogoFile", ""), (Dir / "ServerLogo.png").string());
  EXPECT_EQ(ReadAll(Dir / "ServerLogo.png"), std::string(Logo.begin(), Logo.end()));
  EXPECT_EQ(Logged, (std::vector<std::string>{"Server logo received"}));
  // The same hash again with the file present: nothing to fetch.
  Brand.Handle("BRAND " + Hash + " 3 -", 2000);
  EXPECT_EQ(Asks, 1);
  // No logo any more: the file and the keys go.
  Brand.Handle("BRAND - 0 -", 3000);
  EXPECT_FALSE(std::filesystem::exists(Dir / "ServerLogo.png"));
}

TEST_F(ServerBrandTest, AMissingPartIsAskedForThreeTimesFiveSecondsApartThenDropped) {
  Brand.Handle("BRAND " + Hash + " 3 -", 0);
  Brand.Handle(LogoMessage(0, Hash), 10);
  Brand.Handle(LogoMessage(2, Hash), 10);
  // Tick runs only on whole seconds. Each repeated request therefore comes at the first tick after
  // its wait, and after three requests in all the download is given up.
  for (std::uint64_t t = 1000; t <= 30000; t += 1000) Brand.Tick(t);
  EXPECT_EQ(Asks, 3) << "at 0, 6 and 12 s";
  EXPECT_FALSE(Brand.Awaiting());
  EXPECT_FALSE(Brand.Handle(LogoMessage(1, Hash), 31000)) << "dropped: a late part changes nothing";
  EXPECT_FALSE(std::filesystem::exists(Dir / "ServerLogo.png"));
}

// All three parts arrive, but their content does not match the announced hash. Nothing is written,
// nothing is logged, and no download stays pending.
TEST_F(ServerBrandTest, HashMismatchDropsTheLogoSilently) {
  const std::string wrong = "0123456789ABCDEF";
  Brand.Handle("BRAND " + wrong + " 3 -", 0);
  for (std::size_t i = 0; i < 3; ++i) Brand.Handle(LogoMessage(i, wrong), 10);
  EXPECT_FALSE(Brand.Awaiting());
  EXPECT_FALSE(std::filesystem::exists(Dir / "ServerLogo.png"));
  EXPECT_TRUE(Logged.empty());
}

}  // namespace
}  // namespace kelvo
