#pragma once
// A program started by a test: argv (no shell), extra environment, standard output and error
// into a file the test can read. Ended by its process id (SIGTERM, then SIGKILL after a bounded
// wait) when the object goes; it also dies with the test process.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::testing {

class TTestProcess {
 public:
  TTestProcess() = default;
  ~TTestProcess() { Stop(); }
  TTestProcess(const TTestProcess&) = delete;
  TTestProcess& operator=(const TTestProcess&) = delete;

  struct TStartOptions {
    // Run as this user and group (no supplementary groups) when Uid is not 0; root only.
    uid_t Uid = 0;
    gid_t Gid = 0;
    // Start from an empty environment: the program gets only AEnv.
    bool EmptyEnvironment = false;
  };

  // AOutput receives standard output and error (appended). An AEnv pair ("-NAME", "") removes
  // NAME from the environment. False with AError when it fails.
  bool Start(const std::vector<std::string>& AArgv,
             const std::vector<std::pair<std::string, std::string>>& AEnv, const std::filesystem::path& AOutput,
             std::string& AError) {
    return Start(AArgv, AEnv, AOutput, AError, TStartOptions{});
  }
  bool Start(const std::vector<std::string>& AArgv,
             const std::vector<std::pair<std::string, std::string>>& AEnv, const std::filesystem::path& AOutput,
             std::string& AError, const TStartOptions& AOptions);
  pid_t Pid() const { return FPid; }
  bool Running();
  // Waits up to AMs for the process to end by itself; its exit code, or -1 (still running or
  // killed by a signal).
  int WaitExit(int AMs);
  // SIGTERM, up to AGraceMs to end, then SIGKILL. Returns the exit code as WaitExit does.
  int Stop(int AGraceMs = 3000);
  std::string Output() const;

 private:
  pid_t FPid = -1;
  int FStatus = -1;
  bool FReaped = false;
  std::filesystem::path FOutput;
};

}  // namespace kelvo::testing
