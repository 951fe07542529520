/*
 * Answers the manager's system questions on Linux by running systemctl through RunProcess with
 * time-outs and by scanning /proc. ReadServiceState reads the unit's LoadState and ActiveState and
 * maps them to a TServiceState and a word for the header. ServiceControl and StartInTerminal
 * return an error text, empty on success. ConsoleRelayProcesses picks relay processes by their
 * executable file and first argument. FindTerminal and StartInTerminal open a console relay in a
 * terminal window when a display is there.
 */
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ChildProcess.h"
#include "manager/ManagerService.h"

namespace kelvo {

namespace {

std::string FirstExisting(const std::vector<std::string>& APaths) {
  for (const std::string& P : APaths)
    if (::access(P.c_str(), X_OK) == 0) return P;
  return {};
}

std::string Trimmed(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == '\r' || AText.back() == ' ')) AText.pop_back();
  return AText;
}

}  // namespace

std::string SystemctlPath() {
  const char* Env = std::getenv("KELVO_SYSTEMCTL");
  // Only an absolute path from the variable is used; a relative or empty value falls through to
  // the search.
  if (Env && *Env == '/') return Env;
  std::string Found = FirstExisting({"/usr/bin/systemctl", "/bin/systemctl"});
  // When neither candidate is executable the usual path is still returned, so the later run
  // reports the failure.
  return Found.empty() ? "/usr/bin/systemctl" : Found;
}

TServiceInfo ReadServiceState() {
  TServiceInfo Info;
  TProcessOptions Options;
  Options.TimeoutMs = 3000;
  TProcessResult R =
      RunProcess({SystemctlPath(), "show", "--property=LoadState,ActiveState", KRelayUnit}, Options);
  // A systemctl that never started or ran past 3 s leaves State at ssUnknown, with Error saying
  // which.
  if (!R.Started || R.TimedOut) {
    Info.Error = R.Started ? "systemctl did not answer" : "systemctl cannot be started: " + R.Error;
    return Info;
  }
  std::string Load, Active;
  std::istringstream In(R.Stdout);
  for (std::string L; std::getline(In, L);) {
    L = Trimmed(L);
    // Keys match only at line start; lengths 10 and 12 cut exactly "LoadState=" and
    // "ActiveState=".
    if (L.rfind("LoadState=", 0) == 0) Load = L.substr(10);
    if (L.rfind("ActiveState=", 0) == 0) Active = L.substr(12);
  }
  // A missing LoadState counts as failure even when systemctl exited successfully.
  if (!R.Succeeded() || Load.empty()) {
    Info.Error = Trimmed(R.Stderr.empty() ? "systemctl failed" : R.Stderr);
    return Info;
  }
  // A unit systemd cannot load counts as not installed, whatever its ActiveState says.
  if (Load == "not-found" || Load == "masked") {
    Info.State = ssNotInstalled;
    Info.Word = "not installed";
  } else if (Active == "active") {
    Info.State = ssRunning;
    Info.Word = "running";
  } else if (Active == "inactive" || Active == "failed") {
    Info.State = ssStopped;
    Info.Word = "stopped";
  } else if (Active == "activating") {
    Info.State = ssStarting;
    Info.Word = "starting...";
  } else if (Active == "deactivating") {
    Info.State = ssStopping;
    Info.Word = "stopping...";
  } else {
    // Any other ActiveState, such as reloading, shows as busy.
    Info.State = ssBusy;
    Info.Word = "busy...";
  }
  return Info;
}

std::string ServiceControl(const std::string& AVerb, int ATimeoutMs) {
  TProcessOptions Options;
  Options.TimeoutMs = static_cast<std::uint64_t>(ATimeoutMs);
  TProcessResult R = RunProcess({SystemctlPath(), AVerb, KRelayUnit}, Options);
  if (R.Succeeded()) return {};
  if (!R.Started) return "systemctl cannot be started: " + R.Error;
  // Seconds are the milliseconds divided by 1000, rounded down: 600000 gives "600 seconds".
  if (R.TimedOut) return "systemctl " + AVerb + " did not finish within " + std::to_string(ATimeoutMs / 1000) + " seconds";
  return Trimmed(R.Stderr.empty() ? "systemctl " + AVerb + " failed" : R.Stderr);
}

