// H.264 on screen-like pictures: our encoder (colour conversion included) and decoder, and
// the same raw pictures through the ffmpeg command line with libx264 in the same run (4:2:0
// like ours; left alone, ffmpeg would keep BGRA's full chroma resolution).
//
//   VideoBench [--frames N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/media/video/ColorConvert.h"
#include "client/media/video/KelvoMF.h"
#include "tests/client/media/video/TestPictures.h"

// Declared for posix_spawnp in RunForStderr, so ffmpeg starts with this process's environment.
extern char** environ;

namespace {

using kelvo::TBytes;
using kelvo::test::TPicture;

// One picture size and its bit rate; Kbps goes to our encoder and also becomes ffmpeg's -b:v,
// -maxrate and -bufsize, so both encoders aim at the same rate.
struct TFormat {
  const char* Name;
  int Width, Height, Kbps;  // the session's rate at 60 pictures a second
};
const TFormat kFormats[] = {{"1080p", 1920, 1080, 9953}, {"720p", 1280, 720, 4424}};
constexpr int kFps = 60;
// Pictures are indexed modulo kDistinct everywhere, and main rounds the frame count to a multiple
// of it, so the looped raw file given to ffmpeg lines up with our loop.
constexpr int kDistinct = 10;  // distinct pictures, shown in a loop

// A desktop: a text window being typed into over a background, with a window sliding across.
std::vector<TPicture> ScreenPictures(int w, int h) {
  // Each picture starts from a text picture, whose third argument grows by 4 per index, and its
  // right half, from column w / 2, is overwritten by the motion picture of the same index.
  std::vector<TPicture> out;
  for (int i = 0; i < kDistinct; ++i) {
    TPicture text = kelvo::test::MakePicture(kelvo::test::TContent::Text, w, h, i * 4);
    const TPicture moving = kelvo::test::MakePicture(kelvo::test::TContent::Motion, w, h, i);
    for (int y = 0; y < h; ++y)
      for (int x = w / 2; x < w; ++x) std::memcpy(text.Row(y) + 4 * x, moving.Row(y) + 4 * x, 4);
    out.push_back(std::move(text));
  }
  return out;
}

// Built once per format name and shared by all three benchmarks and the ffmpeg comparison;
// references stay valid because std::map never moves its elements.
const std::vector<TPicture>& Pictures(const TFormat& f) {
  static std::map<std::string, std::vector<TPicture>> cache;
  auto& pictures = cache[f.Name];
  if (pictures.empty()) pictures = ScreenPictures(f.Width, f.Height);
  return pictures;
}

// Every iteration encodes the next picture with the third argument false, and bytes_per_frame
// averages the output size over all iterations.
void BM_Encode(benchmark::State& state, TFormat f) {
  const auto& pictures = Pictures(f);
  kelvo::TH264Encoder encoder(f.Width, f.Height, kFps, f.Kbps);
  std::size_t bytes = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const TBytes out = encoder.Encode(pictures[n % kDistinct].Bgra.data(), f.Width * 4, false);
    bytes += out.size();
    ++n;
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(n);
  state.SetLabel(encoder.EncoderName());
}

// The colour conversion alone (its share of the encode figure), in bands on the work pool.
void BM_Convert(benchmark::State& state, TFormat f) {
  const auto& pictures = Pictures(f);
  // The NV12 buffer is padded to the coded sides: padW * padH luma bytes plus half as many again
  // for the interleaved 4:2:0 chroma.
  const int padW = kelvo::CodedSide(f.Width), padH = kelvo::CodedSide(f.Height);
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(padW) * padH * 3 / 2);
  std::size_t n = 0;
  for (auto _ : state) {
    kelvo::BgraToNV12(pictures[n++ % kDistinct].Bgra.data(), f.Width * 4, f.Width, f.Height, nv12.data(), padW, padH);
    // The converted picture is otherwise unused, so this keeps the conversion from being optimised
    // away.
    benchmark::DoNotOptimize(nv12.data());
  }
}

void BM_Decode(benchmark::State& state, TFormat f) {
  const auto& pictures = Pictures(f);
  kelvo::TH264Encoder encoder(f.Width, f.Height, kFps, f.Kbps);
  std::vector<TBytes> stream;
  // The stream is encoded once before timing, with the third argument true only for the first
  // picture, and decoding replays it in the same order, so each loop starts again from that
  // picture.
  for (int i = 0; i < kDistinct; ++i)
    stream.push_back(encoder.Encode(pictures[i].Bgra.data(), f.Width * 4, i == 0));
  kelvo::TH264Decoder decoder(f.Width, f.Height);
  // A copy of a source picture gives the decoder a target of the right size and stride.
  TPicture target = pictures[0];
  double psnr_sum = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t i = n % kDistinct;
    decoder.Decode(stream[i], target.Bgra.data(), f.Width * 4);
    // Only the first pass through the kDistinct pictures is scored, with timing paused, so the
    // PSNR work does not count towards decode time.
    if (n < kDistinct) {
      state.PauseTiming();
      // Alpha is every fourth byte from offset 3 in BGRA; copying it from the source makes the
      // PSNR reflect only the colour channels.
      for (std::size_t a = 3; a < target.Bgra.size(); a += 4) target.Bgra[a] = pictures[i].Bgra[a];
      psnr_sum += kelvo::test::Psnr(pictures[i], target);
      state.ResumeTiming();
    }
    ++n;
  }
  // Divides by the number of pictures actually scored: after 4 iterations by 4, after 100 by 10.
  state.counters["psnr_db"] = psnr_sum / double(std::min<std::size_t>(n, kDistinct));
}

