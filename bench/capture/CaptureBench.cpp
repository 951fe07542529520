// Capture on a 1920 x 1080 virtual display: ms per grab with no change, a small (text-like)
// change and a full change; tiles per second through change detection and the tile encoder;
// bytes per update for text-like and photo-like content; the scripted desktops replayed in
// memory, with the bytes zlib's level 1 gives for the same bodies. Targets: a few changed tiles under 2 ms, a full change within one 60 fps frame (16 ms).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include <time.h>

#include "BenchDesktops.h"

using namespace kelvo;
using namespace kelvo::bench;

namespace {

constexpr int kW = 1920, kH = 1080;

bool NeedDisplay(benchmark::State& state) {
  if (TBenchDisplay::Get().Ok()) return true;
  state.SkipWithError(("no Xvfb: " + TBenchDisplay::Get().Error).c_str());
  return false;
}

// A capturer on the display with the first full picture already sent.
std::unique_ptr<TScreenCapturer> ReadyCapturer() {
  auto& d = TBenchDisplay::Get();
  const auto text = testing::TextPicture(kW, kH, 1);
  d.Painter->SetSquarePointer(0, 0);
  d.Painter->PutImage(0, 0, kW, kH, text.data());
  d.Painter->Sync();
  auto cap = std::make_unique<TScreenCapturer>(CreateX11ScreenSystem(d.Server->Display()));
  while (!cap->CaptureUpdate(false).empty()) {
  }
  return cap;
}

void BM_GrabNoChange(benchmark::State& state) {
  if (!NeedDisplay(state)) return;
  auto cap = ReadyCapturer();
  for (auto _ : state) benchmark::DoNotOptimize(cap->CaptureUpdate(false));
  state.SetLabel(cap->Source());
}
BENCHMARK(BM_GrabNoChange)->Unit(benchmark::kMillisecond);

// A word typed: a 40 x 12 patch of text changes (one or two tiles).
void BM_GrabTextChange(benchmark::State& state) {
  if (!NeedDisplay(state)) return;
  auto& d = TBenchDisplay::Get();
  auto cap = ReadyCapturer();
  const auto word = testing::TextPicture(40, 16, 9);
  std::size_t bytes = 0, updates = 0, tiles = 0;
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.Painter->PutImage(100 + 47 * (step % 30), 100 + 18 * (step / 30 % 40), 40, 16, word.data());
    ++step;
    d.Painter->Sync();
    state.ResumeTiming();
    for (;;) {
      TBytes u = cap->CaptureUpdate(false);
      if (u.empty()) break;
      bytes += u.size();
      ++updates;
      tiles += std::size_t(std::stoi(cap->Diag().substr(cap->Diag().find("sent ") + 5)));
    }
  }
  state.counters["bytes/update"] = updates ? double(bytes) / updates : 0;
  state.counters["tiles/update"] = updates ? double(tiles) / updates : 0;
}
BENCHMARK(BM_GrabTextChange)->Unit(benchmark::kMillisecond);

