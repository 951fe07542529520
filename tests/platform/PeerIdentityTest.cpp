// The program identity of a peer process, against real processes: the same file, a copy, the
// old file after an atomic replace, a traced process and loader variables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/PeerIdentity.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// A sleeping process started from AProgram with AEnv as its whole environment; killed at the end.
class TSleeper {
 public:
  TSleeper(const std::string& AProgram, std::vector<std::string> AEnv = {}, bool ATraced = false) {
    FPid = fork();
    if (FPid == 0) {
      if (ATraced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      std::vector<char*> envp;
      for (auto& e : AEnv) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(AProgram.c_str()), const_cast<char*>("30"), nullptr};
      execve(AProgram.c_str(), argv, envp.data());
      _exit(127);
    }
    if (ATraced) {
      int status = 0;
      waitpid(FPid, &status, 0);  // stopped at its exec
    } else {
      // Until the exec has happened /proc shows the test program.
      // (its environment shows a moment later than its new program file).
      const std::string proc = "/proc/" + std::to_string(FPid);
      for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::read_symlink(proc + "/exe", ec) == fs::path(AProgram) &&
            (AEnv.empty() || !test::ReadText(proc + "/environ").empty()))
          break;
        usleep(2000);
      }
    }
  }
  ~TSleeper() {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
};

std::string CopyOfSleep(const std::string& APath) {
  fs::copy_file("/bin/sleep", APath, fs::copy_options::overwrite_existing);
  fs::permissions(APath, fs::perms::owner_all);
  return APath;
}

TEST(PeerIdentity, AcceptsOnlyAnUntouchedProcessOfTheSameFile) {
  TTempFolder dir;
  const std::string installed = CopyOfSleep(dir / "Kelvo");
  fs::create_directory(dir / "other");
  const std::string copy = CopyOfSleep(dir / "other/Kelvo");

  TSleeper good(installed);
  EXPECT_EQ(CheckPeerProgram(good.Pid(), installed), "");

  struct TCase {
    const char* Name;
    std::string Program;
    std::vector<std::string> Env;
    bool Traced;
    std::string Reason;
  };
  const std::vector<TCase> cases{
      {"copy elsewhere", copy, {}, false, "\" differs from broker path \"" + installed + "\""},
      {"preload", installed, {"LD_PRELOAD=/nowhere.so"}, false, " has LD_PRELOAD in its environment"},
      {"audit", installed, {"PATH=/bin", "LD_AUDIT=/nowhere.so"}, false, " has LD_AUDIT in its environment"},
      {"library path", installed, {"LD_LIBRARY_PATH=/tmp"}, false, " has LD_LIBRARY_PATH in its environment"},
      {"traced", installed, {}, true, " is traced by PID " + std::to_string(getpid())},
  };
  for (const TCase& c : cases) {
    TSleeper peer(c.Program, c.Env, c.Traced);
    const std::string reason = CheckPeerProgram(peer.Pid(), installed);
    EXPECT_EQ(reason.rfind("Client PID " + std::to_string(peer.Pid()), 0), 0u) << c.Name << ": " << reason;
    EXPECT_NE(reason.find(c.Reason), std::string::npos) << c.Name << ": " << reason;
  }
  EXPECT_EQ(CheckPeerProgram(999999999, installed).rfind("Could not read image path for client PID 999999999", 0), 0u);
}

TEST(PeerIdentity, AfterAnAtomicReplaceOnlyTheNewFileCounts) {
  TTempFolder dir;
  const std::string installed = CopyOfSleep(dir / "Kelvo");
  TSleeper old(installed);
  CopyOfSleep(dir / "Kelvo.new");
  fs::rename(dir / "Kelvo.new", installed);
  const std::string reason = CheckPeerProgram(old.Pid(), installed);
  EXPECT_NE(reason.find("(deleted)\" differs from broker path"), std::string::npos) << reason;
  TSleeper fresh(installed);
  EXPECT_EQ(CheckPeerProgram(fresh.Pid(), installed), "");
}

}  // namespace
}  // namespace kelvo
