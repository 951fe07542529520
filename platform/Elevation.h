#pragma once
// Running one switch of this program with administrator rights through the desktop's
// permission prompt (pkexec), always as an argument array. Starting and waiting are the
// caller's (a window does both without blocking); this says what to start and what came of it.
#include <string>
#include <vector>

namespace kelvo {

inline constexpr int KElevationTimeoutMs = 15000;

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

}  // namespace kelvo
