/*
 * Runs external programs on Linux in two ways. RunProcess spawns a child with pipes for its output
 * and an optional socket for its input, polls them until both outputs close or a deadline passes,
 * then reaps the child. StartDetached forks twice so the program runs in a new session under a
 * parent that exits at once. Both check the argument array first and build argv and envp through
 * TExecArrays. On a time-out RunProcess kills the child's whole process group, which is why each
 * child gets a group of its own.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "base/ChildProcess.h"

extern char** environ;

namespace kelvo {
namespace {

std::uint64_t NowMs() {
  using namespace std::chrono;
  // steady_clock, so deadlines are not moved by changes to the wall clock.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string SysError(const char* AWhat, int AErr) { return std::string(AWhat) + ": " + std::strerror(AErr); }

// Owns a descriptor.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int AFd) : FFd(AFd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& o) noexcept : FFd(o.Release()) {}
  // Closes the current descriptor before taking the other's; the self-check keeps a self-move from
  // closing the descriptor it then keeps.
  TFd& operator=(TFd&& o) noexcept {
    if (this != &o) {
      Reset();
      FFd = o.Release();
    }
    return *this;
  }
  int Get() const { return FFd; }
  // Hands the descriptor out without closing it; the destructor then has nothing to close.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

// The argument and environment arrays exec wants, kept alive with their strings.
struct TExecArrays {
  std::vector<std::string> EnvStrings;
  std::vector<char*> Argv;
  std::vector<char*> Envp;

  TExecArrays(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions) {
    // The pointers point into AArgv's own strings, so AArgv must stay alive and unchanged while
    // Argv is used.
    for (const auto& a : AArgv) Argv.push_back(const_cast<char*>(a.c_str()));
    Argv.push_back(nullptr);
    // A map lets overrides replace inherited values and sorts the result by name; with PATH=/bin
    // inherited and {PATH, /opt} requested, envp holds PATH=/opt. Entries without '=' are dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : AOptions.Environment) env[name] = value;
    for (const auto& [name, value] : env) EnvStrings.push_back(name + "=" + value);
    // Pointers are taken only after EnvStrings is complete, because growing the vector could move
    // the strings.
    for (auto& s : EnvStrings) Envp.push_back(s.data());
    Envp.push_back(nullptr);
  }
};

bool ValidArgv(const std::vector<std::string>& AArgv, std::string& AError) {
  // An empty name leaves nothing to run. An embedded NUL would cut the argument short once passed
  // as a C string.
  if (AArgv.empty() || AArgv[0].empty()) {
    AError = "no program given";
    return false;
  }
  for (const auto& a : AArgv)
    if (a.find('\0') != std::string::npos) {
      AError = "an argument contains a NUL character";
      return false;
    }
  return true;
}

void SetNonBlocking(int AFd) { ::fcntl(AFd, F_SETFL, ::fcntl(AFd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of stream or error.
bool Drain(int AFd, std::string& AOut, std::size_t AMax, bool& ATruncated) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(AFd, buf, sizeof buf);
    if (n > 0) {
      // room is what is left under AMax. Beyond it, data is still read and thrown away, so the
      // child keeps writing into a pipe that never stays full. With AMax 10, 8 held and 16 read, 2
      // bytes are appended and ATruncated is set.
      const std::size_t room = AOut.size() < AMax ? AMax - AOut.size() : 0;
      const std::size_t take = std::min(room, static_cast<std::size_t>(n));
      AOut.append(buf, take);
      if (take < static_cast<std::size_t>(n)) ATruncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is merely empty for now; it stays open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // n == 0 is end of stream; the caller then closes the descriptor.
    return false;
  }
}

void Decode(int AStatus, TProcessResult& AResult) {
  // For a reaped child only one of these holds; the other field keeps its default of -1 or 0.
  if (WIFEXITED(AStatus)) AResult.ExitCode = WEXITSTATUS(AStatus);
  if (WIFSIGNALED(AStatus)) AResult.Signal = WTERMSIG(AStatus);
}

// Looks the program up in PATH the way the shell would, before fork.
std::string ResolveProgram(const std::string& AName) {
  if (AName.find('/') != std::string::npos) return AName;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= lets a trailing ':' yield a final empty entry. An empty entry means the current
  // folder, so "::/bin" tries "." twice, then "/bin".
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + AName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Empty: no executable of that name was found.
  return {};
}

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions) {
  TProcessResult result;
  if (!ValidArgv(AArgv, result.Error)) return result;
  TExecArrays arrays(AArgv, AOptions);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of other programs; the child still gets them through dup2,
  // whose copies do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.Error = SysError("pipe", errno);
    return result;
  }
  TFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.Error = SysError("pipe", errno);
    return result;
  }
  TFd errRead(errPipe[0]), errWrite(errPipe[1]);
  // Standard input is a socket so that a child that stops reading cannot raise SIGPIPE here.
  TFd inOurs, inTheirs;
  // Without input text no socket is made, and the child reads the null device instead.
  if (!AOptions.StdinText.empty()) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      result.Error = SysError("socketpair", errno);
      return result;
    }
    inOurs = TFd(sp[0]);
    inTheirs = TFd(sp[1]);
    ::shutdown(inOurs.Get(), SHUT_RD);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (inTheirs.Get() >= 0)
    posix_spawn_file_actions_adddup2(&actions, inTheirs.Get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
  // Everything above 2 is closed in the child, so it inherits only its three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!AOptions.WorkingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, AOptions.WorkingDir.c_str());
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process has set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out can end its helpers too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // posix_spawnp searches PATH itself here; only StartDetached needs ResolveProgram.
  const int rc = ::posix_spawnp(&pid, arrays.Argv[0], &actions, &attr, arrays.Argv.data(), arrays.Envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends are closed at once. Otherwise this process would still hold
  // write ends, and the output pipes would never report end of stream.
  outWrite.Reset();
  errWrite.Reset();
  inTheirs.Reset();
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) {
    result.Error = "Could not start " + AArgv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.Started = true;

  SetNonBlocking(outRead.Get());
  SetNonBlocking(errRead.Get());
  if (inOurs.Get() >= 0) SetNonBlocking(inOurs.Get());
  std::size_t stdinSent = 0;

  const std::uint64_t start = NowMs();
  // TimeoutMs 0 gives UINT64_MAX, which now never reaches.
  const std::uint64_t deadline = AOptions.TimeoutMs ? start + AOptions.TimeoutMs : UINT64_MAX;
  bool exited = false;
  int status = 0;
  std::uint64_t drainUntil = UINT64_MAX;  // after the child exited, output of its helpers
  // The negative pid signals the whole group, reaching the helpers the child started in it.
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  // Ends when both output streams have closed, or through one of the breaks below.
  while (outRead.Get() >= 0 || errRead.Get() >= 0) {
    const std::uint64_t now = NowMs();
    if (now >= deadline) {
      // Reaching the deadline after the child exited, while draining its helpers' output, is not
      // counted as a time-out.
      result.TimedOut = !exited;
      break;
    }
    if (now >= drainUntil) break;
    pollfd fds[3];
    int count = 0;
    for (TFd* fd : {&outRead, &errRead})
      if (fd->Get() >= 0) fds[count++] = {fd->Get(), POLLIN, 0};
    if (inOurs.Get() >= 0) fds[count++] = {inOurs.Get(), POLLOUT, 0};
    // Waits at most 100 ms so waitpid below runs regularly; with the deadline 40 ms away, poll
    // waits 40.
    const std::uint64_t limit = std::min<std::uint64_t>({deadline - now, drainUntil - now, 100});
    const int n = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(limit));
    if (n < 0 && errno != EINTR) {
      result.Error = SysError("poll", errno);
      break;
    }
    // n == 0 means poll timed out and n < 0 means EINTR; both skip straight to the exit check.
    for (int i = 0; i < count && n > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == outRead.Get()) {
        if (!Drain(outRead.Get(), result.Stdout, AOptions.MaxOutputBytes, result.OutputTruncated)) outRead.Reset();
      } else if (fds[i].fd == errRead.Get()) {
        if (!Drain(errRead.Get(), result.Stderr, AOptions.MaxOutputBytes, result.OutputTruncated)) errRead.Reset();
      } else if (fds[i].fd == inOurs.Get()) {
        const std::string& text = AOptions.StdinText;
        // MSG_NOSIGNAL turns a child that closed its input into EPIPE here rather than SIGPIPE,
        // and that error ends the input.
        const ssize_t sent = ::send(inOurs.Get(), text.data() + stdinSent, text.size() - stdinSent, MSG_NOSIGNAL);
        if (sent > 0) stdinSent += static_cast<std::size_t>(sent);
        // Closing our end once all text is sent gives the child end of file on its standard input.
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || stdinSent == text.size()) inOurs.Reset();
      }
    }
    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // After the exit, output is still collected for up to 500 ms from helpers that hold the
        // pipes.
        drainUntil = NowMs() + 500;
      }
    }
  }
  // Closes input that was not fully sent when the loop ended.
  inOurs.Reset();

  if (!exited) {
    if (result.TimedOut) killGroup();
    // Without a time-out, wait for as long as it takes; with one, until the deadline.
    for (;;) {
      // Without a deadline this blocks; with one it polls every 5 ms and still kills the group if
      // the deadline passes meanwhile.
      const pid_t w = ::waitpid(pid, &status, deadline == UINT64_MAX ? 0 : WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) {
        result.Error = SysError("waitpid", errno);
        return result;
      }
      if (w == 0) {
        // The group is killed only once; the loop then waits on until the killed child is reaped.
        if (NowMs() >= deadline && !result.TimedOut) {
          result.TimedOut = true;
          killGroup();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  Decode(status, result);
  return result;
}

bool StartDetached(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions, pid_t* APid,
                   std::string* AError) {
  std::string error;
  auto fail = [&](const std::string& AWhy) {
    if (AError) *AError = AWhy;
    return false;
  };
  if (!ValidArgv(AArgv, error)) return fail(error);
  // Resolved before fork, because searching PATH allocates strings, which is not allowed between
  // fork and exec.
  const std::string program = ResolveProgram(AArgv[0]);
  if (program.empty()) return fail("Could not start " + AArgv[0] + ": " + std::strerror(ENOENT));
  TExecArrays arrays(AArgv, AOptions);
  // Converted now for the same reason.
  const std::string workDir = AOptions.WorkingDir.string();

  // Both children report through this pipe: {1, pid} from the first, {2, errno} from the
  // second when exec fails. End of file means the program is running.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(SysError("pipe", errno));
  TFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);

  // Only async-signal-safe calls between fork and exec: everything was prepared above.
  const pid_t first = ::fork();
  if (first < 0) return fail(SysError("fork", errno));
  // The first child starts a new session, forks the program and exits at once. The program's
  // parent is then gone, so it never stays a zombie of this process.
  if (first == 0) {
    ::setsid();
    const pid_t second = ::fork();
    if (second == 0) {
      // Clears the signal mask and resets every handler, so the program does not inherit this
      // process's signal setup.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      // The report pipe is moved to descriptor 3 so a single close from 4 up removes everything
      // else. dup2 clears close-on-exec on the copy, so the flag is set again; a successful exec
      // then closes the pipe unseen.
      int w = reportWrite.Get();
      if (w != 3) {
        ::dup2(w, 3);
        w = 3;
      }
      ::fcntl(w, F_SETFD, FD_CLOEXEC);
      const int nullFd = ::open("/dev/null", O_RDWR);
      if (nullFd >= 0) {
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(nullFd, 2);
      }
      // If close_range is not available, descriptors 4 to 4095 are closed one by one.
      if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
        for (int fd = 4; fd < 4096; ++fd) ::close(fd);
      // {2, errno} is written only when chdir or execve failed; the child then exits with 127.
      int report[2] = {2, 0};
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        report[1] = errno;
      } else {
        ::execve(program.c_str(), arrays.Argv.data(), arrays.Envp.data());
        report[1] = errno;
      }
      [[maybe_unused]] auto n = ::write(w, report, sizeof report);
      ::_exit(127);
    }
    // Reports the program's pid, or {2, errno} when the second fork failed.
    int report[2] = {second > 0 ? 1 : 2, second > 0 ? static_cast<int>(second) : errno};
    [[maybe_unused]] auto n = ::write(reportWrite.Get(), report, sizeof report);
    ::_exit(0);
  }
  // Our write end must be closed, or the read below would never see end of file.
  reportWrite.Reset();
  int status = 0;
  // Reaps the first child, which exits right after reporting.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = -1;
  int execError = 0;
  // Reads 8-byte records until end of file; a short read also ends the loop.
  for (;;) {
    int report[2];
    const ssize_t n = ::read(reportRead.Get(), report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof report)) break;
    if (report[0] == 1) started = report[1];
    if (report[0] == 2) execError = report[1];
  }
  // An exec error wins even when a pid arrived: {1, pid} followed by {2, ENOENT} fails with
  // ENOENT. With no pid and no error, the message uses ECHILD.
  if (execError != 0 || started <= 0)
    return fail("Could not start " + AArgv[0] + ": " + std::strerror(execError ? execError : ECHILD));
  if (APid) *APid = started;
  return true;
}

}  // namespace kelvo
