// Side by side on one 1920 x 1080 virtual display: our capturer sending tile updates, and the
// VNC scraping server (TigerVNC's x0vncserver, ZRLE encoding) serving a viewer, through the same
// scripted screen changes. Prints CPU time and bytes sent for each and their ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "BenchContent.h"

using namespace kelvo;
using namespace kelvo::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 1920, kH = 1080;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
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
  bool Connect(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
      FFd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Handshake();
      close(FFd);
      FFd = -1;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Start() {
    FThread = std::thread([this] { Run(); });
  }
  void Stop() {
    if (FFd >= 0) shutdown(FFd, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }
  std::uint64_t Bytes() const { return FBytes; }
  std::uint64_t Updates() const { return FUpdates; }

 private:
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
  static std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
  static std::uint32_t U32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
  bool Request(bool incremental) {
    return Write({3, std::uint8_t(incremental), 0, 0, 0, 0, std::uint8_t(FW >> 8), std::uint8_t(FW), std::uint8_t(FH >> 8),
                  std::uint8_t(FH)});
  }

  bool Handshake() {
    std::uint8_t version[12];
    if (!ReadExact(version, 12) || !Write({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'})) return false;
    std::uint8_t count = 0;
    if (!ReadExact(&count, 1) || count == 0 || !Skip(count) || !Write({1})) return false;
    std::uint8_t result[4];
    if (!ReadExact(result, 4) || U32(result) != 0 || !Write({1})) return false;
    std::uint8_t init[24];
    if (!ReadExact(init, 24)) return false;
    FW = U16(init);
    FH = U16(init + 2);
    FBpp = init[4];
    if (!Skip(U32(init + 20))) return false;
    return Write({2, 0, 0, 1, 0, 0, 0, 16}) && Request(false);  // ZRLE only
  }

  void Run() {
    for (;;) {
      std::uint8_t type = 0;
      if (!ReadExact(&type, 1)) return;
      if (type == 0) {
        std::uint8_t h[3];
        if (!ReadExact(h, 3)) return;
        for (int i = 0, n = U16(h + 1); i < n; ++i) {
          std::uint8_t r[12];
          if (!ReadExact(r, 12)) return;
          const std::int32_t enc = std::int32_t(U32(r + 8));
          if (enc == 16) {
            std::uint8_t len[4];
            if (!ReadExact(len, 4) || !Skip(U32(len))) return;
          } else if (enc == 0) {
            if (!Skip(std::size_t(U16(r + 4)) * U16(r + 6) * FBpp / 8)) return;
          } else {
            std::fprintf(stderr, "viewer: unexpected encoding %d\n", enc);
            return;
          }
        }
        ++FUpdates;
        if (!Request(true)) return;
      } else if (type == 1) {
        std::uint8_t h[5];
        if (!ReadExact(h, 5) || !Skip(std::size_t(U16(h + 3)) * 6)) return;
      } else if (type == 2) {
      } else if (type == 3) {
        std::uint8_t h[7];
        if (!ReadExact(h, 7) || !Skip(U32(h + 3))) return;
      } else {
        std::fprintf(stderr, "viewer: unexpected message %d\n", type);
        return;
      }
    }
  }

  int FFd = -1;
  int FW = 0, FH = 0, FBpp = 32;
  std::thread FThread;
  std::atomic<std::uint64_t> FBytes{0};
  std::atomic<std::uint64_t> FUpdates{0};
};

pid_t StartVncServer(const std::string& display, const std::string& socketPath) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("X0tigervnc", "X0tigervnc", "-display", display.c_str(), "-rfbunixpath", socketPath.c_str(), "-rfbport",
           "-1", "-SecurityTypes", "None", "-PollingCycle", "16", "-FrameRate", "60", nullptr);
    _exit(127);
  }
  return pid;
}

// Asks a child to end, and makes it end when it does not within two seconds.
void StopProcess(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Our side: the capture loop of a session at 60 ticks a second, sending every update it gets.
struct TOurSide {
  std::atomic<bool> Running{true};
  std::atomic<bool> Settled{false};
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<std::uint64_t> Updates{0};
  std::atomic<std::uint64_t> CpuUs{0};
  void Run(const std::string& display) {
    TScreenCapturer cap(CreateX11ScreenSystem(display));
    while (!cap.CaptureUpdate(false).empty()) {
    }
    Settled = true;
    while (Running) {
      const double t0 = ThreadCpuMs();
      for (;;) {
        TBytes u = cap.CaptureUpdate(false);
        if (u.empty()) break;
        Bytes += u.size();
        ++Updates;
      }
      CpuUs += std::uint64_t((ThreadCpuMs() - t0) * 1000);
      std::this_thread::sleep_for(16ms);
    }
  }
};

// Counters of both sides at one moment.
struct TSnapshot {
  double OurCpuMs, VncCpuMs;
  std::uint64_t OurBytes, VncBytes, OurUpdates, VncUpdates;
};

TSnapshot Snap(const TOurSide& ours, const TVncViewer& viewer, pid_t vnc) {
  return TSnapshot{double(ours.CpuUs.load()) / 1000, ProcessCpuMs(vnc), ours.Bytes.load(), viewer.Bytes(),
                   ours.Updates.load(), viewer.Updates()};
}

void PrintRow(const char* phase, const TSnapshot& a, const TSnapshot& b) {
  const double ourCpu = b.OurCpuMs - a.OurCpuMs, vncCpu = b.VncCpuMs - a.VncCpuMs;
  const double ourBytes = double(b.OurBytes - a.OurBytes), vncBytes = double(b.VncBytes - a.VncBytes);
  std::printf("  %-28s %8.0f %8.0f %6.2f  %11.0f %11.0f %6.2f  %5llu %5llu\n", phase, ourCpu, vncCpu,
              vncCpu > 0 ? ourCpu / vncCpu : 0.0, ourBytes, vncBytes, vncBytes > 0 ? ourBytes / vncBytes : 0.0,
              static_cast<unsigned long long>(b.OurUpdates - a.OurUpdates),
              static_cast<unsigned long long>(b.VncUpdates - a.VncUpdates));
}

}  // namespace

int main() {
  std::string error;
  auto xvfb = testing::TXvfbServer::Start(kW, kH, {}, error);
  if (!xvfb) {
    std::printf("capture vs VNC: skipped (%s)\n", error.c_str());
    return 0;
  }
  testing::TX11Painter painter(xvfb->Display());
  const auto text = testing::TextPicture(kW, kH, 1);
  const auto text2 = testing::TextPicture(kW, kH, 5);
  const auto photo = PhotoPicture(kW, kH, 3);
  const auto photo2 = PhotoPicture(kW, kH, 4);
  const auto word = testing::TextPicture(40, 16, 9);
  painter.SetSquarePointer(0, 0);
  painter.PutImage(0, 0, kW, kH, text.data());
  painter.Sync();

  const std::string sock = "/tmp/kelvo-capture-bench-" + std::to_string(getpid()) + ".sock";
  const pid_t vnc = StartVncServer(xvfb->Display(), sock);
  TVncViewer viewer;
  if (!viewer.Connect(sock)) {
    std::printf("capture vs VNC: skipped (x0vncserver did not serve %s; is tigervnc-scraping-server installed?)\n",
                sock.c_str());
    StopProcess(vnc);
    return 0;
  }
  viewer.Start();
  TOurSide ours;
  std::thread ourThread([&] { ours.Run(xvfb->Display()); });
  for (int i = 0; i < 200 && (!ours.Settled || viewer.Updates() == 0); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);

  // The script, phase by phase; each phase ends with a pause in which both sides catch up.
  auto settle = [] { std::this_thread::sleep_for(1000ms); };
  std::vector<std::pair<const char*, TSnapshot>> marks;
  marks.emplace_back("", Snap(ours, viewer, vnc));
  for (int i = 0; i < 60; ++i) {  // words typed
    painter.PutImage(300 + 45 * (i % 20), 400 + 18 * (i / 20), 40, 16, word.data());
    painter.Sync();
    std::this_thread::sleep_for(60ms);
  }
  settle();
  marks.emplace_back("60 words typed", Snap(ours, viewer, vnc));
  for (int i = 0; i < 20; ++i) {  // a 1000 x 600 text area scrolls by one line, a new line appears
    painter.CopyArea(200, 218, 200, 200, 1000, 582);
    for (int x = 200; x + 40 <= 1200; x += 45) painter.PutImage(x, 782, 40, 16, word.data());
    painter.Sync();
    std::this_thread::sleep_for(60ms);
  }
  settle();
  marks.emplace_back("20 scrolls", Snap(ours, viewer, vnc));
  for (int i = 0; i < 6; ++i) {  // whole-screen text changes (a window switch)
    painter.PutImage(0, 0, kW, kH, (i % 2 ? text : text2).data());
    painter.Sync();
    std::this_thread::sleep_for(150ms);
  }
  settle();
  marks.emplace_back("6 full-screen text changes", Snap(ours, viewer, vnc));
  for (int i = 0; i < 4; ++i) {  // whole-screen photo changes
    painter.PutImage(0, 0, kW, kH, (i % 2 ? photo : photo2).data());
    painter.Sync();
    std::this_thread::sleep_for(300ms);
  }
  settle();
  marks.emplace_back("4 full-screen photo changes", Snap(ours, viewer, vnc));
  std::this_thread::sleep_for(1000ms);
  marks.emplace_back("1 s idle", Snap(ours, viewer, vnc));
  ours.Running = false;
  ourThread.join();
  viewer.Stop();
  StopProcess(vnc);
  unlink(sock.c_str());

  std::printf("Scripted changes on %dx%d: ours = tiles + zlib level 1 at 60 ticks/s, "
              "VNC = x0vncserver (ZRLE, PollingCycle 16) to a viewer that always has a request out\n",
              kW, kH);
  std::printf("  %-28s %8s %8s %6s  %11s %11s %6s  %5s %5s\n", "phase", "CPU ms", "VNC", "ratio", "bytes",
              "VNC", "ratio", "upd", "VNC");
  for (std::size_t i = 1; i < marks.size(); ++i) PrintRow(marks[i].first, marks[i - 1].second, marks[i].second);
  PrintRow("whole run", marks.front().second, marks.back().second);
  return 0;
}
