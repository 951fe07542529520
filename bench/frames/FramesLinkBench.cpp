// Frame goodput and message-channel throughput over the real peer link: a relay program and
// two clients on loopback, sealed datagrams on real UDP sockets, real time. Run as root, the
// program moves itself into a network namespace of its own, so that `tc netem` can add a
// 50 ms round trip and 1% loss to its loopback without touching the machine's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>

#include "client/frames/KelvoFrames.h"
#include "client/net/KelvoNetDriver.h"
#include "tests/relay/RelayProcess.h"

using namespace kelvo;

namespace {

constexpr double kCeilingBytesPerSec = 40.0 * 1200 / 0.010;

bool Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TNamespace {
  bool Own = false;    // in a network namespace of our own
  bool Shaped = false; // a netem qdisc is on its loopback
  std::string Why;
};

TNamespace& Netns() {
  static TNamespace ns;
  return ns;
}

// Sets the delay each way and the loss of every datagram on the namespace's loopback.
bool SetNetem(std::uint64_t rttMs, double lossPercent) {
  if (rttMs == 0 && lossPercent == 0) {
    if (Netns().Shaped) Run({"tc", "qdisc", "del", "dev", "lo", "root"});
    Netns().Shaped = false;
    return true;
  }
  if (!Netns().Own) return false;
  char delay[32], loss[32];
  std::snprintf(delay, sizeof delay, "%llums", static_cast<unsigned long long>(rttMs / 2));
  std::snprintf(loss, sizeof loss, "%.2f%%", lossPercent);
  Netns().Shaped = Run({"tc", "qdisc", "replace", "dev", "lo", "root", "netem", "delay", delay, "loss", loss,
                        "limit", "100000"});
  if (!Netns().Shaped) Netns().Why = "tc could not add a netem qdisc (this kernel may lack sch_netem)";
  return Netns().Shaped;
}

// A relay and two connected clients: the helper (receives frames) and the helped PC.
class TLinkPair {
 public:
  TLinkPair()
      : FRelay(false),
        FHelper("127.0.0.1", FRelay.UdpPort(), ""),
        FHelped("127.0.0.1", FRelay.UdpPort(), "") {
    FHelper.Client().OnData = [this](TKelvoClient&, TByteView d) { AtHelper.emplace_back(d.begin(), d.end()); };
    FHelped.Client().OnData = [this](TKelvoClient&, TByteView d) { AtHelped.emplace_back(d.begin(), d.end()); };
    FHelper.Start();
    FHelped.Start();
    if (!StepUntil([&] { return FHelper.Client().MyID() != "0" && FHelped.Client().MyID() != "0"; }, 20000))
      throw std::runtime_error("clients did not register with the relay");
    FHelper.Client().ConnectTo(FHelped.Client().MyID());
    if (!StepUntil([&] {
          return FHelper.Client().State() == TKelvoState::rsConnected &&
                 FHelped.Client().State() == TKelvoState::rsConnected;
        }, 20000))
      throw std::runtime_error("clients did not connect");
  }
  ~TLinkPair() {
    FHelper.Stop();
    FHelped.Stop();
  }

  std::uint64_t Now() { return FHelper.NowMs(); }
  void Step() {
    Release();
    FHelper.Step(0);
    FHelped.Step(1);
  }
  // Without netem the delay and loss are added here instead: a datagram waits `rttMs`/2
  // before it is handed to the client, and `lossPercent` of them are dropped.
  void Shape(std::uint64_t rttMs, double lossPercent) {
    FDelayMs = rttMs / 2;
    FLoss = lossPercent / 100.0;
  }
  template <class F>
  bool StepUntil(F done, std::uint64_t ms) {
    const std::uint64_t end = Now() + ms;
    while (!done()) {
      if (Now() > end) return false;
      Step();
    }
    return true;
  }
  bool ToHelper(const TBytes& p) { return Send(p, true); }
  bool ToHelped(const TBytes& p) { return Send(p, false); }
  bool Direct() { return !FHelper.Client().ViaRelay() && !FHelped.Client().ViaRelay(); }

  std::deque<TBytes> AtHelper, AtHelped;

 private:
  struct THeld {
    std::uint64_t At;
    bool ToHelper;
    TBytes Packet;
  };
  bool Send(const TBytes& p, bool toHelper) {
    if (FDelayMs == 0 && FLoss == 0) return (toHelper ? FHelped : FHelper).Client().SendData(p);
    if (std::uniform_real_distribution<double>(0, 1)(FRandom) < FLoss) return true;
    FHeld.push_back(THeld{Now() + FDelayMs, toHelper, p});
    return true;
  }
  void Release() {
    const std::uint64_t now = Now();
    while (!FHeld.empty() && FHeld.front().At <= now) {
      (FHeld.front().ToHelper ? FHelped : FHelper).Client().SendData(FHeld.front().Packet);
      FHeld.pop_front();
    }
  }

