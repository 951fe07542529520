/*
 * Runs a child program with stdout and stderr merged into one pipe, and a reader thread splits
 * that stream into lines kept under FLock. WaitLine sleeps on the condition variable that the
 * reader signals for each line and again at end of stream. Wait polls waitpid, and Stop signals
 * the whole process group that the child leads. TRelayRun builds on this: it writes an ini file
 * into a fresh temporary folder, starts the relay as a TLineProcess with that folder in its
 * environment, and removes the folder only after the process has been stopped.
 */
#pragma once
// A child process started from an argument array whose output lines the test can wait for.
// The destructor ends it (SIGTERM, then SIGKILL) so that nothing outlives a failed test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvo::test {

inline std::string BinDir() {
  const char* d = std::getenv("KELVO_BIN_DIR");
  // The default is relative, so it resolves against the test's working directory.
  return d ? d : "build/bin";
}

class TLineProcess {
 public:
  TLineProcess(const std::vector<std::string>& AArgv,
               const std::vector<std::string>& AExtraEnv = {}) {
    int fds[2];
    // On failure the object has no child and no reader thread: Started() is false, Wait returns -1
    // and the destructor has nothing to join.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null so that the child never reads the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group id 0 makes the child lead a new group whose id equals its pid, so kill(-FPid, ...) in
    // Stop also reaches anything it starts, such as a command run through a prefix.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& e : AExtraEnv) env.push_back(e);
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    FArgv = AArgv;
    for (std::string& a : FArgv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH when argv[0] has no slash; a failed spawn leaves FPid at -1, but
    // the reader below still starts and ends at EOF.
    if (posix_spawnp(&FPid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write end, or read() would never see EOF and ReadLines would never
    // return; O_CLOEXEC keeps the pipe out of the child except through the dup2 copies.
    close(fds[1]);
    FReadFd = fds[0];
    FReader = std::thread([this] { ReadLines(); });
  }

  ~TLineProcess() {
    // The child is stopped first so that its pipe closes and the reader's join can return.
    Stop();
    if (FReader.joinable()) FReader.join();
    if (FReadFd >= 0) close(FReadFd);
  }

  bool Started() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }

  // The first line (from the start) that begins with APrefix, waiting up to ASeconds.
  std::optional<std::string> WaitLine(const std::string& APrefix, double ASeconds) {
    std::unique_lock<std::mutex> l(FLock);
    std::optional<std::string> found;
    // Each wake rescans every line from the start, so a line printed before the call is still
    // found, and the same prefix always yields the same first match; the wait gives up early at
    // EOF, and ASeconds 0 checks the current lines once.
    FCv.wait_for(l, std::chrono::milliseconds(static_cast<long>(ASeconds * 1000)), [&] {
      for (const std::string& line : FLines)
        if (line.rfind(APrefix, 0) == 0) {
          found = line;
          return true;
        }
      return FEof;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(FLock);
    return FLines;
  }
  std::string Output() {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }
  // Waits for the exit; the exit code, or -1 when it did not end in time.
  int Wait(double ASeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(ASeconds * 1000));
    // After the first successful waitpid the cached code is returned, since a reaped pid cannot be
    // waited for again.
    while (FPid > 0 && !FExited) {
      int status = 0;
      pid_t r = waitpid(FPid, &status, WNOHANG);
      if (r == FPid) {
        FExited = true;
        // Death by a signal maps to 128 plus its number, so SIGTERM (15) gives 143.
        FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FExitCode;
  }
  void Stop() {
    if (FPid <= 0 || FExited) return;
    kill(-FPid, SIGTERM);
    // The group gets up to 3 s to exit on SIGTERM, then SIGKILL and up to 5 s more.
    if (Wait(3) == -1) {
      kill(-FPid, SIGKILL);
      Wait(5);
    }
  }

 private:
  void ReadLines() {
    std::string partial;
    char buf[4096];
    while (true) {
      ssize_t n = read(FReadFd, buf, sizeof buf);
      // read() returning 0 (all writers closed) or an error ends the loop.
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> l(FLock);
        FLines.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
        FCv.notify_all();
      }
    }
    std::lock_guard<std::mutex> l(FLock);
    // Trailing output without a final newline is kept as the last line.
    if (!partial.empty()) FLines.push_back(partial);
    FEof = true;
    FCv.notify_all();
  }

  std::vector<std::string> FArgv;
  pid_t FPid = -1;
  int FReadFd = -1;
  bool FExited = false;
  int FExitCode = -1;
  std::thread FReader;
  std::mutex FLock;
  std::condition_variable FCv;
  std::vector<std::string> FLines;
  bool FEof = false;
};

// A port of the given socket type that was free a moment ago on loopback.
inline std::uint16_t FreePort(int AType) {
  // Binding to port 0 lets the kernel choose a port, which getsockname reads back; the socket is
  // closed before returning, so the port can be taken again before it is used.
  int fd = socket(AF_INET, AType, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// A relay program with a data folder of its own, started in console mode (optionally through a
// prefix such as "ip netns exec NAME"); the folder goes when the object does.
class TRelayRun {
 public:
  TRelayRun(std::uint16_t AUdpPort, const std::string& ATcpPorts,
            const std::vector<std::string>& APrefix = {}) {
    char tmpl[] = "/tmp/kelvo-net-relay-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, and FDir keeps a copy of the result.
    FDir = mkdtemp(tmpl);
    std::FILE* f = std::fopen((FDir + "/KelvoRelay.ini").c_str(), "w");
    // The ini file uses CRLF line ends; AUdpPort is promoted to unsigned for %u.
    std::fprintf(f, "[Relay]\r\nPort=%u\r\nTcpPort=%s\r\n", AUdpPort, ATcpPorts.c_str());
    std::fclose(f);
    std::vector<std::string> argv = APrefix;
    argv.push_back(BinDir() + "/KelvoRelay");
    argv.push_back("console");
    argv.push_back(std::to_string(AUdpPort));
    Process = std::make_unique<TLineProcess>(argv, std::vector<std::string>{"KELVO_RELAY_DATA=" + FDir});
  }
  ~TRelayRun() {
    // The process is stopped before remove_all, so the relay is no longer using the folder when it
    // is deleted.
    Process.reset();
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  static bool Available() { return access((BinDir() + "/KelvoRelay").c_str(), X_OK) == 0; }
  std::unique_ptr<TLineProcess> Process;

 private:
  std::string FDir;
};

}  // namespace kelvo::test
