// Platform pieces of the service: the program ownership check, the non-blocking probe of a
// user's single-instance marker, and starting a program as another user with a built
// environment.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/ProgramOwnership.h"
#include "platform/UserLaunch.h"
#include "platform/UserWindowProbe.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// This uid serves as the other owner in the ownership cases and as the target user of the
// launches.
constexpr uid_t KNobody = 65534;

TEST(ProgramOwnership, OnlyRootMayChangeFileOrFolders) {
  // Making files root-owned and then handing them to another owner needs chown, which needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the fixtures";
  test::TTempFolder dir;  // under /tmp: root-owned with the sticky bit, which is accepted
  chmod(dir.Path().c_str(), 0755);
  fs::create_directories(dir / "a/b");
  const std::string file = dir / "a/b/Kelvo";
  test::WriteText(file, "x");
  chmod(file.c_str(), 0755);
  std::string why;
  EXPECT_TRUE(IsOwnedByRootOnly(file, &why)) << why;

  // Each case spoils one thing, checks that the reason starts with the offending path, then mends
  // it so the next case starts from the passing state.
  struct TCase {
    const char* Name;
    std::function<void()> Spoil;
    std::function<void()> Mend;
    std::string Offender;
  };
  const std::string folder = dir / "a";
  const std::vector<TCase> cases = {
      {"group-writable file", [&] { chmod(file.c_str(), 0775); }, [&] { chmod(file.c_str(), 0755); }, file},
      {"world-writable folder", [&] { chmod(folder.c_str(), 0777); }, [&] { chmod(folder.c_str(), 0755); }, folder},
      {"sticky folder of another owner", [&] { chmod(folder.c_str(), 01777); (void)!chown(folder.c_str(), KNobody, 0); },
       [&] { chmod(folder.c_str(), 0755); (void)!chown(folder.c_str(), 0, 0); }, folder},
      {"file of another owner", [&] { (void)!chown(file.c_str(), KNobody, 0); }, [&] { (void)!chown(file.c_str(), 0, 0); },
       file},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Spoil();
    EXPECT_FALSE(IsOwnedByRootOnly(file, &why));
    EXPECT_EQ(why.rfind(c.Offender, 0), 0u) << why;
    c.Mend();
  }
  // A link is judged by what it points to.
  fs::create_symlink(file, dir / "link");
  // The link itself lies in the temporary folder. Its verdict follows the target's chain, so
  // making folder a world-writable turns it false.
  EXPECT_TRUE(IsOwnedByRootOnly(dir / "link"));
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(IsOwnedByRootOnly(dir / "link"));
  EXPECT_FALSE(IsOwnedByRootOnly(dir / "missing"));
}

TEST(UserMarkerProbe, NeverBlocksAndDoubtMeansRunning) {
  test::TTempFolder dir;
  const uid_t me = geteuid();
  EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me), TMarkerState::msFree);  // no file

  const std::string lock = dir / "KelvoOutGui.lock";
  test::WriteText(lock, "");
  // A marker file that nobody has locked still counts as free.
  EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me), TMarkerState::msFree);
  {
    // The lock is taken through a separate open, so the probe's own descriptor sees it as held.
    // The probe reports held for both the shared and the exclusive lock without waiting.
    int fd = open(lock.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me), TMarkerState::msHeld);
    // Held exclusively, as a starting window holds it for a moment: still no wait.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me), TMarkerState::msHeld);
    close(fd);
  }
  // A file owned by someone other than the expected uid gives unknown rather than free.
  EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me + 1), TMarkerState::msUnknown);  // someone else's file

  // A FIFO or a link planted in its place cannot stall or mislead the probe.
  fs::remove(lock);
  // Opening a FIFO for reading can block until a writer shows up; the probe reports unknown
  // instead.
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me), TMarkerState::msUnknown);
  fs::remove(lock);
  test::WriteText(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", lock);
  EXPECT_EQ(ProbeUserMarker(dir.Path(), "KelvoOutGui", me), TMarkerState::msUnknown);
}

TEST(UserRuntime, OnlyTheUsersOwnFolder) {
  test::TTempFolder dir;
  const uid_t me = geteuid();
  // Only an existing folder named after the uid under the base is returned; otherwise the result
  // is an empty string.
  EXPECT_EQ(UserRuntimeFolder(me, dir.Path()), "");
  fs::create_directories(dir / std::to_string(me));
  EXPECT_EQ(UserRuntimeFolder(me, dir.Path()), dir / std::to_string(me));
  EXPECT_EQ(UserRuntimeFolder(me + 1, dir.Path()), "");
}

TEST(SessionEnvironment, NeedsDisplayAndAuthority) {
  TLoginSession session{"7", "user", "x11", "active", KNobody, "", 0};
  TSessionEnvironment env = BuildSessionEnvironment(session, KNobody);
  EXPECT_FALSE(env.Ok);
  // An empty display is refused before any authority file is looked for.
  EXPECT_NE(env.Error.find("no X display"), std::string::npos) << env.Error;
  session.Display = ":5";  // nobody's home has no authority file
  env = BuildSessionEnvironment(session, KNobody);
  EXPECT_FALSE(env.Ok);
  EXPECT_NE(env.Error.find("no X authority"), std::string::npos) << env.Error;
}

TEST(UserLaunch, RunsAsTheUserWithExactlyTheGivenEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  test::TTempFolder dir;
  // The folder is opened to everyone so the launched user can write its output into it.
  chmod(dir.Path().c_str(), 0777);
  const std::string out = dir / "out";
  setenv("KELVO_ROOT_ONLY", "secret", 1);
  pid_t pid = 0;
  std::string error;
  // The script writes to a .tmp file and then renames it, so the poll below never reads a
  // half-written file.
  ASSERT_TRUE(LaunchAs(KNobody, {"/bin/sh", "-c", "{ id -u; id -g; env; } > " + out + ".tmp; mv " + out + ".tmp " + out},
                       {"HOME=/nonexistent", "DISPLAY=:5"}, dir.Path(), true, &pid, &error))
      << error;
  unsetenv("KELVO_ROOT_ONLY");
  EXPECT_GT(pid, 0);
  // Polls for up to 5 seconds: 500 tries of 10 ms.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = test::ReadText(out);
  // The first line comes from id -u, so the child runs as uid 65534.
  EXPECT_EQ(text.rfind("65534\n", 0), 0u) << text;
  EXPECT_NE(text.find("DISPLAY=:5"), std::string::npos) << text;
  EXPECT_EQ(text.find("KELVO_ROOT_ONLY"), std::string::npos) << text;

  // A program that cannot be started is reported, not left behind.
  EXPECT_FALSE(LaunchAs(KNobody, {"/nonexistent/program"}, {}, "/", true, &pid, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(LaunchAs(KNobody, {"/nonexistent/program"}, {}, "/", false, &pid, &error));
}

TEST(UserLaunch, KeptChildIsWatchedAndReaped) {
  pid_t pid = 0;
  std::string error;
  // Launching as the current user needs no root, so this test always runs.
  ASSERT_TRUE(LaunchAs(geteuid(), {"/bin/sleep", "30"}, {}, "/", false, &pid, &error)) << error;
  EXPECT_TRUE(ChildRunning(pid));
  kill(pid, SIGTERM);
  bool ended = false;
  // ChildRunning is polled for up to 5 seconds, until it reports that the terminated child has
  // ended.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !ChildRunning(pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kelvo
