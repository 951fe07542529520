#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/ChildProcess.h"
#include "base/FileRead.h"
#include "TempDir.h"

using namespace kelvo;

namespace {
std::uint64_t ElapsedMs(std::chrono::steady_clock::time_point AStart) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count());
}
}  // namespace

TEST(ChildProcess, RunsArgvWithoutAShellAndCapturesItsResult) {
  test::TTempDir dir;
  TProcessOptions inDir;
  inDir.WorkingDir = dir.Path();
  TProcessOptions withEnv;
  withEnv.Environment = {{"KELVO_X", "from parent"}};
  TProcessOptions withStdin;
  withStdin.StdinText = "line one\nline two\n";

  const struct {
    std::vector<std::string> argv;
    TProcessOptions options;
    std::string out, err;
    int exitCode, signal;
  } cases[] = {
      // Arguments travel as they are: no word splitting, no substitution, no globbing.
      {{"echo", "a  b", "$(id)", ";ls", "*"}, {}, "a  b $(id) ;ls *\n", "", 0, 0},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, "out\n", "err\n", 3, 0},
      {{"sh", "-c", "echo \"$KELVO_X\""}, withEnv, "from parent\n", "", 0, 0},
      {{"pwd"}, inDir, dir.Path().string() + "\n", "", 0, 0},
      {{"cat"}, withStdin, "line one\nline two\n", "", 0, 0},
      {{"cat"}, {}, "", "", 0, 0},  // standard input is empty, not this process's
      {{"sh", "-c", "kill -TERM $$"}, {}, "", "", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    const auto r = RunProcess(c.argv, c.options);
    SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 1 ? c.argv.back() : ""));
    EXPECT_TRUE(r.Started) << r.Error;
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Signal, c.signal);
    EXPECT_FALSE(r.TimedOut);
  }

  const auto missing = RunProcess({"kelvo-no-such-program"});
  EXPECT_FALSE(missing.Started);
  EXPECT_NE(missing.Error.find("kelvo-no-such-program"), std::string::npos);
  EXPECT_FALSE(RunProcess({}).Started);
}

TEST(ChildProcess, LargeInputAndOutputFlowBothWaysAndOutputIsCapped) {
  TProcessOptions big;
  big.StdinText.assign(3 * 1024 * 1024, 'k');  // more than any pipe holds
  const auto echoed = RunProcess({"cat"}, big);
  EXPECT_EQ(echoed.Stdout.size(), big.StdinText.size());
  EXPECT_EQ(echoed.Stdout, big.StdinText);

  TProcessOptions capped;
  capped.MaxOutputBytes = 1000;
  const auto r = RunProcess({"head", "-c", "100000", "/dev/zero"}, capped);
  EXPECT_EQ(r.Stdout.size(), 1000u);
  EXPECT_TRUE(r.OutputTruncated);
  EXPECT_EQ(r.ExitCode, 0);

  // A child that stops reading early must not hurt this process (no SIGPIPE).
  const auto early = RunProcess({"head", "-c", "10"}, big);
  EXPECT_EQ(early.Stdout.size(), 10u);
}

TEST(ChildProcess, TimeOutKillsTheChildAndItsHelpers) {
  TProcessOptions options;
  options.TimeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open; it must be killed along with the shell.
  const auto r = RunProcess({"sh", "-c", "sleep 30 & echo started; wait"}, options);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.Stdout, "started\n");
  EXPECT_FALSE(r.Succeeded());
  EXPECT_LT(ElapsedMs(start), 20'000u) << "hung";

  // A child that exits while a helper it left behind still holds the pipe: no hang.
  const auto start2 = std::chrono::steady_clock::now();
  const auto left = RunProcess({"sh", "-c", "sleep 30 & echo done"});
  EXPECT_EQ(left.Stdout, "done\n");
  EXPECT_TRUE(left.Succeeded());
  EXPECT_LT(ElapsedMs(start2), 20'000u) << "hung";
}

TEST(ChildProcess, DetachedProcessHasItsOwnSessionAndNoInheritedDescriptors) {
  test::TTempDir dir;
  const auto report = dir / "report.txt";
  // A descriptor of ours without close-on-exec must not reach the detached program.
  const int leaky = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 50);
  ASSERT_GE(leaky, 50);
  TProcessOptions options;
  options.Environment = {{"KELVO_REPORT", report.string()}};
  options.WorkingDir = dir.Path();
  pid_t pid = 0;
  std::string error;
  // Writes "<pid> <session>", then the shell's open descriptors one per line, then its folder.
  ASSERT_TRUE(StartDetached({"sh", "-c",
                             "read -r p c st pp pg sid rest < /proc/$$/stat; "
                             "echo \"$$ $sid\" > \"$KELVO_REPORT.part\"; "
                             "ls /proc/$$/fd >> \"$KELVO_REPORT.part\"; "
                             "pwd >> \"$KELVO_REPORT.part\"; "
                             "mv \"$KELVO_REPORT.part\" \"$KELVO_REPORT\""},
                            options, &pid, &error))
      << error;
  ::close(leaky);
  EXPECT_GT(pid, 0);
  std::string text;
  for (int i = 0; i < 1000 && !ReadFileText(report, text); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream in(text);
  pid_t reportedPid = 0, session = 0;
  in >> reportedPid >> session;
  EXPECT_EQ(reportedPid, pid);
  EXPECT_NE(session, ::getsid(0));
  std::vector<std::string> fds;
  std::string word;
  while (in >> word && word[0] != '/') fds.push_back(word);
  // 0, 1 and 2, and whatever the shell opens for itself, but nothing of ours.
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaky)), fds.end()) << text;
  EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + std::min<std::size_t>(fds.size(), 2)),
            (std::vector<std::string>{"0", "1"}))
      << text;
  EXPECT_EQ(word, dir.Path().string());
  // It is not our child, so it can never become our zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  EXPECT_FALSE(StartDetached({"kelvo-no-such-program"}, {}, nullptr, &error));
  TProcessOptions badDir;
  badDir.WorkingDir = "/no/such/folder";
  EXPECT_FALSE(StartDetached({"/bin/sh"}, badDir, nullptr, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}
