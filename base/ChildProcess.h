#pragma once
// Child processes started from an argument array, never through a shell.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct TProcessOptions {
  // Kill the child (and the processes it started in its group) after this long; 0: no limit.
  std::uint64_t TimeoutMs = 0;
  // Given to the child's standard input, which is then closed; empty: the null device.
  std::string StdinText;
  // Variables added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> Environment;
  // Folder the child starts in; empty: this process's current folder.
  std::filesystem::path WorkingDir;
  // Captured output beyond this many bytes per stream is dropped (OutputTruncated is set).
  std::size_t MaxOutputBytes = 16u * 1024 * 1024;
};

struct TProcessResult {
  bool Started = false;
  std::string Error;      // why it could not be started or waited for
  int ExitCode = -1;      // exit status when it exited
  int Signal = 0;         // the signal that ended it, 0 when it exited
  bool TimedOut = false;  // killed because TimeoutMs passed
  bool OutputTruncated = false;
  std::string Stdout;
  std::string Stderr;
  bool Succeeded() const { return Started && !TimedOut && Signal == 0 && ExitCode == 0; }
};

// Runs AArgv[0] (searched in PATH when it has no "/") with the arguments AArgv and waits for
// it, capturing standard output and error.
TProcessResult RunProcess(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions = {});

// Starts a process that lives on by itself: a session of its own, standard streams on the
// null device, no descriptors of ours, and never left as a zombie of this process.
// Environment and WorkingDir of AOptions apply. On success APid (when given) receives its id.
bool StartDetached(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions = {},
                   pid_t* APid = nullptr, std::string* AError = nullptr);

}  // namespace kelvo
