// Frame goodput and message-channel throughput of the session transport over a simulated
// link in virtual time. Goodput is printed as a ratio against the pacing ceiling (40 chunks
// of 1200 bytes per 10 ms send step, 4.8 MB/s); wall time per run shows the CPU cost.
#include <benchmark/benchmark.h>

#include <random>

#include "tests/client/frames/TransportSim.h"

using namespace kelvo;
using namespace kelvo::sim;

namespace {

constexpr double kCeilingBytesPerSec = 40.0 * 1200 / 0.010;

sim::TLinkProfile Link(std::uint64_t rttMs, double loss) {
  sim::TLinkProfile p;
  p.Loss = loss;
  p.Duplicate = 0;
  p.Reorder = 0;
  p.DelayMs = rttMs / 2;
  p.JitterMs = 0;
  return p;
}

std::vector<TBytes> Frames(std::size_t count, std::size_t bytes) {
  std::mt19937 random(7);
  std::vector<TBytes> out(count, TBytes(bytes));
  for (TBytes& f : out)
    for (auto& b : f) b = static_cast<std::uint8_t>(random());
  return out;
}

// Args: windowed (0/1), round trip in ms, loss in tenths of a percent, frame size in KB,
// pump at once after a frame start as the session does (1) or only on send steps (0).
void BM_FrameGoodput(benchmark::State& state) {
  const bool windowed = state.range(0) != 0;
  const auto rtt = static_cast<std::uint64_t>(state.range(1));
  const double loss = static_cast<double>(state.range(2)) / 1000.0;
  const auto frames = Frames(300, static_cast<std::size_t>(state.range(3)) * 1024);
  std::size_t bytes = 0;
  for (const TBytes& f : frames) bytes += f.size();
  TFrameRun run;
  std::uint32_t seed = 1;
  for (auto _ : state) {
    TLossyLink down(seed, Link(rtt, loss)), up(seed + 1, Link(rtt, loss));
    ++seed;
    run = RunFrames(windowed, frames, down, up, 10 * 60 * 1000, state.range(4) != 0);
    benchmark::DoNotOptimize(run.Delivered.data());
  }
  if (!run.Finished || run.Delivered != frames) state.SkipWithError("frames were not all delivered intact");
  const double secs = static_cast<double>(run.ElapsedMs) / 1000.0;
  state.counters["goodput_MBps"] = static_cast<double>(bytes) / secs / 1e6;
  state.counters["ratio_to_ceiling"] = static_cast<double>(bytes) / secs / kCeilingBytesPerSec;
  state.counters["chunks_per_frame_chunk"] =
      static_cast<double>(run.ChunksSent) / static_cast<double>(frames.size() * ChunkCountFor(frames[0].size()));
}

// Bulk data through the channel the way file transfers send it (1150-byte pieces, posted while
// the backlog is at most `hold` messages). Args: round trip in ms, loss in tenths of a percent,
// backlog held back at.
void BM_ChannelThroughput(benchmark::State& state) {
  const auto rtt = static_cast<std::uint64_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 1000.0;
  const auto hold = static_cast<std::size_t>(state.range(2));
  const std::vector<TBytes> payloads = Frames(3000, 1150);
  TChannelRun run;
  std::uint32_t seed = 1;
  for (auto _ : state) {
    TLossyLink ab(seed, Link(rtt, loss)), ba(seed + 1, Link(rtt, loss));
    ++seed;
    run = RunChannel(payloads, {}, ab, ba, 60 * 60 * 1000, hold);
    benchmark::DoNotOptimize(run.AtB.data());
  }
  if (!run.Finished || run.AtB != payloads) state.SkipWithError("messages were not all delivered intact");
  const double secs = static_cast<double>(run.ElapsedMs) / 1000.0;
  const double bytes = 3000.0 * 1150;
  // What a window of messages can carry per round trip plus one 10 ms poll step.
  const double window = static_cast<double>(std::min<std::size_t>(hold + 1, TMsgChannel::kSendWindow));
  const double windowBound = window * 1150 / ((static_cast<double>(rtt) + 10) / 1000.0);
  state.counters["msgs_per_s"] = 3000.0 / secs;
  state.counters["KBps"] = bytes / secs / 1e3;
  state.counters["ratio_to_window_bound"] = bytes / secs / windowBound;
}

}  // namespace

// Near-zero round trip (in-process stand-in for loopback), then 50 ms with 1% loss; frames of
// 100 KB (84 chunks, a busy screen update) and 20 KB (typical video). The pacing-only runs
// measure the transport against the ceiling; the session-like runs add the immediate pump
// after each ack-driven start, which is not bounded by the send step.
BENCHMARK(BM_FrameGoodput)
    ->ArgNames({"windowed", "rtt_ms", "loss_permille", "frame_KB", "pump_on_start"})
    ->Args({0, 1, 0, 100, 0})
    ->Args({1, 1, 0, 100, 0})
    ->Args({1, 1, 0, 20, 0})
    ->Args({0, 50, 10, 100, 0})
    ->Args({1, 50, 10, 100, 0})
    ->Args({1, 50, 10, 20, 0})
    ->Args({0, 1, 0, 100, 1})
    ->Args({1, 1, 0, 100, 1})
    ->Args({1, 50, 10, 100, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ChannelThroughput)
    ->ArgNames({"rtt_ms", "loss_permille", "hold_backlog"})
    ->Args({50, 0, 47})
    ->Args({50, 10, 47})
    ->Args({50, 10, 1000})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
