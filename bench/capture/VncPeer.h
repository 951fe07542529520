/*
 * StartVncServer forks the scraping server onto a display and a Unix socket, TVncViewer connects
 * to that socket and completes the RFB handshake, and StopProcess ends the server. The viewer must
 * be driven in the order Connect, Start, Stop. Connect does the handshake and the first
 * full-screen request on the caller's thread, Start hands the socket to a reading thread, and Stop
 * unblocks that thread and joins it. The byte and update counters are atomics written by the
 * reading thread and readable from any other, and ProcessCpuMs reads the server's CPU time by pid
 * from procfs.
 */
#pragma once
// The VNC scraping server as a peer for benchmarks: x0vncserver (TigerVNC's X0tigervnc) serving
// one display on a Unix socket, a minimal RFB viewer that counts the updates and bytes it gets,
// and the CPU time of a process.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::bench {

// Returns user plus system CPU time in milliseconds, or 0 when the stat line cannot be read. For
// example, utime 150 and stime 50 ticks at 100 ticks per second give 2000 ms.
inline double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The command name in parentheses may itself contain ')', so the last one marks where the
  // numeric fields begin.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " leaves field 3 (the state) first, so the counter i matches the field numbers of
  // proc(5), where 14 is utime and 15 is stime.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// A minimal RFB viewer: no authentication, ZRLE only, asks for the next update as soon as one
// has arrived, and counts the bytes it receives.
class TVncViewer {
 public:
  // Retries for about 5 s (100 tries, 50 ms apart), because the server creates the socket some
  // time after it is started.
  bool Connect(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
      FFd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Handshake();
      close(FFd);
      FFd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Start() {
    FThread = std::thread([this] { Run(); });
  }
  // Shutting the socket down makes the blocked read in Run fail so that join returns. The
  // descriptor is closed only after the join, so the thread never reads a closed descriptor.
  void Stop() {
    if (FFd >= 0) shutdown(FFd, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }
  std::uint64_t Bytes() const { return FBytes; }
  std::uint64_t Updates() const { return FUpdates; }

 private:
  // Fails on end of stream or on a read error. Every byte received, handshake included, is added
  // to FBytes.
  bool ReadExact(void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    while (n > 0) {
      const ssize_t r = read(FFd, b, n);
      if (r <= 0) return false;
      b += r;
      n -= std::size_t(r);
      FBytes += std::uint64_t(r);
    }
    return true;
  }
  bool Skip(std::size_t n) {
    std::uint8_t buf[65536];
    while (n > 0) {
      const std::size_t part = std::min(n, sizeof buf);
      if (!ReadExact(buf, part)) return false;
      n -= part;
    }
    return true;
  }
  bool Write(const std::vector<std::uint8_t>& b) { return write(FFd, b.data(), b.size()) == ssize_t(b.size()); }
  // RFB integers are big-endian.
  static std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
  static std::uint32_t U32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
  bool Request(bool incremental) {
    // FramebufferUpdateRequest (type 3) for the whole screen from 0,0. For example, FW 1920 is
    // sent as the bytes 7 and 128.
    return Write({3, std::uint8_t(incremental), 0, 0, 0, 0, std::uint8_t(FW >> 8), std::uint8_t(FW), std::uint8_t(FH >> 8),
                  std::uint8_t(FH)});
  }

  bool Handshake() {
    std::uint8_t version[12];
    // Whatever version the server offers, the viewer answers 3.8.
    if (!ReadExact(version, 12) || !Write({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'})) return false;
    std::uint8_t count = 0;
    // A count of 0 means the server refused. The offered types are skipped, and type 1 (None) is
    // chosen.
    if (!ReadExact(&count, 1) || count == 0 || !Skip(count) || !Write({1})) return false;
    std::uint8_t result[4];
    // The SecurityResult must be 0 (OK). The following 1 is ClientInit asking for a shared
    // session.
    if (!ReadExact(result, 4) || U32(result) != 0 || !Write({1})) return false;
    // ServerInit holds width, height and a 16-byte pixel format whose first byte is bits per
    // pixel, then the name length at offset 20, followed by the name itself.
    std::uint8_t init[24];
    if (!ReadExact(init, 24)) return false;
    FW = U16(init);
    FH = U16(init + 2);
    FBpp = init[4];
    if (!Skip(U32(init + 20))) return false;
    // SetEncodings (type 2) with one encoding, 16, then a non-incremental request so that the
    // first update covers the whole screen.
    return Write({2, 0, 0, 1, 0, 0, 0, 16}) && Request(false);  // ZRLE only
  }

  void Run() {
    for (;;) {
      std::uint8_t type = 0;
      if (!ReadExact(&type, 1)) return;
      // FramebufferUpdate: one padding byte, then the rectangle count.
      if (type == 0) {
        std::uint8_t h[3];
        if (!ReadExact(h, 3)) return;
        for (int i = 0, n = U16(h + 1); i < n; ++i) {
          std::uint8_t r[12];
          if (!ReadExact(r, 12)) return;
          const std::int32_t enc = std::int32_t(U32(r + 8));
          // A ZRLE rectangle carries a 4-byte length before its zlib data.
          if (enc == 16) {
            std::uint8_t len[4];
            if (!ReadExact(len, 4) || !Skip(U32(len))) return;
          } else if (enc == 0) {
            // Raw rectangle: width times height times bytes per pixel. For example, 100 by 50 at
            // 32 bpp is 20000 bytes.
            if (!Skip(std::size_t(U16(r + 4)) * U16(r + 6) * FBpp / 8)) return;
          } else {
            std::fprintf(stderr, "viewer: unexpected encoding %d\n", enc);
            return;
          }
        }
        // One update is counted per message, whatever its rectangle count. The next incremental
        // request follows at once, so the server can send again.
        ++FUpdates;
        if (!Request(true)) return;
      } else if (type == 1) {
        std::uint8_t h[5];
        // SetColourMapEntries: padding, first colour, count, then 6 bytes per entry.
        if (!ReadExact(h, 5) || !Skip(std::size_t(U16(h + 3)) * 6)) return;
      } else if (type == 2) {
      } else if (type == 3) {
        std::uint8_t h[7];
        // ServerCutText: 3 padding bytes, a length, then the text.
        if (!ReadExact(h, 7) || !Skip(U32(h + 3))) return;
      } else {
        std::fprintf(stderr, "viewer: unexpected message %d\n", type);
        return;
      }
    }
  }

  int FFd = -1;
  // FBpp stays 32 until ServerInit replaces it.
  int FW = 0, FH = 0, FBpp = 32;
  std::thread FThread;
  std::atomic<std::uint64_t> FBytes{0};
  std::atomic<std::uint64_t> FUpdates{0};
};

inline pid_t StartVncServer(const std::string& display, const std::string& socketPath) {
  const pid_t parent = getpid();
  // The parent receives the child's pid, or -1 if fork fails.
  const pid_t pid = fork();
  if (pid == 0) {
    // The server is killed if the benchmark dies. The getppid check covers a parent that died
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("X0tigervnc", "X0tigervnc", "-display", display.c_str(), "-rfbunixpath", socketPath.c_str(), "-rfbport",
           "-1", "-SecurityTypes", "None", "-PollingCycle", "16", "-FrameRate", "60", nullptr);
    // Reached only if exec fails.
    _exit(127);
  }
  return pid;
}

// Asks a child to end, and makes it end when it does not within two seconds.
inline void StopProcess(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    // Reaping here also keeps the child from staying a zombie.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace kelvo::bench
