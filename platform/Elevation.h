#pragma once
// Running one switch of this program with administrator rights through the desktop's
// permission prompt (pkexec), always as an argument array. Starting and waiting are the
// caller's (a window does both without blocking); this says what to start and what came of it.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

inline constexpr int KElevationTimeoutMs = 15000;
// How long a relaunch at start-up waits for somebody to answer the permission prompt.
inline constexpr int KElevationPromptMs = 120000;

struct TElevatedOutcome {
  enum TKind {
    eoDone,      // the switch ran and succeeded
    eoFailed,    // the switch ran and failed (ExitCode)
    eoDenied,    // permission was refused or the prompt was dismissed
    eoNoAgent,   // no permission prompt could be shown (no agent, no polkit)
    eoTimedOut,  // nobody answered in time
    eoNotRun,    // the prompt program could not be started
  } Kind = eoNotRun;
  int ExitCode = -1;
  std::string Detail;  // the prompt program's own message, when it gave one
  // True when the person has to run the command by hand (RootCommandText).
  bool NeedsCommand() const { return Kind == eoNoAgent || Kind == eoTimedOut || Kind == eoNotRun; }
};

// {"pkexec", AProgram, ASwitch}: AProgram must be an absolute path.
std::vector<std::string> ElevatedArgv(const std::string& AProgram, const std::string& ASwitch);

// What a finished (or failed, or timed-out) run of ElevatedArgv means. AError: its standard
// error, or why it could not be started.
TElevatedOutcome ClassifyElevatedRun(bool AStarted, bool ATimedOut, int AExitCode, const std::string& AError);

// The command to type in a terminal instead: "sudo", the program quoted for the shell, the switch.
std::string RootCommandText(const std::string& AProgram, const std::string& ASwitch);

// Starting this program again as administrator, as a window of the same desktop. pkexec clears
// the environment, so it runs /usr/bin/env, which puts back the few variables named here and then
// starts the program: {"pkexec", "/usr/bin/env", "NAME=value"..., AProgram, AParams...}.
// AProgram must be an absolute path.
using TEnvironmentList = std::vector<std::pair<std::string, std::string>>;
std::vector<std::string> ElevatedRelaunchArgv(const std::string& AProgram, const std::vector<std::string>& AParams,
                                              const TEnvironmentList& AEnvironment);
// What an elevated window needs of this process's environment: the X display and its authority
// (the user's ~/.Xauthority when XAUTHORITY is not set: root's home has none), the language, the
// login session and a forced Qt platform. Unset variables are left out.
TEnvironmentList ElevatedWindowEnvironment();

// One elevated relaunch, watched without blocking. pkexec stays this process's own child (it
// refuses a caller whose parent has gone); once permission is given it becomes the program, so
// "started" means its process runs something other than pkexec or env. An exit before that is
// a refusal or a failure.
class TElevatedRelaunch {
 public:
  enum TState { erIdle, erWaiting, erStarted, erFailed };
  TElevatedRelaunch() = default;
  ~TElevatedRelaunch();
  TElevatedRelaunch(const TElevatedRelaunch&) = delete;
  TElevatedRelaunch& operator=(const TElevatedRelaunch&) = delete;

  // Starts AArgv (AArgv[0] searched in PATH); false with AError when it cannot be started.
  bool Start(const std::vector<std::string>& AArgv, std::string& AError);
  // Looks at the child once; never blocks.
  TState Poll();
  TState State() const { return FState; }
  // The prompt's exit code after a failure (126: refused, 127: no prompt), -1 otherwise.
  int ExitCode() const { return FExitCode; }
  // Gives up on a prompt nobody answers: ends it and counts as a failure.
  void Abandon();

 private:
  pid_t FPid = -1;
  TState FState = erIdle;
  int FExitCode = -1;
};

// Start-up form: starts the relaunch and waits until the program runs (true) or the prompt
// ended without it, or nobody answered within ATimeoutMs (false).
bool RelaunchElevatedAndWait(const std::vector<std::string>& AArgv, int ATimeoutMs, std::string& AError);

}  // namespace kelvo
