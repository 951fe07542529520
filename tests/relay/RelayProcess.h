#pragma once
// Starts a real KelvoRelay process on loopback for a test: its own data folder, free ports, and
// a clean stop (also when the test fails).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/relay-load/RelayTestClient.h"

extern char** environ;

namespace kelvo::test {

// A port that was free on all addresses a moment ago (the kernel's pick for that socket type).
inline std::uint16_t FreePort(int AType) {
  int Fd = ::socket(AF_INET, AType, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address, as the relay binds it
  ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  socklen_t L = sizeof A;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(Fd);
  return ntohs(A.sin_port);
}

// A loopback address of its own for each caller, so that per-IP limits of one test do not touch
// another (127.x.y.z all reach this machine).
// A raw TCP socket to the relay's fallback port on 127.0.0.1.
inline int RawConnect(std::uint16_t APort) {
  int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(APort);
  A.sin_addr.s_addr = htonl(0x7F000001);
  ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  return Fd;
}

inline std::string UniqueLoopback() {
  static int Next = 0;
  const int N = (static_cast<int>(::getpid()) * 64 + Next++) % (200 * 250);
  return "127." + std::to_string(10 + N / 250 % 200) + "." + std::to_string(N % 250 + 1) + ".1";
}

inline std::string BinDir() {
  const char* D = std::getenv("KELVO_BIN_DIR");
  return D ? D : "build/bin";
}

class TRelayProcess {
 public:
  // AStdoutPipe: standard output goes into a pipe of one page that nobody reads. AMoreIni: more
  // lines of the [Relay] section ("Key=Value\r\n" each).
  explicit TRelayProcess(bool AWithTcp = true, bool AStdoutPipe = false, const std::string& AMoreIni = "")
      : FStdoutPipe(AStdoutPipe) {
    char Tmpl[] = "/tmp/kelvo-relay-test-XXXXXX";
    FDataDir = ::mkdtemp(Tmpl);
    FUdpPort = FreePort(SOCK_DGRAM);
    if (AWithTcp) FTcpPort = FreePort(SOCK_STREAM);
    std::ofstream(FDataDir + "/KelvoRelay.ini")
        << "[Relay]\r\nPort=" << FUdpPort << "\r\nTcpPort=" << (AWithTcp ? std::to_string(FTcpPort) : "")
        << "\r\n" << AMoreIni;
    Start();
  }
  ~TRelayProcess() {
    Stop();
    if (FPipeRead >= 0) ::close(FPipeRead);
    std::error_code Ec;
    std::filesystem::remove_all(FDataDir, Ec);
  }

  void Start() {
    std::string Exe = BinDir() + "/KelvoRelay";
    std::string Env = "KELVO_RELAY_DATA=" + FDataDir;
    std::vector<std::string> EnvList;
    for (char** E = environ; *E; ++E)
      if (std::string(*E).rfind("KELVO_RELAY_DATA=", 0) != 0 && std::string(*E).rfind("NOTIFY_SOCKET=", 0) != 0)
        EnvList.emplace_back(*E);
    EnvList.push_back(Env);
    std::vector<char*> EnvP;
    for (auto& E : EnvList) EnvP.push_back(E.data());
    EnvP.push_back(nullptr);
    char Arg0[] = "KelvoRelay", Arg1[] = "service";
    char* Argv[] = {Arg0, Arg1, nullptr};
    posix_spawn_file_actions_t Fa;
    posix_spawn_file_actions_init(&Fa);
    std::string Out = FDataDir + "/stdout.txt";
    int Pipe[2] = {-1, -1};
    if (FStdoutPipe && ::pipe2(Pipe, O_CLOEXEC) == 0) {
      ::fcntl(Pipe[1], F_SETPIPE_SZ, 4096);
      posix_spawn_file_actions_adddup2(&Fa, Pipe[1], STDOUT_FILENO);
      FPipeRead = Pipe[0];
    } else {
      posix_spawn_file_actions_addopen(&Fa, STDOUT_FILENO, Out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawn_file_actions_addopen(&Fa, STDERR_FILENO, Out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn(&FPid, Exe.c_str(), &Fa, nullptr, Argv, EnvP.data());
    posix_spawn_file_actions_destroy(&Fa);
    if (Pipe[1] >= 0) ::close(Pipe[1]);
    // Ready once a handshake is answered.
    for (int i = 0; i < 100; ++i) {
      auto C = TRelayTestClient::Udp(FUdpPort);
      if (C && C->Handshake(100)) return;
    }
  }

  // SIGTERM and wait; returns the exit status.
  int Stop() {
    if (FPid <= 0) return -1;
    ::kill(FPid, SIGTERM);
    int Status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        // A sanitizer that found a fault ends the relay with 66 (ThreadSanitizer's code): the
        // caller fails loudly with the report.
        if (WIFEXITED(Status) && WEXITSTATUS(Status) == 66) {
          std::fprintf(stderr, "the relay reported a fault:\n%s\n", ReadFile("stdout.txt").c_str());
          std::abort();
        }
        return Status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, &Status, 0);
    FPid = -1;
    return Status;
  }
  void Restart() {
    Stop();
    Start();
  }

  std::string ReadFile(const std::string& AName) const {
    std::ifstream In(FDataDir + "/" + AName);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }

  pid_t Pid() const { return FPid; }
  int StdoutPipe() const { return FPipeRead; }
  // Resident memory of the relay in KiB (0 when it cannot be read).
  long RssKb() const {
    std::ifstream Status("/proc/" + std::to_string(FPid) + "/status");
    std::string Line;
    while (std::getline(Status, Line))
      if (Line.rfind("VmRSS:", 0) == 0) return std::strtol(Line.c_str() + 6, nullptr, 10);
    return 0;
  }
  std::uint16_t UdpPort() const { return FUdpPort; }
  std::uint16_t TcpPort() const { return FTcpPort; }
  const std::string& DataDir() const { return FDataDir; }

 private:
  std::string FDataDir;
  std::uint16_t FUdpPort = 0, FTcpPort = 0;
  pid_t FPid = -1;
  bool FStdoutPipe = false;
  int FPipeRead = -1;
};

// Runs "KelvoRelay service" on ADataDir when it is expected not to start: its exit status (or
// -1 when it is still running after 10 s, then it is killed) and what it printed.
inline int RunRelayFailing(const std::string& ADataDir, std::string& AOutput) {
  std::string Exe = BinDir() + "/KelvoRelay";
  std::string Out = ADataDir + ".out";
  std::string Env = "KELVO_RELAY_DATA=" + ADataDir;
  char* EnvP[] = {Env.data(), nullptr};
  char Arg0[] = "KelvoRelay", Arg1[] = "service";
  char* Argv[] = {Arg0, Arg1, nullptr};
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_addopen(&Fa, STDOUT_FILENO, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&Fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t Pid = -1;
  ::posix_spawn(&Pid, Exe.c_str(), &Fa, nullptr, Argv, EnvP);
  posix_spawn_file_actions_destroy(&Fa);
  int Status = 0, Result = -1;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
      Result = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (Result < 0) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Status, 0);
  }
  std::ifstream In(Out);
  std::stringstream S;
  S << In.rdbuf();
  AOutput = S.str();
  ::unlink(Out.c_str());
  return Result;
}

}  // namespace kelvo::test
