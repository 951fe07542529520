// The relay's line stores on disk: the session log and its archive, the report store and its
// escaping, the uptime record, the usage report's due rule and HTML, and text cutting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/SanitizeText.h"
#include "relay/RelayReport.h"
#include "relay/RelayReports.h"
#include "relay/RelayScreen.h"
#include "relay/RelaySessions.h"
#include "relay/RelayStoreControl.h"
#include "relay/RelayUptime.h"
#include "tests/relay/RelayStoreTestSupport.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test::LocalUnix;
using test::TTempDir;

// Reads in binary so the CRLF endings reach the comparisons unchanged; a file that cannot be
// opened gives an empty string.
std::string ReadAll(const fs::path& APath) {
  std::ifstream In(APath, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Builds a session that ended at AEnded and lasted ASeconds, so it started ASeconds earlier;
// Session(1000, 60) starts at 940. The fields follow the aggregate order started, ended, seconds,
// helper, helped, address.
TSupportSession Session(std::int64_t AEnded, std::int32_t ASeconds, std::string AHelper = "111 111 111",
                        std::string AHelped = "222 222 222") {
  return {AEnded - ASeconds, AEnded, ASeconds, std::move(AHelper), std::move(AHelped), "10.0.0.1"};
}

// Max counts characters, not bytes: "a€b" cut to 2 keeps four bytes, and a four-byte character cut
// to 1 stays whole.
TEST(RelayStores, CutUtf8NeverSplitsACharacter) {
  struct {
    std::string Text;
    std::size_t Max;
    std::string Want;
  } Cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},          // two-byte characters
      {"a\xe2\x82\xac" "b", 2, "a\xe2\x82\xac"},                   // a three-byte character kept whole
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},                 // four bytes
      {"", 3, ""},
      {"abc", 0, ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(CutUtf8(C.Text, C.Max), C.Want) << C.Text << " " << C.Max;
}

// 6000 session lines plus one short line make 6001 lines; only the last 5000 are kept, and the
// short one among them is skipped, which leaves sessions 1001 to 5999, that is 4999.
TEST(RelayStores, SessionLogKeepsTheLast5000AndShowsNewestFirst) {
  TTempDir Dir;
  const std::int64_t Base = LocalUnix(2026, 3, 2, 12, 0, 0);
  {
    std::ofstream Out(Dir.Path() / "SupportSessions.txt", std::ios::binary);
    // Session i ends at Base+i and lasts i seconds, so every line starts at Base and the lines
    // differ only in end and length.
    for (int i = 0; i < 6000; ++i) Out << SupportSessionLine(Session(Base + i, i)) << "\r\n";
    Out << "short\tline\r\n";  // fewer than six fields: skipped
  }
  TSupportLog Log(Dir.Str(), [&] { return Base + 10000; });
  // The range runs from 0 to far past the newest end, so every kept session is counted.
  EXPECT_EQ(Log.Between(0, Base + 100000).size(), 4999u);  // the last 5000 lines, one of them short
  const std::string Ten = Log.RecentText(10);
  std::vector<std::string> Lines;
  // Splits the text on CRLF, relying on each line of RecentText ending with one.
  for (std::size_t P = 0; P < Ten.size();) {
    const auto E = Ten.find("\r\n", P);
    Lines.push_back(Ten.substr(P, E - P));
    P = E + 2;
  }
  ASSERT_EQ(Lines.size(), 10u);
  EXPECT_EQ(Lines[0], SupportSessionLine(Session(Base + 5999, 5999)));
  EXPECT_EQ(Lines[9], SupportSessionLine(Session(Base + 5990, 5990)));

  // A hand-edited Seconds beyond 32 bits reads as 0, and usage sums do not wrap.
  TSupportSession Parsed;
  std::string Line = SupportSessionLine(Session(Base, 5));
  // 4294967301 is 2^32 + 5, so a value cut to 32 bits would read as 5; the test expects 0 instead.
  Line.replace(Line.find("\t5\t"), 3, "\t4294967301\t");
  ASSERT_TRUE(ParseSupportSessionLine(Line, Parsed));
  EXPECT_EQ(Parsed.Seconds, 0);
  // Three sessions of 2000000000 s add up to 6000000000 s, beyond 32 bits; that is 1666666 hours
  // and 2400 s, shown as 1666666:40:00.
  std::vector<TSupportSession> Long(3, Session(Base, 2000000000));
  EXPECT_NE(UsageReportHtml(Long, {}, "S", Base - 10, Base + 10).find("1666666:40:00"), std::string::npos);
}

TEST(RelayStores, SessionLogBetweenAndArchive) {
  TTempDir Dir;
  std::int64_t Now = LocalUnix(2026, 3, 2, 12, 0, 0);
  TSupportLog Log(Dir.Str(), [&] { return Now; });
  Log.Add(Session(Now - 70 * 86400, 60));  // older than 62 days: leaves with the archive
  Log.Add(Session(Now - 3 * 86400, 60));
  Log.Add(Session(Now - 2 * 86400, 60));
  // From and To are the end times of the second and third sessions; Between counts an end equal to
  // From and leaves out one equal to To.
  const std::int64_t From = Now - 3 * 86400, To = Now - 2 * 86400;
  auto In = Log.Between(From, To);
  ASSERT_EQ(In.size(), 1u) << "ended at from is in, ended at to is out";
  EXPECT_EQ(In[0].Ended, From);

  const std::string Before = ReadAll(Log.FileName());
  // Archive takes a folder path with a trailing slash and returns the archive file's path; the
  // copy must match the log byte for byte, and the log file is gone afterwards.
  const std::string Path = Log.Archive((Dir.Path() / "Archive").string() + "/");
  EXPECT_EQ(ReadAll(Path), Before);
  EXPECT_FALSE(fs::exists(Log.FileName()));
  EXPECT_EQ(Log.RecentText(0), "");
  // The two sessions of the last week still count after archiving, though the log file was
  // removed.
  EXPECT_EQ(Log.Between(Now - 7 * 86400, Now).size(), 2u) << "the week's count is unchanged";
  // A second archive in the same second gets its own name; the first is never replaced.
  const std::string Second = Log.Archive((Dir.Path() / "Archive").string() + "/");
  EXPECT_NE(Second, Path);
  EXPECT_EQ(ReadAll(Path), Before);

  // After a restart the archived entries still count but are not shown; new ones are.
  Log.Add(Session(Now, 30));
  // A new log on the same folder counts the two archived sessions of the week plus the new one; To
  // is Now+1 because an end equal to To is left out.
  TSupportLog Again(Dir.Str(), [&] { return Now; });
  EXPECT_EQ(Again.Between(Now - 7 * 86400, Now + 1).size(), 3u);
  EXPECT_EQ(Again.RecentText(0), SupportSessionLine(Session(Now, 30)) + "\r\n");

  // A folder that cannot be made is an error with the folder's name.
  std::ofstream(Dir.Path() / "file") << "x";
  try {
    Log.Archive((Dir.Path() / "file" / "sub").string() + "/");
    FAIL() << "no error";
  } catch (const std::runtime_error& E) {
    EXPECT_NE(std::string(E.what()).find("Could not make the folder"), std::string::npos);
  }
}

// On disk a tab becomes \t, both CRLF and a lone LF become \n, and a backslash is doubled; \n
// reads back as CRLF, so a lone LF comes back as CRLF.
TEST(RelayStores, ReportFieldsEscapeAndReadBack) {
  struct {
    std::string Stored, Written, Read;
  } Cases[] = {
      {"a\tb", "a\\tb", "a\tb"},
      {"one\r\ntwo", "one\\ntwo", "one\r\ntwo"},
      {"one\ntwo", "one\\ntwo", "one\r\ntwo"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"keep \\x", "keep \\\\x", "keep \\x"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(EscapeReportField(C.Stored), C.Written) << C.Stored;
    EXPECT_EQ(UnescapeReportField(C.Written), C.Read) << C.Written;
  }
  // Read side of hand-written texts: unknown escapes and a trailing backslash stay.
  EXPECT_EQ(UnescapeReportField("\\q\\"), "\\q\\");

  TTempDir Dir;
  TSessionReport R;
  R.Received = R.Ended = LocalUnix(2026, 3, 2, 10, 0, 0);
  // A start of 0 is written as an empty field and read back as 0.
  R.Started = 0;  // written empty, read back as 0
  R.Seconds = 90;
  R.Billable = true;
  R.BillMinutes = 15;
  R.Customer = "ACME\tInc";
  R.Description = "Line one\r\nLine two\twith tab";
  R.TimesFrom = "client";
  {
    TReportLog Log(Dir.Str());
    Log.Add(R);
  }
  const std::string File = ReadAll(Dir.Path() / "SessionReports.txt");
  // The escaping keeps the description's CRLF and tab inside one line of the file.
  EXPECT_EQ(std::count(File.begin(), File.end(), '\n'), 1) << "one report, one line";
  TReportLog Log(Dir.Str());
  auto Back = Log.Between(R.Ended, R.Ended + 1);
  ASSERT_EQ(Back.size(), 1u);
  EXPECT_EQ(Back[0].Customer, R.Customer);
  EXPECT_EQ(Back[0].Description, R.Description);
  EXPECT_EQ(Back[0].Started, 0);
  EXPECT_TRUE(Back[0].Billable);
  EXPECT_EQ(Back[0].BillMinutes, 15);
}

// 300 reports with 5000-character descriptions make RecentText far longer than one control reply.
TEST(RelayStores, ReportListsFitTheReplyAtWholeLines) {
  TTempDir Dir;
  TReportLog Log(Dir.Str());
  TSessionReport R;
  R.Description = std::string(5000, 'd');
  for (int i = 0; i < 300; ++i) {
    R.Ref = std::to_string(i);
    Log.AddLater(R);
  }
  const std::string Full = Log.RecentText(5000);
  ASSERT_GT(Full.size(), KControlReplyMax);
  const std::string Fit = FitReplyLines(Full);
  EXPECT_LE(Fit.size(), KControlReplyMax);
  EXPECT_EQ(Fit, Full.substr(0, Fit.size()));
  EXPECT_EQ(Fit.substr(Fit.size() - 2), "\r\n");
  // Each line is somewhat over 5000 bytes, so cutting at the last whole line that fits leaves less
  // than 5100 bytes unused.
  EXPECT_GT(Fit.size(), KControlReplyMax - 5100) << "cut at the last line that fits";
}

// Clock reads Now through this, so a test moves time by changing Now.
class UptimeTest : public ::testing::Test {
 protected:
  std::int64_t Now = 1800000000;
  TTempDir Dir;
  TUnixClock Clock = [this] { return Now; };
};

// A silence over 180 s or a clock jump back over 60 s ends the run; each case uses a fresh folder
// and resets Now so no run is read from an earlier case.
TEST_F(UptimeTest, GapsAndClockJumpsStartNewRuns) {
  struct {
    const char* Name;
    std::int64_t Step;
    std::size_t Runs;
  } Cases[] = {
      {"180 s silence continues the run", 180, 1},
      {"181 s silence starts a run", 181, 2},
      {"clock back 60 s continues", -60, 1},
      {"clock back 61 s starts a run", -61, 2},
  };
  for (const auto& C : Cases) {
    TTempDir Fresh;
    Now = 1800000000;
    TUptimeTracker T(Fresh.Str(), Clock);
    // The first Beat comes one second after the tracker starts, and the second one Step seconds
    // later.
    Now += 1;
    T.Beat();
    Now += C.Step;
    T.Beat();
    EXPECT_EQ(T.Runs().size(), C.Runs) << C.Name;
  }
}

// Each line is a start and an end; the line ending before it starts, the one starting at 0 and "x
// y" are dropped, leaving two overlapping runs plus the one that starts now.
TEST_F(UptimeTest, FileLinesAndPercentages) {
  {
    std::ofstream Out(Dir.Path() / "Uptime.txt");
    Out << (Now - 7200) << " " << (Now - 3600) << "\r\n"   // an hour
        << (Now - 5400) << " " << (Now - 1800) << "\r\n"   // overlaps it by half an hour
        << (Now - 100) << " " << (Now - 200) << "\r\n"     // ends before it starts
        << "0 " << (Now - 10) << "\r\n"                    // starts at 0
        << "x y\r\n";
  }
  TUptimeTracker T(Dir.Str(), Clock);
  ASSERT_EQ(T.Runs().size(), 3u) << "two good lines and the new run";
  // Window of the last 2 hours: covered 5400 s of 7200.
  EXPECT_EQ(T.Percent(2), "75.00");
  EXPECT_EQ(T.Percent(24), "75.00") << "the window starts at the first recorded start";
  // Since is the date part, the first ten characters, of the local stamp of the earliest recorded
  // start.
  EXPECT_EQ(T.Since(), LocalStampText(Now - 7200).substr(0, 10));

  TTempDir Fresh;
  TUptimeTracker Young(Fresh.Str(), Clock);
  Now += 30;
  Young.Beat();
  // With 30 s of history every window gives an empty figure; after 60 s the 24-hour figure is
  // 100.00.
  for (int Hours : {24, 168, 720}) EXPECT_EQ(Young.Percent(Hours), "") << Hours;
  Now += 30;
  Young.Beat();
  EXPECT_EQ(Young.Percent(24), "100.00");
}

TEST_F(UptimeTest, SaveFailureIsReportedOnceUntilASaveWorks) {
  TUptimeTracker T(Dir.Str(), Clock);
  // A folder at the temporary file's path makes the save fail at opening.
  const fs::path Blocker = Dir.Path() / "Uptime.txt.tmp";
  fs::create_directory(Blocker);  // the temporary file cannot be opened
  std::vector<std::string> Reports;
  for (int i = 0; i < 3; ++i) {
    Now += 60;
    Reports.push_back(T.Beat());
  }
  // Only the first failure returns a message naming the file; the next two return nothing.
  EXPECT_NE(Reports[0].find("Could not save " + (Dir.Path() / "Uptime.txt").string() + ": "), std::string::npos);
  EXPECT_EQ(Reports[1], "");
  EXPECT_EQ(Reports[2], "");
  fs::remove(Blocker);
  Now += 60;
  EXPECT_EQ(T.Beat(), "");
  fs::create_directory(Blocker);
  Now += 60;
  // A good save in between makes the next failure reported again.
  EXPECT_NE(T.Beat(), "") << "reported again after a good save";
  fs::remove(Blocker);
  T.Stop();
  // After Stop the file holds the last run, whose end is the current Now followed by CRLF.
  EXPECT_NE(ReadAll(Dir.Path() / "Uptime.txt").find(std::to_string(Now) + "\r\n"), std::string::npos);
}

TEST_F(UptimeTest, ConsoleShowsTheFigures) {
  // Builds a 120 by 40 screen and picks the line starting with " UPTIME".
  auto UptimeLine = [](const TScreenInfo& AInfo) {
    for (const auto& L : BuildScreen(TRelaySnapshot{}, AInfo, 120, 40))
      if (L.Text.rfind(" UPTIME", 0) == 0) return L.Text;
    return std::string();
  };
  TScreenInfo Info;
  Info.PipeText = "served by this console";
  // Empty figures show as "-", and given figures get a percent sign.
  EXPECT_EQ(UptimeLine(Info), " UPTIME     24 h -    7 days -    30 days -    (since -)    Manager pipe: served by this console");
  Info.Uptime24h = "99.87";
  Info.Uptime7d = "100.00";
  Info.Uptime30d = "50.00";
  Info.UptimeSince = "2026-03-01";
  EXPECT_EQ(UptimeLine(Info),
            " UPTIME     24 h 99.87%    7 days 100.00%    30 days 50.00%    (since 2026-03-01)    Manager pipe: served by "
            "this console");
}

TEST(RelayStores, UsageReportDueRule) {
  // 2026-03-02 is a Monday.
  TReportSettings S;
  S.SendTo = "boss@example.com";
  // Every 0 to 3 is tried on each day from Monday 2 March to Sunday 8 March, at 06:59 and 07:00;
  // only 07:00 can be due. Every 1 is due each day, 2 only on Monday, 3 each of these days and 0
  // never.
  for (int Every = 0; Every <= 3; ++Every)
    for (int Day = 0; Day < 7; ++Day)
      for (int Minute : {6 * 60 + 59, 7 * 60}) {
        S.Every = Every;
        const std::int64_t Now = LocalUnix(2026, 3, 2 + Day, Minute / 60, Minute % 60, 0);
        const TReportPeriod P = ReportDue(S, Now);
        const bool Want = Minute == 7 * 60 && (Every == 1 || Every == 3 || (Every == 2 && Day == 0));
        EXPECT_EQ(P.Due, Want) << "every " << Every << " day " << Day << " minute " << Minute;
        if (!P.Due) continue;
        const std::int64_t Today = LocalUnix(2026, 3, 2 + Day, 0, 0, 0);
        // A daily period is the day before; a weekly one runs from the previous Monday, 23
        // February, to today; a monthly one is the whole previous month, 1 February to 1 March.
        if (Every == 1) {
          EXPECT_EQ(P.From, LocalUnix(2026, 3, 1 + Day, 0, 0, 0));
          EXPECT_EQ(P.To, Today);
        } else if (Every == 2) {
          EXPECT_EQ(P.From, LocalUnix(2026, 2, 23, 0, 0, 0));
          EXPECT_EQ(P.To, Today);
        } else {
          EXPECT_EQ(P.From, LocalUnix(2026, 2, 1, 0, 0, 0));
          EXPECT_EQ(P.To, LocalUnix(2026, 3, 1, 0, 0, 0));
        }
      }
  // Already sent this period; and nowhere to send it.
  const std::int64_t Tuesday = LocalUnix(2026, 3, 3, 9, 0, 0);
  struct {
    int Every;
    std::int64_t LastSent;
    std::string To;
    bool Due;
  } Cases[] = {
      {1, LocalUnix(2026, 3, 3, 0, 0, 0), S.SendTo, false},
      {1, LocalUnix(2026, 3, 2, 0, 0, 0), S.SendTo, true},
      {2, LocalUnix(2026, 2, 23, 0, 0, 0), S.SendTo, false},  // Monday missed: not on Tuesday
      {3, LocalUnix(2026, 3, 1, 0, 0, 0), S.SendTo, false},
      {3, LocalUnix(2026, 2, 1, 0, 0, 0), S.SendTo, true},
      {1, 0, " ", false},
  };
  // On Tuesday a daily report with LastSent at Tuesday midnight is not due, but one with Monday
  // midnight is; a weekly report missed on Monday is not sent on Tuesday; a blank address is never
  // due.
  for (const auto& C : Cases) {
    TReportSettings T{C.To, C.Every, C.LastSent};
    EXPECT_EQ(ReportDue(T, Tuesday).Due, C.Due) << C.Every << " " << C.LastSent;
  }
  // A period of one whole day shows one date, a longer one shows the first and last days, and
  // bounds not at midnight show the time as well.
  EXPECT_EQ(ReportPeriodText(LocalUnix(2026, 3, 1, 0, 0, 0), LocalUnix(2026, 3, 2, 0, 0, 0)), "2026-03-01");
  EXPECT_EQ(ReportPeriodText(LocalUnix(2026, 2, 23, 0, 0, 0), LocalUnix(2026, 3, 2, 0, 0, 0)),
            "2026-02-23 to 2026-03-01");
  EXPECT_EQ(ReportPeriodText(LocalUnix(2026, 3, 1, 9, 5, 0), LocalUnix(2026, 3, 2, 9, 5, 0)),
            "2026-03-01 09:05 to 2026-03-02 09:05");
}

TEST(RelayStores, ReportSettingsFile) {
  TTempDir Dir;
  struct {
    std::string Ini;
    int Every;
    bool HasLast;
  } Cases[] = {
      {"[Report]\r\nTo= a@b.c \r\nEvery=9\r\nLastSent=2026-03-01\r\n", 3, true},
      {"[Report]\r\nEvery=-2\r\nLastSent=2026-3-01\r\n", 0, false},
      {"[Report]\r\nEvery=2\r\nLastSent=2026-02-30\r\n", 2, false},
  };
  // Every above 3 reads as 3 and below 0 as 0; a LastSent without zero padding or on a day that
  // does not exist reads as 0.
  for (const auto& C : Cases) {
    std::ofstream(Dir.Path() / "Report.ini", std::ios::binary) << C.Ini;
    const TReportSettings S = LoadReportSettings(Dir.Str());
    EXPECT_EQ(S.Every, C.Every) << C.Ini;
    EXPECT_EQ(S.LastSent != 0, C.HasLast) << C.Ini;
  }
  TReportSettings S{"x@y.z", 1, LocalUnix(2026, 3, 1, 0, 0, 0)};
  SaveReportSettings(Dir.Str(), S);
  // SaveReportSettings writes LastSent as a date.
  EXPECT_NE(ReadAll(Dir.Path() / "Report.ini").find("LastSent=2026-03-01"), std::string::npos);
}

TEST(RelayStores, UsageReportHtmlParsesWithItsTables) {
  const std::int64_t From = LocalUnix(2026, 2, 23, 0, 0, 0), To = LocalUnix(2026, 3, 2, 0, 0, 0);
  // Helper i has i+1 sessions, so there are 406 sessions in all, 406 minutes or 6:46:00; H127 has
  // the most, 28. The sessions fall on three days and all helped the same PC.
  std::vector<TSupportSession> Sessions;
  for (int i = 0; i < 28; ++i)  // 28 helpers, helper i with i+1 sessions of 60 s
    for (int k = 0; k <= i; ++k)
      Sessions.push_back(Session(From + 3600 + (k % 3) * 86400, 60, "H" + std::to_string(100 + i), "<script>pc"));
  // 201 reports, alternating between "acme" and "ACME", of which the first three are billable at
  // 30 minutes, 1:30 in all.
  std::vector<TSessionReport> Reports(201);
  for (int i = 0; i < 201; ++i) {
    Reports[i].Started = From + i;
    Reports[i].Customer = i % 2 ? "ACME" : "acme";
    Reports[i].Contact = i == 0 ? "Joe \"J\" <joe>" : "";
    Reports[i].Billable = i < 3;
    Reports[i].BillMinutes = 30;
    Reports[i].HelperID = "111 111 111";
    Reports[i].Description = i == 0 ? std::string(299, 'x') + "\xc3\xa9\xc3\xa9" + "\r\nsecond" : "fixed <b>it</b>";
  }
  // Both documents go through one Python run; the second has no sessions or reports.
  const auto Parsed = test::ParseHtmlAll(
      {UsageReportHtml(Sessions, Reports, "Shop & Co", From, To), UsageReportHtml({}, {}, "S", From, To)});
  const test::THtml& H = Parsed[0];
  EXPECT_TRUE(H.Errors.empty()) << H.Errors;
  EXPECT_EQ(H.Tags.count("script"), 0u);
  EXPECT_EQ(H.Tags.count("b"), 0u);
  auto Has = [&](const std::string& ARow) {
    return std::find(H.Rows.begin(), H.Rows.end(), ARow) != H.Rows.end();
  };
  EXPECT_NE(H.Text.find("Shop & Co \u00b7 2026-02-23 to 2026-03-01"), std::string::npos);
  EXPECT_TRUE(Has("Help sessions|406"));
  EXPECT_TRUE(Has("Total time|6:46:00"));
  EXPECT_TRUE(Has("Average session|0:01:00"));
  EXPECT_TRUE(Has("Helpers|28"));
  EXPECT_TRUE(Has("PCs helped|1"));
  EXPECT_TRUE(Has("Helper|Sessions|Time"));
  // Only 25 of the 28 helpers are listed, longest time first, then "... and 3 more".
  EXPECT_TRUE(Has("H127|28|0:28:00")) << "longest first";
  EXPECT_TRUE(Has("... and 3 more"));
  EXPECT_TRUE(Has("<script>pc|406|6:46:00"));
  EXPECT_TRUE(Has("Day|Sessions|Time"));
  EXPECT_TRUE(Has("Customer|Reports|Billable"));
  EXPECT_TRUE(Has("acme|201|1:30")) << "customers grouped without regard to case";
  EXPECT_TRUE(Has("... and 1 more (Manager: Session reports, Export)"));
  // The contact follows the customer after a line break, and the description is cut at 300
  // characters: 299 x's, one é and "...".
  EXPECT_TRUE(Has(LocalStampText(From).substr(0, 16) + "|acme\nJoe \"J\" <joe>|111 111 111||0:30|" +
                  std::string(299, 'x') + "\u00e9...")) << "cut at 300 characters";
  EXPECT_TRUE(Has(LocalStampText(From + 4).substr(0, 16) + "|acme|111 111 111||not billed|fixed <b>it</b>"));
  EXPECT_NE(H.Text.find("201 report(s), 1:30 billable (hours:minutes)."), std::string::npos);
  EXPECT_NE(H.Text.find("Sent by your Kelvo Out Relay server."), std::string::npos);

  const test::THtml& Empty = Parsed[1];
  EXPECT_NE(Empty.Text.find("There were no help sessions in this period."), std::string::npos);
  // The empty report has no helper table.
  EXPECT_FALSE(std::find(Empty.Rows.begin(), Empty.Rows.end(), "Helper|Sessions|Time") != Empty.Rows.end());
}

}  // namespace
}  // namespace kelvo
