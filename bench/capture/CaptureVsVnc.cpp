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
#include "VncPeer.h"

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
