#pragma once
// A child program for media tests and benchmarks whose standard output is read line by line
// with bounded waits; ended by its id when the object goes (or when the test process dies).
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::testing {

class TLineChild {
 public:
  // Starts AArgv[0] (searched in PATH) with AEnv ("NAME=value") added to this environment.
  // Standard error goes to the null device unless AKeepStderr. Failed() tells whether it ran.
  explicit TLineChild(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv = {},
                      bool AKeepStderr = false);
  ~TLineChild();
  TLineChild(const TLineChild&) = delete;
  TLineChild& operator=(const TLineChild&) = delete;

  bool Failed() const { return FPid <= 0; }
  pid_t Pid() const { return FPid; }

  // The next line that starts with APrefix (earlier lines are kept in Lines()); false after
  // AMs milliseconds or at the end of the output.
  bool WaitLine(const std::string& APrefix, std::string& ALine, int AMs = 5000);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return FLines; }
  // Reads what arrives within AMs milliseconds, then returns every line read so far.
  const std::vector<std::string>& Collect(int AMs);

  // SIGTERM, then SIGKILL after AGraceMs; returns the exit status as waitpid gives it.
  int Stop(int AGraceMs = 2000);
  // User and system CPU seconds of the ended child (valid after Stop).
  double CpuSeconds() const { return FCpu; }

 private:
  bool ReadSome(int AMs);

  pid_t FPid = -1;
  int FOut = -1;
  std::string FBuffer;
  std::vector<std::string> FLines;
  std::size_t FSeen = 0;  // lines already handed out by WaitLine
  double FCpu = 0;
  bool FEnded = false;
};

// A private PulseAudio daemon for tests: a null sink as the default sink, a native socket in a
// temporary folder, no hardware, no autospawn. PULSE_SERVER points at it (set in this process
// by Use(), and given to child programs through Env()).
class TPulseDaemon {
 public:
  // ASinkArgs: extra arguments of module-null-sink (for example "format=float32le rate=48000").
  // AMoreSinks: further null sinks as "name arguments" (the first sink stays the default).
  static std::unique_ptr<TPulseDaemon> Start(const std::string& ASinkArgs, std::string& AError,
                                             const std::vector<std::string>& AMoreSinks = {});
  ~TPulseDaemon();

  const std::string& Server() const { return FServer; }
  std::vector<std::string> Env() const;
  void Use() const;
  static constexpr const char* kSink = "kelvo_null";

 private:
  TPulseDaemon() = default;
  std::string FDir;
  std::string FServer;
  std::unique_ptr<TLineChild> FChild;
};

}  // namespace kelvo::testing
