#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ProcessWait.h"

namespace kelvo {
namespace {

pid_t StartSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST(ProcessWait, TimesOutOnALiveProcessAndSeesItEnd) {
  pid_t pid = StartSleeper();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForProcessEnd(pid, 50), TProcessWait::pwTimedOut);
  kill(pid, SIGTERM);
  // Not yet reaped: the ended process still counts as ended.
  EXPECT_EQ(WaitForProcessEnd(pid, 10000), TProcessWait::pwEnded);
  int status = 0;
  waitpid(pid, &status, 0);
  // Gone altogether: nothing to open, nothing waited for.
  EXPECT_EQ(WaitForProcessEnd(pid, 10000), TProcessWait::pwNotOpened);
}

TEST(ProcessWait, ProcessIdsThatCannotBeOpened) {
  EXPECT_EQ(WaitForProcessEnd(0, 10000), TProcessWait::pwNotOpened);
  EXPECT_EQ(WaitForProcessEnd(-1, 10000), TProcessWait::pwNotOpened);
  EXPECT_EQ(WaitForProcessEnd(0x3FFFFFFF, 10000), TProcessWait::pwNotOpened);
}

}  // namespace
}  // namespace kelvo