// ------------------------------------------------------------------ side by side with ffmpeg

// Runs a program (no shell) and returns its standard error; sets ok.
std::string RunForStderr(const std::vector<std::string>& argv, bool& ok) {
  // The child's stderr is the pipe's write end; the parent closes its own copy so read returns
  // end-of-file once the child exits.
  int fds[2];
  ok = false;
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string err;
  char buf[4096];
  ssize_t r = 0;
  while (spawned == 0 && (r = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(r));
  close(fds[0]);
  int status = 0;
  // Success needs a successful spawn, a reaped child and a normal exit with status 0; stderr is
  // returned either way.
  ok = spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return err;
}

// Parses the number after the last occurrence of key, or gives -1 if absent: from "rtime=0.512s"
// atof stops at the s and gives 0.512.
double SecondsAfter(const std::string& text, const char* key) {
  const auto at = text.rfind(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::strlen(key));
}

void CompareWithFfmpeg(int frames) {
  std::printf("\nSide by side, %d frames of screen-like content at %d pictures a second "
              "(wall time per frame, conversion included):\n", frames, kFps);
  std::printf("%-6s %12s %12s %8s %14s %14s\n", "size", "ours ms", "ffmpeg ms", "ratio", "ours B/frame", "ffmpeg B/frame");
  // The process id in the name keeps concurrent runs from sharing files; the folder is removed
  // after all formats.
  const auto folder = std::filesystem::temp_directory_path() / ("kelvo-video-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const TFormat& f : kFormats) {
    const auto& pictures = Pictures(f);
    const std::string raw = (folder / "frames.bgra").string();
    const std::string out = (folder / "ffmpeg.h264").string();
    {
      // The raw file holds the kDistinct pictures back to back. With 120 frames ffmpeg gets
      // -stream_loop 12, i.e. 13 passes or 130 pictures, and -frames:v caps it at 120.
      std::ofstream file(raw, std::ios::binary);
      for (const TPicture& p : pictures) file.write(reinterpret_cast<const char*>(p.Bgra.data()), std::streamsize(p.Bgra.size()));
    }
    // Ours: the same pictures in the same loop.
    kelvo::TH264Encoder encoder(f.Width, f.Height, kFps, f.Kbps);
    std::size_t our_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
      our_bytes += encoder.Encode(pictures[i % kDistinct].Bgra.data(), f.Width * 4, false).size();
    // Wall time per frame with colour conversion inside Encode: 1200 ms over 120 frames gives 10
    // ms.
    const double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;

    const std::string rate = std::to_string(f.Kbps) + "k";
    bool ok = false;
    const std::string err = RunForStderr(
        {"ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-stream_loop", std::to_string(frames / kDistinct),
         "-f", "rawvideo", "-pix_fmt", "bgra", "-s", std::to_string(f.Width) + "x" + std::to_string(f.Height),
         "-r", std::to_string(kFps), "-i", raw, "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", rate, "-maxrate", rate, "-bufsize", rate,
         "-g", "600", "-f", "h264", "-y", out},
        ok);
    const double rtime = SecondsAfter(err, "rtime=");
    // A missing rtime yields -1, so this also catches ffmpeg runs whose output lacked the
    // -benchmark line.
    if (!ok || rtime <= 0) {
      std::printf("%-6s %12.2f   ffmpeg did not run (is the Debian package ffmpeg installed?)\n", f.Name, ours);
      continue;
    }
    // ffmpeg's rtime is in seconds: 1.2 s over 120 frames gives 10 ms a frame, comparable to ours.
    const double theirs = rtime * 1000.0 / frames;
    const double their_bytes = double(std::filesystem::file_size(out)) / frames;
    std::printf("%-6s %12.2f %12.2f %8.2f %14.0f %14.0f\n", f.Name, ours, theirs, ours / theirs,
                double(our_bytes) / frames, their_bytes);
  }
  std::filesystem::remove_all(folder);
  std::printf("target: 1080p conversion + encode within 12 ms a frame, ratio at most 1.10\n");
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  std::vector<char*> rest;
  // argv[0] stays in rest because benchmark::Initialize expects the program name first; --frames
  // and its value are kept out of it.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      // Rounds down to a multiple of kDistinct, at least kDistinct: 125 becomes 120, and 5 becomes
      // 10.
      frames = std::max(kDistinct, std::atoi(argv[++i]) / kDistinct * kDistinct);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  for (const TFormat& f : kFormats) {
    benchmark::RegisterBenchmark((std::string("Convert/") + f.Name).c_str(), BM_Convert, f)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark((std::string("Encode/") + f.Name).c_str(), BM_Encode, f)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("Decode/") + f.Name).c_str(), BM_Decode, f)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  }
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after all registered benchmarks, reusing the cached pictures.
  CompareWithFfmpeg(frames);
  return 0;
}