  test::TRelayProcess FRelay;
  TKelvoNetDriver FHelper, FHelped;
  std::uint64_t FDelayMs = 0;
  double FLoss = 0;
  std::deque<THeld> FHeld;
  std::mt19937 FRandom{5};
};

std::vector<TBytes> Blobs(std::size_t count, std::size_t bytes) {
  std::mt19937 random(11);
  std::vector<TBytes> out(count, TBytes(bytes));
  for (TBytes& f : out)
    for (auto& b : f) b = static_cast<std::uint8_t>(random());
  return out;
}

struct TRealRun {
  std::uint64_t Ms = 0;
  bool Intact = false;
  std::uint64_t Refused = 0;  // SendData said no
};

// The session's frame pipeline on real time: a 10 ms send step of 40 chunks, a frame started
// whenever the window allows, nacks polled every 10 ms with a 20 ms quiet time.
TRealRun RunFramesReal(TLinkPair& link, bool windowed, const std::vector<TBytes>& frames) {
  TRealRun run;
  TFrameWindowSender tx;
  tx.SetMaxInFlight(4);
  tx.SetLegacy(!windowed);
  TFrameReceiver rx1;
  TFrameWindowReceiver rx2;
  std::vector<TBytes> got;
  std::size_t next = 0;
  auto send = [&](const TBytes& p, bool toHelper) {
    if (!(toHelper ? link.ToHelper(p) : link.ToHelped(p))) ++run.Refused;
  };
  auto pump = [&](std::uint64_t now) {
    for (const TBytes& p : tx.NextPackets(40, now)) send(p, true);
  };
  auto tryStart = [&](std::uint64_t now) {
    if (next < frames.size() && tx.CanStart()) {
      tx.Start(frames[next++], now);
      pump(now);
    }
  };
  const std::uint64_t start = link.Now();
  std::uint64_t nextStep = start;
  while (got.size() < frames.size() && link.Now() - start < 120000) {
    link.Step();
    const std::uint64_t now = link.Now();
    while (!link.AtHelper.empty()) {
      TBytes p = std::move(link.AtHelper.front());
      link.AtHelper.pop_front();
      TBytes reply, blob;
      if (p[0] == pkFrameChunkWindow) {
        for (TBytes& b : rx2.HandleChunk(p, now, reply)) got.push_back(std::move(b));
      } else if (p[0] == pkFrameChunk && rx1.HandleChunk(p, now, blob, reply)) {
        got.push_back(std::move(blob));
      }
      if (!reply.empty()) send(reply, false);
    }
    while (!link.AtHelped.empty()) {
      TBytes p = std::move(link.AtHelped.front());
      link.AtHelped.pop_front();
      std::uint64_t ms = 0;
      if (p[0] == pkFrameAck && tx.HandleAck(p, now, ms)) tryStart(now);
      if (p[0] == pkFrameNack) tx.HandleNack(p);
    }
    if (now >= nextStep) {
      nextStep += 10;
      tryStart(now);
      pump(now);
      for (const TBytes& n : rx2.PendingNacks(now, 20)) send(n, false);
      TBytes n;
      if (rx1.PendingNack(now, 20, n)) send(n, false);
    }
  }
  run.Ms = link.Now() - start;
  run.Intact = got == frames;
  return run;
}

// Bulk data through the channel as a file transfer sends it: 1150-byte pieces posted while
// the backlog is at most 47, polled every 10 ms on both sides.
TRealRun RunChannelReal(TLinkPair& link, const std::vector<TBytes>& pieces) {
  TRealRun run;
  TMsgChannel a, b;
  std::vector<TBytes> got;
  std::size_t next = 0;
  const std::uint64_t start = link.Now();
  std::uint64_t nextStep = start;
  while ((got.size() < pieces.size() || a.Backlog() > 0) && link.Now() - start < 120000) {
    link.Step();
    const std::uint64_t now = link.Now();
    while (!link.AtHelper.empty()) {
      TBytes p = std::move(link.AtHelper.front());
      link.AtHelper.pop_front();
      if (p[0] == pkChannelMsg)
        for (TChannelMsg& m : b.HandleMsg(p)) got.push_back(std::move(m.Data));
    }
    while (!link.AtHelped.empty()) {
      TBytes p = std::move(link.AtHelped.front());
      link.AtHelped.pop_front();
      if (p[0] == pkChannelAck) a.HandleAck(p);
    }
    if (now >= nextStep) {
      nextStep += 10;
      while (next < pieces.size() && a.Backlog() <= 47) a.Post(4, pieces[next++], false);
      for (const TBytes& p : a.Poll(now))
        if (!link.ToHelper(p)) ++run.Refused;
      for (const TBytes& p : b.Poll(now))
        if (!link.ToHelped(p)) ++run.Refused;
    }
  }
  run.Ms = link.Now() - start;
  run.Intact = got == pieces;
  return run;
}

// Args: windowed (0/1), round trip in ms, loss in tenths of a percent.
void BM_RealFrameGoodput(benchmark::State& state) {
  const bool windowed = state.range(0) != 0;
  const auto rtt = static_cast<std::uint64_t>(state.range(1));
  const double lossPercent = static_cast<double>(state.range(2)) / 10.0;
  const auto frames = Blobs(windowed ? 150 : 60, 100 * 1024);
  std::unique_ptr<TLinkPair> link;
  try {
    link = std::make_unique<TLinkPair>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (!SetNetem(rtt, lossPercent)) link->Shape(rtt, lossPercent);
  state.SetLabel(rtt == 0 && lossPercent == 0 ? "loopback" : Netns().Shaped ? "netem" : "shaped in process");
  TRealRun run;
  for (auto _ : state) run = RunFramesReal(*link, windowed, frames);
  SetNetem(0, 0);
  if (!run.Intact) state.SkipWithError("frames were not all delivered intact");
  const double bytes = static_cast<double>(frames.size() * frames[0].size());
  const double secs = static_cast<double>(run.Ms) / 1000.0;
  state.counters["goodput_MBps"] = bytes / secs / 1e6;
  state.counters["ratio_to_ceiling"] = bytes / secs / kCeilingBytesPerSec;
  state.counters["direct"] = link->Direct() ? 1 : 0;
  state.counters["refused_sends"] = static_cast<double>(run.Refused);
}

// Args: round trip in ms, loss in tenths of a percent.
void BM_RealChannelThroughput(benchmark::State& state) {
  const auto rtt = static_cast<std::uint64_t>(state.range(0));
  const double lossPercent = static_cast<double>(state.range(1)) / 10.0;
  const auto pieces = Blobs(2000, 1150);
  std::unique_ptr<TLinkPair> link;
  try {
    link = std::make_unique<TLinkPair>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (!SetNetem(rtt, lossPercent)) link->Shape(rtt, lossPercent);
  state.SetLabel(rtt == 0 && lossPercent == 0 ? "loopback" : Netns().Shaped ? "netem" : "shaped in process");
  TRealRun run;
  for (auto _ : state) run = RunChannelReal(*link, pieces);
  SetNetem(0, 0);
  if (!run.Intact) state.SkipWithError("messages were not all delivered intact");
  const double secs = static_cast<double>(run.Ms) / 1000.0;
  const double bytes = 2000.0 * 1150;
  const double windowBound = 48 * 1150 / ((static_cast<double>(rtt) + 10) / 1000.0);
  state.counters["msgs_per_s"] = 2000.0 / secs;
  state.counters["KBps"] = bytes / secs / 1e3;
  state.counters["ratio_to_window_bound"] = bytes / secs / windowBound;
}

}  // namespace

BENCHMARK(BM_RealFrameGoodput)
    ->ArgNames({"windowed", "rtt_ms", "loss_permille"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 50, 10})
    ->Args({1, 50, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_RealChannelThroughput)
    ->ArgNames({"rtt_ms", "loss_permille"})
    ->Args({0, 0})
    ->Args({50, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  // The relay program sits next to the other programs of this build.
  if (!std::getenv("KELVO_BIN_DIR")) {
    const auto bin = std::filesystem::absolute(argv[0]).parent_path().parent_path() / "bin";
    ::setenv("KELVO_BIN_DIR", bin.c_str(), 1);
  }
  // A namespace of our own, before any thread starts, so that netem shapes only our loopback.
  if (::geteuid() != 0) {
    Netns().Why = "needs root for a network namespace";
  } else if (::unshare(CLONE_NEWNET) != 0) {
    Netns().Why = "unshare(CLONE_NEWNET) failed";
  } else if (!Run({"ip", "link", "set", "lo", "up"})) {
    Netns().Why = "ip link set lo up failed";
  } else {
    Netns().Own = true;
  }
  if (!Netns().Own) std::fprintf(stderr, "frames_link_bench: plain loopback only (%s)\n", Netns().Why.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
