/*
 * Runs a child program with its standard output on a pipe and hands out its lines with bounded
 * waits, and builds a private PulseAudio daemon on top of that. The constructor forks and execs.
 * ReadSome polls the pipe and splits what arrives into FLines, keeping a partial last line in
 * FBuffer; WaitLine and Collect call it until their deadline or the end of output. Stop ends and
 * reaps the child, records its CPU time and reads the output that remains. TPulseDaemon::Start
 * makes a temporary folder, starts pulseaudio through TLineChild and waits for its socket.
 */
#include "LineChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kelvo::testing {
namespace {

// Never below 0: poll takes a negative timeout as "wait forever", so a passed deadline must give
// 0.
int MsLeft(std::chrono::steady_clock::time_point ADeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
  return int(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

TLineChild::TLineChild(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv, bool AKeepStderr) {
  int fds[2];
  // Both pipe ends close on exec; dup2 below gives the child a copy on descriptor 1 without that
  // flag, so only standard output stays open in the program. On an empty argv or a failed pipe,
  // FPid stays -1 and Failed() is true.
  if (AArgv.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
  // Copied before fork so the child only points into them; execvp and putenv take writable char
  // pointers that must stay alive until exec.
  std::vector<std::string> args = AArgv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = AEnv;
  const pid_t parent = getpid();
  FPid = fork();
  if (FPid == 0) {
    // If the parent was already gone before prctl took effect, no signal would come, but getppid
    // no longer matches and the child exits at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    if (!AKeepStderr) {
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
    }
    const int devnullIn = open("/dev/null", O_RDONLY);
    if (devnullIn >= 0) dup2(devnullIn, 0);
    for (auto& e : env) putenv(e.data());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Closing the write end here lets read return 0 once the child's side of the pipe is closed.
  close(fds[1]);
  if (FPid < 0) {
    close(fds[0]);
    return;
  }
  FOut = fds[0];
}

TLineChild::~TLineChild() {
  Stop(500);
  if (FOut >= 0) close(FOut);
}

bool TLineChild::ReadSome(int AMs) {
  if (FOut < 0) return false;
  pollfd p{FOut, POLLIN, 0};
  if (poll(&p, 1, AMs) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(FOut, buf, sizeof buf);
  // End of output or a read error closes the pipe; FOut of -1 then tells WaitLine and Collect that
  // nothing more can come.
  if (n <= 0) {
    close(FOut);
    FOut = -1;
    return false;
  }
  FBuffer.append(buf, std::size_t(n));
  // Only complete lines reach FLines, without their newline; a last fragment with no newline stays
  // in FBuffer and is never handed out.
  for (std::size_t nl; (nl = FBuffer.find('\n')) != std::string::npos;) {
    FLines.push_back(FBuffer.substr(0, nl));
    FBuffer.erase(0, nl + 1);
  }
  return true;
}

bool TLineChild::WaitLine(const std::string& APrefix, std::string& ALine, int AMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  for (;;) {
    // Lines that do not match are passed over for good: FSeen moves past them, so a later WaitLine
    // with another prefix will not find them, though Lines() keeps them.
    for (; FSeen < FLines.size(); ++FSeen) {
      if (FLines[FSeen].rfind(APrefix, 0) == 0) {
        ALine = FLines[FSeen++];
        return true;
      }
    }
    const int left = MsLeft(deadline);
    // Buffered lines are searched before this check, so lines read before the pipe closed are
    // still returned.
    if (left == 0 || FOut < 0) return false;
    ReadSome(left);
  }
}

const std::vector<std::string>& TLineChild::Collect(int AMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  // While the child keeps its output open this waits the full AMs.
  for (int left; (left = MsLeft(deadline)) > 0 && FOut >= 0;) ReadSome(left);
  return FLines;
}

int TLineChild::Stop(int AGraceMs) {
  // Returns 0 without signalling when the child never started or was already stopped, so the
  // destructor after an explicit Stop does nothing.
  if (FPid <= 0 || FEnded) return 0;
  int status = 0;
  rusage usage{};
  kill(FPid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AGraceMs);
  for (;;) {
    if (wait4(FPid, &status, WNOHANG, &usage) == FPid) break;
    if (MsLeft(deadline) == 0) {
      kill(FPid, SIGKILL);
      wait4(FPid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FEnded = true;
  // Example: 1 s 400000 µs of user time plus 0 s 700000 µs of system time gives 1 + 1.1 = 2.1 s.
  FCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Whatever the child wrote before it ended.
  while (FOut >= 0 && ReadSome(0)) {
  }
  return status;
}

std::unique_ptr<TPulseDaemon> TPulseDaemon::Start(const std::string& ASinkArgs, std::string& AError,
                                                  const std::vector<std::string>& AMoreSinks) {
  char tmpl[] = "/tmp/kelvo-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) {
    AError = "mkdtemp failed";
    return nullptr;
  }
  // From here on each failure return drops d, whose destructor stops the child and removes the
  // folder.
  std::unique_ptr<TPulseDaemon> d(new TPulseDaemon());
  d->FDir = tmpl;
  const std::string home = d->FDir + "/home", run = d->FDir + "/run", socket = d->FDir + "/native";
  mkdir(home.c_str(), 0700);
  mkdir(run.c_str(), 0700);
  d->FServer = "unix:" + socket;
  // Run as root, the daemon wants a home and runtime folder of its own; with -n it loads only
  // what is named here: a null sink (the default sink) and the socket, open to this user.
  std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                "--disallow-exit", "--log-target=stderr", "--log-level=error",
                                "--load=module-null-sink sink_name=" + std::string(kSink) + " " + ASinkArgs};
  for (const auto& sink : AMoreSinks) argv.push_back("--load=module-null-sink sink_name=" + sink);
  argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket);
  d->FChild = std::make_unique<TLineChild>(
      argv,
      std::vector<std::string>{"HOME=" + home, "XDG_RUNTIME_DIR=" + run, "XDG_CONFIG_HOME=" + home + "/.config",
                               "PULSE_RUNTIME_PATH=" + run});
  if (d->FChild->Failed()) {
    AError = "cannot start pulseaudio (is the pulseaudio package installed?)";
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The socket file appearing is taken as the daemon being ready; waiting also ends if the daemon
  // exits or after 15 s.
  while (!std::filesystem::exists(socket)) {
    if (MsLeft(deadline) == 0) {
      AError = "pulseaudio did not open its socket within 15 s";
      return nullptr;
    }
    int status = 0;
    if (waitpid(d->FChild->Pid(), &status, WNOHANG) == d->FChild->Pid()) {
      AError = "pulseaudio ended at start";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return d;
}

TPulseDaemon::~TPulseDaemon() {
  // The daemon is stopped before its folder goes; the error_code form keeps a failed removal from
  // throwing in a destructor.
  FChild.reset();
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

std::vector<std::string> TPulseDaemon::Env() const { return {"PULSE_SERVER=" + FServer}; }

void TPulseDaemon::Use() const { setenv("PULSE_SERVER", FServer.c_str(), 1); }

}  // namespace kelvo::testing