// The whole screen changes: arg 0 sends it as tiles (all updates of the change), arg 1 as a
// video frame (grab and comparison only; the encoder is measured elsewhere).
void BM_GrabFullChange(benchmark::State& state) {
  if (!NeedDisplay(state)) return;
  auto& d = TBenchDisplay::Get();
  auto cap = ReadyCapturer();
  const std::vector<std::uint8_t> pictures[2] = {PhotoPicture(kW, kH, 1), PhotoPicture(kW, kH, 2)};
  const bool video = state.range(0) == 1;
  std::size_t bytes = 0;
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.Painter->PutImage(0, 0, kW, kH, pictures[step++ % 2].data());
    d.Painter->Sync();
    state.ResumeTiming();
    if (video) {
      const std::uint8_t* bits;
      std::ptrdiff_t stride;
      int w, h;
      benchmark::DoNotOptimize(cap->CaptureVideo(false, bits, stride, w, h));
    } else {
      for (;;) {
        TBytes u = cap->CaptureUpdate(false);
        if (u.empty()) break;
        bytes += u.size();
      }
    }
  }
  state.SetLabel(video ? "video frame" : "tiles");
  if (!video) state.counters["bytes/change"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_GrabFullChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Change detection and the tile encoder without a display: every tile of the picture changes.
// Arg 0: text-like, 1: photo-like.
void BM_Tiles(benchmark::State& state) {
  const bool photo = state.range(0) == 1;
  const std::vector<std::uint8_t> pictures[2] = {
      photo ? PhotoPicture(kW, kH, 1) : testing::TextPicture(kW, kH, 1),
      photo ? PhotoPicture(kW, kH, 2) : testing::TextPicture(kW, kH, 2)};
  auto screen = std::make_shared<TMemoryScreen>(kW, kH);
  TScreenCapturer cap(screen, [] { return std::uint64_t{0}; });
  std::size_t bytes = 0, updates = 0;
  int step = 0;
  for (auto _ : state) {
    screen->Show(pictures[step++ % 2]);
    for (;;) {
      TBytes u = cap.CaptureUpdate(false);
      if (u.empty()) break;
      bytes += u.size();
      ++updates;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 510);  // tiles
  state.counters["bytes/update"] = updates ? double(bytes) / updates : 0;
  state.counters["ratio"] = updates ? double(kMaxUpdateBody) / (double(bytes) / updates) : 0;
  state.SetLabel(photo ? "photo-like" : "text-like");
}
BENCHMARK(BM_Tiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The two scripted desktops of the VNC comparison (capture_vs_vnc) replayed in memory without
// timing: every step of the script is captured, none is skipped as on a busy display, so the
// bytes are exact and the same on every run. The time is the CPU time of the capture calls
// after the first full picture. Outside the timing every body is also deflated by zlib at level 1
// ("zlib1 bytes/run", "bytes/zlib1": our bytes over zlib's). Arg 0: text desktop, 1: photo desktop.
void BM_Replay(benchmark::State& state) {
  const TBenchDesktop desktop = state.range(0) == 0 ? TextDesktop(kW, kH) : PhotoDesktop(kW, kH);
  double bytes = 0, updates = 0, zlibBytes = 0;
  std::vector<TBytes> sent;
  for (auto _ : state) {
    auto screen = std::make_shared<TMemoryScreen>(kW, kH);
    TScreenCapturer cap(screen, [] { return std::uint64_t{0}; });
    bool counting = false;
    double cpu = 0;
    TMemoryPainter painter(*screen, [&] {
      const double t0 = ThreadCpuSeconds();
      for (;;) {
        TBytes u = cap.CaptureUpdate(false);
        if (u.empty()) break;
        if (counting) bytes += double(u.size()), ++updates, sent.push_back(std::move(u));
      }
      if (counting) cpu += ThreadCpuSeconds() - t0;
      for (const TBytes& update : sent) {
        const TInflatedBody body = InflateBounded(update, kMaxUpdateBody);
        uLongf len = compressBound(uLong(body.Size));
        TBytes z(len);
        compress2(z.data(), &len, body.Buffer.get(), uLong(body.Size), 1);
        zlibBytes += double(len);
      }
      sent.clear();
    });
    desktop.Start(painter);
    painter.Step(0);
    counting = true;
    for (const TBenchPhase& phase : desktop.Phases) phase.Run(painter);
    state.SetIterationTime(cpu);
  }
  state.counters["bytes/run"] = bytes / double(state.iterations());
  state.counters["updates/run"] = updates / double(state.iterations());
  state.counters["zlib1 bytes/run"] = zlibBytes / double(state.iterations());
  state.counters["bytes/zlib1"] = zlibBytes > 0 ? bytes / zlibBytes : 0;
  state.SetLabel(desktop.Name);
}
BENCHMARK(BM_Replay)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
