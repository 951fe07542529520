/*
 * Runs a program for a test with fork and execvp, sending its output to a file, then tracks it by
 * pid. Start records the output path and pid and clears FReaped; Running, WaitExit and Stop share
 * FPid, FStatus and FReaped, and the first one to reap the child caches its status so later calls
 * return the same code. Output rereads the whole file on each call.
 */
#include "tests/support/TestProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvo::testing {

bool TTestProcess::Start(const std::vector<std::string>& AArgv,
                         const std::vector<std::pair<std::string, std::string>>& AEnv,
                         const std::filesystem::path& AOutput, std::string& AError,
                         const TStartOptions& AOptions) {
  if (AArgv.empty()) {
    AError = "no program";
    return false;
  }
  FOutput = AOutput;
  // A private copy gives the writable char* that execvp's argv needs.
  std::vector<std::string> args = AArgv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = AOutput.string();
  // Taken before fork so the child can tell whether its parent is still the one that started it.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    AError = "fork failed";
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect the death signal would never come, so the child
    // quits instead.
    if (getppid() != parent) _exit(127);
    // A process group of its own.
    setpgid(0, 0);
    if (AOptions.EmptyEnvironment) clearenv();
    for (const auto& [name, value] : AEnv) {
      // Only an empty value with a leading '-' removes; "-NAME" with a value is set as named.
      if (value.empty() && name.front() == '-')
        unsetenv(name.c_str() + 1);
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    // Opened for append, so repeated starts with the same path add to the file rather than
    // overwrite it.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (AOptions.Uid != 0) {
      // Groups first, then gid, then uid, since after setuid the process could no longer change
      // its groups; any failure exits 126.
      if (setgroups(0, nullptr) != 0 || setgid(AOptions.Gid) != 0 || setuid(AOptions.Uid) != 0) _exit(126);
      // A change of user clears the parent-death signal: set it again.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    execvp(argv[0], argv.data());
    // Reached only when execvp failed: exit code 127.
    _exit(127);
  }
  FPid = pid;
  FReaped = false;
  return true;
}

bool TTestProcess::Running() {
  if (FPid <= 0 || FReaped) return false;
  int status = 0;
  // The status is cached, so later calls return false without waiting again.
  if (waitpid(FPid, &status, WNOHANG) == FPid) {
    FReaped = true;
    FStatus = status;
    return false;
  }
  return true;
}

int TTestProcess::WaitExit(int AMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!FReaped) return -1;
  // exit(3) gives 3; a child ended by a signal gives -1.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
}

int TTestProcess::Stop(int AGraceMs) {
  if (FPid <= 0) return -1;
  if (Running()) {
    kill(FPid, SIGTERM);
    // A child ended by SIGTERM through a signal makes WaitExit return -1 but is already reaped, so
    // it is not killed again.
    if (WaitExit(AGraceMs) < 0 && Running()) {
      kill(FPid, SIGKILL);
      // Blocking wait: after SIGKILL the child always ends.
      waitpid(FPid, &FStatus, 0);
      FReaped = true;
    }
  }
  // A process reaped earlier returns its cached code without a signal being sent.
  const int code = FReaped && WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
  return code;
}

std::string TTestProcess::Output() const {
  // A missing file gives an empty string.
  std::ifstream in(FOutput, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelvo::testing
