/*
 * Runs the relay as a systemd service on Linux, and installs, removes and queries its unit.
 * External programs are started with posix_spawn from a fixed systemctl path and waited for, and
 * their exit codes decide the results. Installing first checks that systemd is running, and that
 * the executable and every folder above it belong to root and are not writable by group or others.
 * It then writes the unit atomically, reloads systemd and enables the service. The service loop
 * blocks SIGTERM and SIGINT before the relay host starts its threads, reports readiness to systemd
 * and waits for one of those signals.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "base/AtomicFile.h"
#include "relay/RelayHost.h"
#include "relay/RelayService.h"
#include "relay/RelayUnit.h"

extern char** environ;

namespace kelvo {

namespace {
const char KUnitPath[] = "/etc/systemd/system/kelvo-relay.service";
const char KUnitName[] = "kelvo-relay.service";

// systemctl by its full path: this code runs as root and must not follow PATH.
std::string SystemctlPath() {
  for (const char* Path : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(Path, X_OK) == 0) return Path;
  return "/usr/bin/systemctl";
}

int Spawn(const std::vector<std::string>& AArgv, bool AQuiet) {
  std::vector<char*> Argv;
  for (const auto& A : AArgv) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (AQuiet) {
    // Quiet mode sends the child's output and error streams to /dev/null; its input is inherited.
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t Pid = 0;
  // environ is passed on unchanged; posix_spawn takes Argv[0] as the program path without a PATH
  // search.
  int Rc = ::posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Rc != 0) return -1;
  int Status = 0;
  // Waits again when a signal interrupts the wait.
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string NotRunningText() {
  return "systemd is not running on this machine, so the service cannot be set up here. "
         "Run \"KelvoRelay service\" from your init system, or \"KelvoRelay console\" in a terminal.";
}
}  // namespace

std::string CheckRootOwnedPath(const std::string& APath) {
  char Real[PATH_MAX];
  if (!::realpath(APath.c_str(), Real)) return "cannot resolve " + APath + ": " + std::strerror(errno);
  std::string Path = Real;
  // Walks from the resolved file up through each parent folder to the root, stopping at the first
  // one that fails.
  for (;;) {
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0) return "cannot read " + Path + ": " + std::strerror(errno);
    if (St.st_uid != 0) return Path + " does not belong to root";
    if (St.st_mode & (S_IWGRP | S_IWOTH)) return Path + " can be written by group or others";
    if (Path == "/") return {};
    const std::size_t Slash = Path.find_last_of('/');
    // For "/usr/local/bin/relay" the checks run on that file, then /usr/local/bin, /usr/local,
    // /usr and /; a slash at index 0 means the parent is the root.
    Path = Slash == 0 ? "/" : Path.substr(0, Slash);
  }
}

bool SystemdRunning() {
  struct stat St {};
  // systemd creates this folder when it is the running init, so its presence is the test.
  return ::stat("/run/systemd/system", &St) == 0 && S_ISDIR(St.st_mode);
}

int RunSystemctl(const std::vector<std::string>& AArgs) {
  std::vector<std::string> Argv{SystemctlPath()};
  Argv.insert(Argv.end(), AArgs.begin(), AArgs.end());
  return Spawn(Argv, true);
}

std::string ServiceState() {
  if (!SystemdRunning()) return {};
  struct stat St {};
  if (::stat(KUnitPath, &St) != 0) return "not installed";
  // systemctl is-active exits 0 for an active unit and 3 for an inactive one; other codes are
  // shown as busy.
  switch (RunSystemctl({"is-active", "--quiet", KUnitName})) {
    case 0: return "running";
    case 3: return "stopped";
    case -1: return "unknown (systemctl cannot be started)";
    default: return "busy";
  }
}

int RunService(const std::string& AExePath) {
  // The stop signals are taken synchronously by this thread only.
  sigset_t Stop;
  sigemptyset(&Stop);
  sigaddset(&Stop, SIGTERM);
  sigaddset(&Stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
  std::unique_ptr<TRelayHost> Host;
  try {
    // The echo is set before any thread starts; it runs on the log's writer thread, so a slow
    // reader of standard output holds up nobody but the writer.
    Host = std::make_unique<TRelayHost>(0, AExePath, [](const std::string& ALine) {
      std::fputs(ALine.c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
  } catch (const std::exception& E) {
    std::cerr << "Kelvo Out Relay server could not start: " << E.what() << std::endl;
    return 1;
  }
  Host->StartControl(false);
  ::sd_notify(0, "READY=1\nSTATUS=Relay running");
  int Signal = 0;
  // sigwait returns nonzero only on failure; the loop waits again until a stop signal arrives.
  while (::sigwait(&Stop, &Signal) != 0) {
  }
  ::sd_notify(0, "STOPPING=1");
  // The host is asked to stop first and then destroyed, before the process returns.
  Host->RequestStop();
  Host.reset();
  return 0;
}

int InstallService(const std::string& AExePath) {
  if (!SystemdRunning()) {
    std::cerr << NotRunningText() << std::endl;
    return 1;
  }
  // The unit runs the program as root: another user who could replace it, or any folder above
  // it, would own the machine.
  if (std::string Unsafe = CheckRootOwnedPath(AExePath); !Unsafe.empty()) {
    std::cerr << "The service is not installed: " << Unsafe
              << ". Copy KelvoRelay to a root-owned folder such as /usr/local/bin and install from there." << std::endl;
    return 1;
  }
  // A set, non-empty data-folder variable tells BuildRelayUnit that the data folder was chosen by
  // hand.
  const char* CustomData = std::getenv("KELVO_RELAY_DATA");
  std::string Unit = BuildRelayUnit(AExePath, RelayDataDir(), CustomData && *CustomData);
  if (Unit.empty()) {
    std::cerr << "The service is not installed: the program path or the data folder holds a control character."
              << std::endl;
    return 1;
  }
  std::string Error;
  if (!WriteFileAtomic(KUnitPath, std::string_view(Unit), 0644, &Error)) {
    std::cerr << "Cannot write " << KUnitPath << ": " << Error << std::endl;
    return 1;
  }
  // daemon-reload runs first so systemd reads the new unit; if it fails, enable is not tried.
  if (RunSystemctl({"daemon-reload"}) != 0 || RunSystemctl({"enable", "--now", KUnitName}) != 0) {
    std::cerr << "systemctl could not enable " << KUnitName << std::endl;
    return 1;
  }
  std::cout << "The service " << KUnitName << " is installed and started." << std::endl;
  return 0;
}

int UninstallService() {
  if (!SystemdRunning()) {
    std::cerr << NotRunningText() << std::endl;
    return 1;
  }
  // The result is ignored, so removal goes ahead even when the unit was not running or not
  // enabled.
  RunSystemctl({"disable", "--now", KUnitName});
  // A unit file that is already gone counts as removed.
  if (::unlink(KUnitPath) != 0 && errno != ENOENT) {
    std::cerr << "Cannot remove " << KUnitPath << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  RunSystemctl({"daemon-reload"});
  std::cout << "The service " << KUnitName << " is removed." << std::endl;
  return 0;
}

}  // namespace kelvo
