#include "platform/Elevation.h"

namespace kelvo {
namespace {

// pkexec's own exit codes; anything else is the program's.
constexpr int KPkexecDenied = 126;
constexpr int KPkexecCannotRun = 127;

std::string FirstLine(const std::string& AText) {
  std::string line = AText.substr(0, AText.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string ShellWord(const std::string& AText) {
  std::string out = "'";
  for (char c : AText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> ElevatedArgv(const std::string& AProgram, const std::string& ASwitch) {
  return {"pkexec", AProgram, ASwitch};
}

TElevatedOutcome ClassifyElevatedRun(bool AStarted, bool ATimedOut, int AExitCode, const std::string& AError) {
  TElevatedOutcome r;
  r.ExitCode = AExitCode;
  r.Detail = FirstLine(AError);
  if (!AStarted)
    r.Kind = TElevatedOutcome::eoNotRun;
  else if (ATimedOut)
    r.Kind = TElevatedOutcome::eoTimedOut;
  else if (AExitCode == 0)
    r.Kind = TElevatedOutcome::eoDone;
  else if (AExitCode == KPkexecDenied)
    r.Kind = TElevatedOutcome::eoDenied;
  else if (AExitCode == KPkexecCannotRun)
    r.Kind = TElevatedOutcome::eoNoAgent;
  else
    r.Kind = TElevatedOutcome::eoFailed;
  return r;
}

std::string RootCommandText(const std::string& AProgram, const std::string& ASwitch) {
  return "sudo " + ShellWord(AProgram) + " " + ASwitch;
}

}  // namespace kelvo
