// Side by side on one 1920 x 1080 virtual display: our capturer sending tile updates, and the
// VNC scraping server (TigerVNC's x0vncserver, ZRLE encoding) serving a viewer, through the same
// scripted screen changes on two desktops (BenchDesktops.h). Every run starts a fresh display,
// server and capturer; prints the CPU time and bytes of each side, medians over the runs, and
// their ratios. The server is our child, so both sides run at the same niceness.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "BenchDesktops.h"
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

// Scripts draw on the virtual display and wait between their steps.
class TX11BenchPainter : public IBenchPainter {
 public:
  explicit TX11BenchPainter(testing::TX11Painter& APainter) : FPainter(APainter) {}
  void PutImage(int AX, int AY, int AW, int AH, const std::uint8_t* ABgrx) override {
    FPainter.PutImage(AX, AY, AW, AH, ABgrx);
  }
  void CopyArea(int AFromX, int AFromY, int AToX, int AToY, int AW, int AH) override {
    FPainter.CopyArea(AFromX, AFromY, AToX, AToY, AW, AH);
  }
  void Step(int AMs) override {
    FPainter.Sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(AMs));
  }

 private:
  testing::TX11Painter& FPainter;
};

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

// What both sides spent in one phase.
struct TCost {
  double OurCpuMs = 0, VncCpuMs = 0;
  double OurBytes = 0, VncBytes = 0, OurUpdates = 0, VncUpdates = 0;
};

struct TSnapshot {
  double OurCpuMs, VncCpuMs;
  std::uint64_t OurBytes, VncBytes, OurUpdates, VncUpdates;
};

TSnapshot Snap(const TOurSide& ours, const TVncViewer& viewer, pid_t vnc) {
  return TSnapshot{double(ours.CpuUs.load()) / 1000, ProcessCpuMs(vnc), ours.Bytes.load(), viewer.Bytes(),
                   ours.Updates.load(), viewer.Updates()};
}

TCost Between(const TSnapshot& a, const TSnapshot& b) {
  return TCost{b.OurCpuMs - a.OurCpuMs,
               b.VncCpuMs - a.VncCpuMs,
               double(b.OurBytes - a.OurBytes),
               double(b.VncBytes - a.VncBytes),
               double(b.OurUpdates - a.OurUpdates),
               double(b.VncUpdates - a.VncUpdates)};
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void PrintRow(const std::string& phase, const TCost& c) {
  std::printf("  %-30s %8.0f %8.0f %6.2f  %11.0f %11.0f %6.2f  %5.0f %5.0f\n", phase.c_str(), c.OurCpuMs,
              c.VncCpuMs, Ratio(c.OurCpuMs, c.VncCpuMs), c.OurBytes, c.VncBytes, Ratio(c.OurBytes, c.VncBytes),
              c.OurUpdates, c.VncUpdates);
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
  return buf;
}

// One run of a desktop's script on a fresh display, server and capturer: the cost of every
// phase, then the whole run as the last entry. Empty with AError set when a side did not start.
std::vector<TCost> RunOnce(const TBenchDesktop& ADesktop, std::string& AError) {
  auto xvfb = testing::TXvfbServer::Start(kW, kH, {}, AError);
  if (!xvfb) return {};
  testing::TX11Painter x11(xvfb->Display());
  x11.SetSquarePointer(0, 0);
  TX11BenchPainter painter(x11);
  ADesktop.Start(painter);
  painter.Step(0);

  const std::string sock = "/tmp/kelvo-capture-bench-" + std::to_string(getpid()) + ".sock";
  const pid_t vnc = StartVncServer(xvfb->Display(), sock);
  TVncViewer viewer;
  if (!viewer.Connect(sock)) {
    AError = "x0vncserver did not serve " + sock + "; is tigervnc-scraping-server installed?";
    StopProcess(vnc);
    unlink(sock.c_str());
    return {};
  }
  viewer.Start();
  TOurSide ours;
  std::thread ourThread([&] { ours.Run(xvfb->Display()); });
  for (int i = 0; i < 200 && (!ours.Settled || viewer.Updates() == 0); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);

  // Each phase ends with a pause in which both sides catch up; the run ends with one idle second.
  std::vector<TSnapshot> marks{Snap(ours, viewer, vnc)};
  for (const TBenchPhase& phase : ADesktop.Phases) {
    phase.Run(painter);
    std::this_thread::sleep_for(1000ms);
    marks.push_back(Snap(ours, viewer, vnc));
  }
  std::this_thread::sleep_for(1000ms);
  marks.push_back(Snap(ours, viewer, vnc));
  ours.Running = false;
  ourThread.join();
  viewer.Stop();
  StopProcess(vnc);
  unlink(sock.c_str());

  std::vector<TCost> costs;
  for (std::size_t i = 1; i < marks.size(); ++i) costs.push_back(Between(marks[i - 1], marks[i]));
  costs.push_back(Between(marks.front(), marks.back()));
  return costs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every figure of a phase is the median over the runs (taken separately per column).
TCost MedianCost(const std::vector<std::vector<TCost>>& ARuns, std::size_t APhase) {
  auto col = [&](double TCost::*f) {
    std::vector<double> v;
    for (const auto& run : ARuns) v.push_back(run[APhase].*f);
    return Median(v);
  };
  return TCost{col(&TCost::OurCpuMs),  col(&TCost::VncCpuMs),   col(&TCost::OurBytes),
               col(&TCost::VncBytes),  col(&TCost::OurUpdates), col(&TCost::VncUpdates)};
}

}  // namespace

// Usage: capture_vs_vnc [runs per desktop, default 3] [desktop name filter]
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string filter = argc > 2 ? argv[2] : "";
  std::printf("Scripted changes on %dx%d, %d run(s) per desktop, medians. Ours = tiles + our tile deflater at "
              "60 ticks/s (CPU of the capture thread); VNC = x0vncserver -PollingCycle 16 -FrameRate 60, ZRLE, "
              "to a viewer that always has a request out (CPU of the server process). Both at niceness %d.\n",
              kW, kH, runs, getpriority(PRIO_PROCESS, 0));
  for (const TBenchDesktop& desktop : {TextDesktop(kW, kH), PhotoDesktop(kW, kH)}) {
    if (!filter.empty() && desktop.Name.find(filter) == std::string::npos) continue;
    std::vector<std::vector<TCost>> results;
    const std::string loadBefore = LoadAverage();
    for (int r = 0; r < runs; ++r) {
      std::string error;
      auto costs = RunOnce(desktop, error);
      if (costs.empty()) {
        std::printf("capture vs VNC: skipped (%s)\n", error.c_str());
        return 0;
      }
      results.push_back(std::move(costs));
    }
    std::printf("\n%s (load average before %s, after %s)\n", desktop.Name.c_str(), loadBefore.c_str(),
                LoadAverage().c_str());
    std::printf("  %-30s %8s %8s %6s  %11s %11s %6s  %5s %5s\n", "phase", "CPU ms", "VNC", "ratio", "bytes", "VNC",
                "ratio", "upd", "VNC");
    for (std::size_t i = 0; i < desktop.Phases.size(); ++i) PrintRow(desktop.Phases[i].Name, MedianCost(results, i));
    PrintRow("1 s idle", MedianCost(results, desktop.Phases.size()));
    PrintRow("whole run", MedianCost(results, desktop.Phases.size() + 1));
    for (int r = 0; r < runs; ++r) PrintRow("  run " + std::to_string(r + 1), results[std::size_t(r)].back());
  }
  return 0;
}