std::string ServiceProgram() {
  TProcessOptions Options;
  Options.TimeoutMs = 3000;
  TProcessResult R = RunProcess({SystemctlPath(), "show", "--property=ExecStart", KRelayUnit}, Options);
  // "ExecStart={ path=/usr/local/bin/KelvoRelay ; argv[]=... }"
  const std::size_t P = R.Stdout.find("path=");
  if (!R.Succeeded() || P == std::string::npos) return {};
  // The path runs from after "path=" up to the next space, semicolon or newline, or to the end of
  // the output.
  const std::size_t End = R.Stdout.find_first_of(" ;\n", P + 5);
  return R.Stdout.substr(P + 5, End == std::string::npos ? std::string::npos : End - P - 5);
}

std::vector<pid_t> ConsoleRelayProcesses() {
  std::vector<pid_t> Found;
  DIR* Proc = ::opendir("/proc");
  if (!Proc) return Found;
  while (dirent* E = ::readdir(Proc)) {
    const std::string Name = E->d_name;
    if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The program's identity is its file, not the name it gave itself.
    char Exe[4096];
    const ssize_t N = ::readlink(("/proc/" + Name + "/exe").c_str(), Exe, sizeof Exe - 1);
    if (N <= 0) continue;
    std::string ExePath(Exe, static_cast<std::size_t>(N));
    const std::size_t Slash = ExePath.find_last_of('/');
    // Only an executable whose file name is exactly KelvoRelay counts.
    if (ExePath.substr(Slash + 1) != "KelvoRelay") continue;
    std::ifstream Cmd("/proc/" + Name + "/cmdline", std::ios::binary);
    // cmdline holds the arguments separated by NUL bytes, the program first.
    std::string Args((std::istreambuf_iterator<char>(Cmd)), std::istreambuf_iterator<char>());
    const std::size_t First = Args.find('\0');
    const std::string Console("console\0", 8);  // the first argument, whole
    // Matches when the text after the first NUL starts with "console\0", so the first argument is
    // exactly "console", or when "console" fills the final seven bytes with no trailing NUL.
    if (First != std::string::npos && (Args.compare(First + 1, 8, Console) == 0 ||
                                       (Args.size() == First + 8 && Args.compare(First + 1, 7, "console") == 0)))
      Found.push_back(static_cast<pid_t>(std::stol(Name)));
  }
  ::closedir(Proc);
  return Found;
}

std::string FindTerminal() {
  const char* X = std::getenv("DISPLAY");
  const char* W = std::getenv("WAYLAND_DISPLAY");
  // With neither DISPLAY nor WAYLAND_DISPLAY set to a non-empty value there is no window to open,
  // so the result is empty.
  if ((!X || !*X) && (!W || !*W)) return {};
  return FirstExisting({"/usr/bin/x-terminal-emulator", "/usr/bin/xterm", "/usr/bin/gnome-terminal",
                        "/usr/bin/konsole", "/usr/bin/xfce4-terminal"});
}

std::string StartInTerminal(const std::string& ATerminal, const std::vector<std::string>& AArgv, pid_t* APid) {
  std::vector<std::string> Argv{ATerminal};
  // gnome-terminal takes the command after "--", the other terminals after "-e".
  Argv.push_back(ATerminal.find("gnome-terminal") != std::string::npos ? "--" : "-e");
  Argv.insert(Argv.end(), AArgv.begin(), AArgv.end());
  TProcessOptions Options;
  std::string Error;
  // On failure StartDetached's error text is returned as is.
  if (!StartDetached(Argv, Options, APid, &Error)) return Error;
  return {};
}

}  // namespace kelvo
