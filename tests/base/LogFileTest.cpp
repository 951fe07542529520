/*
 * Tests the log writer. Each entry gets a local-time stamp and a CR LF, and line breaks inside an
 * entry become spaces. AppendLine writes a line as given. Past its size limit the log rolls over,
 * keeping one previous generation. Threads and processes writing at once never produce torn or
 * mixed lines. SplitLines and ParseEntry check the output, and TUtcZone pins the time zone.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/FileRead.h"
#include "base/LogFile.h"
#include "base/TickClock.h"
#include "base/TimeText.h"
#include "TempDir.h"

using namespace kelvo;

namespace {

std::string ReadAll(const std::filesystem::path& APath) {
  std::string text;
  ReadFileText(APath, text);
  return text;
}

// Splits at CR LF; every line must end with CR LF.
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < AText.size()) {
    const auto end = AText.find("\r\n", start);
    // A trailing fragment without CR LF fails the test and is not returned as a line.
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line without CR LF: " << AText.substr(start);
      break;
    }
    lines.push_back(AText.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// "yyyy-mm-dd hh:nn:ss  w<writer> n<number> xxx...": true with the two numbers.
bool ParseEntry(const std::string& ALine, int& AWriter, int& ANumber) {
  // A 'd' marks a digit position; every other character must match exactly, including the two
  // spaces after the stamp.
  const std::string stampForm = "dddd-dd-dd dd:dd:dd  w";
  if (ALine.size() < stampForm.size()) return false;
  for (std::size_t i = 0; i < stampForm.size(); ++i)
    if (stampForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ALine[i])) : ALine[i] != stampForm[i])
      return false;
  std::size_t pos = stampForm.size();
  // Reads a run of digits starting at pos and moves pos past them; it fails when no digit is
  // found.
  auto number = [&](int& AOut) {
    const std::size_t start = pos;
    while (pos < ALine.size() && std::isdigit(static_cast<unsigned char>(ALine[pos]))) ++pos;
    if (pos == start) return false;
    AOut = std::stoi(ALine.substr(start, pos - start));
    return true;
  };
  if (!number(AWriter) || ALine.compare(pos, 2, " n") != 0) return false;
  pos += 2;
  if (!number(ANumber) || ALine.compare(pos, 2, " x") != 0) return false;
  // Everything after " x" must be 'x', so a line that runs into part of another line fails to
  // parse.
  return ALine.find_first_not_of('x', pos + 1) == std::string::npos;
}

// Sets TZ to UTC for its lifetime and afterwards restores the old value or unsets it. Calling
// tzset makes local-time conversion follow the change, so the expected stamps below are fixed.
class TUtcZone {
 public:
  TUtcZone() {
    if (const char* tz = std::getenv("TZ")) FOld = tz, FHad = true;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~TUtcZone() {
    FHad ? ::setenv("TZ", FOld.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string FOld;
  bool FHad = false;
};

}  // namespace

TEST(LogFile, WritesStampedCrLfLinesAndKeepsEntriesOnOneLine) {
  TUtcZone utc;
  test::TTempDir dir;
  // Unix time 1700000000000 ms is 2023-11-14 22:13:20 UTC; the 61000 ms advance gives 22:14:21 for
  // the second entry.
  TManualTickClock clock(0, 1'700'000'000'000);
  TLogFile log(dir / "Kelvo.log", KProgramLogLimit, clock);
  ASSERT_TRUE(log.Write("first"));
  clock.Advance(61'000);
  // The CR LF inside the entry becomes two spaces, so the entry stays on one line.
  ASSERT_TRUE(log.Write("two\r\nlines"));
  ASSERT_TRUE(log.AppendLine("2020-01-01 00:00:00  already stamped"));
  EXPECT_EQ(ReadAll(log.Path()),
            "2023-11-14 22:13:20  first\r\n"
            "2023-11-14 22:14:21  two  lines\r\n"
            "2020-01-01 00:00:00  already stamped\r\n");
  EXPECT_EQ(LocalTimeMinutesText(1'700'000'000'000), "2023-11-14 22:13");

  TLogFile nowhere(dir / "missing-folder" / "x.log", KProgramLogLimit);
  // The folder is missing, so Write reports failure by returning false.
  EXPECT_FALSE(nowhere.Write("lost"));
}

TEST(LogFile, RollsOverPastItsLimitKeepingOneGeneration) {
  test::TTempDir dir;
  TLogFile log(dir / "KelvoRelay.log", 100);
  std::vector<std::string> written;
  for (int i = 0; i < 12; ++i) {
    written.push_back("entry " + std::to_string(i) + " with some padding text");
    ASSERT_TRUE(log.Write(written.back()));
  }
  // Each line is 20 + 2 + 30ish + 2 bytes: the file rolls over once it is past 100 bytes, so
  // the current log and the previous generation hold the newest lines in order.
  const auto prev = SplitLines(ReadAll(log.PreviousPath()));
  const auto cur = SplitLines(ReadAll(log.Path()));
  ASSERT_FALSE(prev.empty());
  ASSERT_FALSE(cur.empty());
  // Each line is about 53 bytes (19 stamp, 2 spaces, 30 text, 2 CR LF). Two lines already pass
  // 100, so the current file holds at most two.
  EXPECT_LE(cur.size(), 2u);
  // The previous file followed by the current one must equal the last written entries in order;
  // substr(21) drops the 19-character stamp and its two spaces.
  std::vector<std::string> tail(prev);
  tail.insert(tail.end(), cur.begin(), cur.end());
  for (std::size_t i = 0; i < tail.size(); ++i)
    EXPECT_EQ(tail[i].substr(21), written[written.size() - tail.size() + i]);
  // The previous generation is larger than 100 bytes, since it rolled only after passing the
  // limit.
  EXPECT_GT(std::filesystem::file_size(log.PreviousPath()), 100u);
}

TEST(LogFile, ConcurrentWritersNeverTearLines) {
  test::TTempDir dir;
  const auto path = dir / "KelvoService.log";
  constexpr int KThreads = 6, KLines = 300;
  const std::string pad(60, 'x');

  // Threads, each pair sharing one object and the pairs using separate objects on one path.
  {
    // Two objects on one path: odd threads use a and even threads use b, so three threads share
    // each object.
    TLogFile a(path, KRelayLogLimit), b(path, KRelayLogLimit);
    std::vector<std::thread> threads;
    for (int t = 0; t < KThreads; ++t)
      threads.emplace_back([&, t] {
        for (int n = 0; n < KLines; ++n)
          (t % 2 ? a : b).Write("w" + std::to_string(t) + " n" + std::to_string(n) + " " + pad);
      });
    for (auto& th : threads) th.join();
  }
  std::vector<std::vector<int>> seen(KThreads);
  for (const auto& line : SplitLines(ReadAll(path))) {
    int w = -1, n = -1;
    ASSERT_TRUE(ParseEntry(line, w, n)) << line;
    ASSERT_TRUE(w >= 0 && w < KThreads) << line;
    seen[w].push_back(n);
  }
  for (int t = 0; t < KThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(KLines)) << t;
    // Each writer's numbers must come back as 0 to 299 in order, with none lost or repeated.
    for (int n = 0; n < KLines; ++n) EXPECT_EQ(seen[t][n], n);  // each writer's order is kept
  }

  // Processes writing one small log that keeps rolling over: every line stays whole.
  std::filesystem::remove(path);
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child has its own object and a 4096-byte limit, so the file rolls over many times
      // across the 900 writes.
      TLogFile log(path, 4096);
      bool ok = true;
      // Every write is tried even after a failure, and the exit code reports whether any failed.
      for (int n = 0; n < KLines; ++n) ok = log.Write("w" + std::to_string(p) + " n" + std::to_string(n) + " " + pad) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TLogFile log(path, 4096);
  for (const auto& file : {log.Path(), log.PreviousPath()})
    for (const auto& line : SplitLines(ReadAll(file))) {
      int w = -1, n = -1;
      EXPECT_TRUE(ParseEntry(line, w, n)) << line;
    }
  // The current file may pass the limit by at most 100 bytes, about one entry of roughly 90 bytes.
  EXPECT_LE(std::filesystem::file_size(log.Path()), 4096u + 100u);
}
