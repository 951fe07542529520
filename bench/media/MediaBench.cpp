// CPU per second of sound captured and converted (TLoopbackCapture beside parec piped into sox
// doing the same conversion), and CPU per injected input event (TInputInjector beside xdotool),
// measured in the same run on a private PulseAudio daemon and an Xvfb display.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ChildProcess.h"
#include "client/media/audio/KelvoAudio.h"
#include "client/media/capture/DesktopState.h"
#include "client/media/input/KelvoInput.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/client/media/input/support/LineChild.h"

using namespace kelvo;
using namespace kelvo::testing;
using namespace std::chrono_literals;

namespace {

constexpr double kSoundSeconds = 5.0;
constexpr int kEvents = 3000;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Cpu(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts AArgv with its standard input and output on the given descriptors (-1: null device).
pid_t Spawn(std::vector<std::string> AArgv, int AIn, int AOut, const std::vector<std::string>& AEnv) {
  std::vector<char*> argv;
  for (auto& a : AArgv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = AEnv;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(AIn >= 0 ? AIn : devnull, 0);
    dup2(AOut >= 0 ? AOut : devnull, 1);
    dup2(devnull, 2);
    close_range(3, ~0u, 0);  // only the standard streams: a pipe end left open here never ends
    for (auto& e : env) putenv(e.data());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Ends a child (SIGTERM, SIGKILL after a second) and returns the CPU seconds it used.
double EndAndCpu(pid_t APid) {
  kill(APid, SIGTERM);
  int status = 0;
  rusage u{};
  for (int i = 0; i < 100; ++i) {
    if (wait4(APid, &status, WNOHANG, &u) == APid) return Cpu(u);
    std::this_thread::sleep_for(10ms);
  }
  kill(APid, SIGKILL);
  wait4(APid, &status, 0, &u);
  return Cpu(u);
}

bool SoundBench(double& AOurs, double& APeer) {
  std::string error;
  auto daemon = TPulseDaemon::Start("format=float32le rate=48000 channels=2", error);
  if (!daemon) {
    std::fprintf(stderr, "media_bench: %s\n", error.c_str());
    return false;
  }
  daemon->Use();
  char tmpl[] = "/tmp/kelvo-media-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const std::string dir = tmpl, tone = dir + "/tone.wav", out = dir + "/peer.ul";
  TProcessOptions o;
  o.TimeoutMs = 30000;
  if (!RunProcess({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "30", "sine", "1000", "vol", "0.5"}, o)
           .Succeeded())
    return false;
  TLineChild player({"paplay", tone}, daemon->Env());

  // Ours: poll as the session does (every 10 ms) once sound flows.
  TLoopbackCapture cap;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cap.Poll().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(2500ms);  // past a fresh null sink's first 2 s block
  cap.Poll();
  std::size_t blocks = 0;
  const double cpu0 = ProcessCpuSeconds();
  while (double(blocks) * 0.02 < kSoundSeconds) {
    blocks += cap.Poll().size();
    std::this_thread::sleep_for(10ms);
  }
  AOurs = (ProcessCpuSeconds() - cpu0) / (double(blocks) * 0.02);

  // The peer: the monitor recorded as 48 kHz stereo float and converted by sox to 16 kHz mono µ-law.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t rec = Spawn({"parec", "--device=" + std::string(TPulseDaemon::kSink) + ".monitor", "--raw",
                           "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=10"},
                          -1, pipeFds[1], daemon->Env());
  const pid_t sox = Spawn({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2", "-",
                           "-t", "raw", "-r", "16000", "-e", "mu-law", "-b", "8", "-c", "1", "-"},
                          pipeFds[0], outFd, {});
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(outFd);
  auto size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(out, ec);
    return ec ? 0.0 : double(n);
  };
  const auto peerDeadline = std::chrono::steady_clock::now() + 30s;
  while (size() < 16000.0 * (kSoundSeconds + 2.5) && std::chrono::steady_clock::now() < peerDeadline)
    std::this_thread::sleep_for(10ms);
  const double peerCpu = EndAndCpu(rec) + EndAndCpu(sox);
  const double peerSeconds = size() / 16000.0;
  APeer = peerSeconds > 0 ? peerCpu / peerSeconds : 0;
  player.Stop();
  std::filesystem::remove_all(dir);
  return true;
}

bool InjectBench(double& AOursMove, double& APeerMove, double& AOursKey, double& APeerKey) {
  std::string error;
  auto server = TXvfbServer::Start(1920, 1080, {}, error);
  if (!server) {
    std::fprintf(stderr, "media_bench: %s\n", error.c_str());
    return false;
  }
  SetCaptureArea(TRect{});
  TInputInjector injector(CreateX11InputDevice(server->Display()));
  injector.Inject(TInputEvent{0, 1, 0, 0, 0});  // connect first
  injector.Inject(TInputEvent{0, 5, 0, 0, 0x41});
  injector.Inject(TInputEvent{0, 6, 0, 0, 0x41});

  double cpu0 = ProcessCpuSeconds();
  for (int i = 0; i < kEvents; ++i)
    injector.Inject(TInputEvent{0, 1, std::int16_t(i % 1900), std::int16_t(i % 1000), 0});
  AOursMove = (ProcessCpuSeconds() - cpu0) / kEvents;
  cpu0 = ProcessCpuSeconds();
  for (int i = 0; i < kEvents / 2; ++i) {
    injector.Inject(TInputEvent{0, 5, 0, 0, 0x41});
    injector.Inject(TInputEvent{0, 6, 0, 0, 0x41});
  }
  AOursKey = (ProcessCpuSeconds() - cpu0) / kEvents;

  const std::vector<std::string> env{"DISPLAY=" + server->Display()};
  std::vector<std::string> moves{"xdotool"};
  for (int i = 0; i < kEvents; ++i) {
    moves.push_back("mousemove");
    moves.push_back(std::to_string(i % 1900));
    moves.push_back(std::to_string(i % 1000));
  }
  int status = 0;
  rusage u{};
  pid_t pid = Spawn(moves, -1, -1, env);
  wait4(pid, &status, 0, &u);
  APeerMove = Cpu(u) / kEvents;
  std::vector<std::string> keys{"xdotool", "key", "--delay", "0"};
  for (int i = 0; i < kEvents / 2; ++i) keys.push_back("a");
  pid = Spawn(keys, -1, -1, env);
  wait4(pid, &status, 0, &u);
  APeerKey = Cpu(u) / kEvents;
  return true;
}

}  // namespace

int main() {
  double ours = 0, peer = 0;
  if (SoundBench(ours, peer))
    std::printf("sound capture: %.2f ms CPU per second of sound (parec | sox: %.2f ms), ratio %.2f\n", ours * 1e3,
                peer * 1e3, peer > 0 ? ours / peer : 0.0);
  double om = 0, pm = 0, ok = 0, pk = 0;
  if (InjectBench(om, pm, ok, pk)) {
    std::printf("injected pointer move: %.1f us CPU per event (xdotool: %.1f us), ratio %.2f\n", om * 1e6, pm * 1e6,
                pm > 0 ? om / pm : 0.0);
    std::printf("injected key event: %.1f us CPU per event (xdotool: %.1f us), ratio %.2f\n", ok * 1e6, pk * 1e6,
                pk > 0 ? ok / pk : 0.0);
  }
  return 0;
}
