/*
 * Tests TMP4Recorder by writing real MP4 files into a temporary folder and, when ffprobe is
 * installed, reading back the codec, size, frame count and duration. RunProgram starts the probe
 * without a shell and collects its output, and KeyValues splits that output into fields. The tests
 * check that odd sizes are cut down to even ones and how the bitrate is worked out and floored.
 * They also check that the file's duration follows the injected clock rather than the nominal
 * rate, that a second Finish is harmless while AddFrame after it throws, and the texts of setup
 * failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "client/media/video/KelvoMF.h"
#include "tests/client/media/video/TestPictures.h"

extern char** environ;

namespace kelvo {
namespace {

using test::MakePicture;
using test::TContent;
using test::TPicture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a program with its arguments (no shell) and returns what it printed; empty on failure.
std::string RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child does not keep the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that read returns 0 once the child exits.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // A failed spawn or wait, an abnormal exit or a nonzero status gives an empty string, which
  // callers treat as failure.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return out;
}

// key=value lines as ffprobe prints them with -of default=noprint_wrappers=1.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // Lines without '=' are ignored; the split is at the first '=', and a repeated key keeps its
    // last value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class TTempFolder {
 public:
  TTempFolder() {
    char pattern[] = "/tmp/kelvo-video-XXXXXX";
    // mkdtemp fills in the X characters of the writable array.
    FPath = mkdtemp(pattern);
  }
  ~TTempFolder() { std::filesystem::remove_all(FPath); }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

 private:
  std::filesystem::path FPath;
};

// A timer that fires late: pictures arrive 100 ms apart although 15 a second were asked for.
// The file must last as long as the recording did, not 12 / 15 seconds.
TEST(VideoRecorder, OddSizedRecordingKeepsTheClock) {
  if (RunProgram({"ffprobe", "-version"}).empty()) GTEST_SKIP() << "ffprobe (Debian package ffmpeg) is not installed";
  TTempFolder folder;
  const std::string file = folder / "session 1.mp4";
  // The injected clock starts at 5000 and advances 100 per picture, so 12 pictures span 1.2 s
  // rather than 12 / 15 = 0.8 s.
  std::int64_t now = 5000;
  const int frames = 12;
  {
    TMP4Recorder recorder(file, 1919, 1079, 15, [&] { return now; });
    EXPECT_EQ(recorder.Width(), 1918);
    EXPECT_EQ(recorder.Height(), 1078);
    // 1918 * 1078 * 15 / 1000 / 5 gives 6202 in integer arithmetic.
    EXPECT_EQ(recorder.BitrateKbps(), 1918 * 1078 * 15 / 1000 / 5);
    for (int i = 0; i < frames; ++i) {
      const TPicture p = MakePicture(TContent::Motion, 1919, 1079, i);
      recorder.AddFrame(p.Bgra.data(), 1919 * 4);
      now += 100;
    }
    recorder.Finish();
    recorder.Finish();  // once only
    // Once finished, the recorder refuses further pictures with EKelvoMF.
    EXPECT_THROW(recorder.AddFrame(MakePicture(TContent::Motion, 1919, 1079, 0).Bgra.data(), 1919 * 4), EKelvoMF);
  }
  const auto probe = KeyValues(RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=codec_name,width,height,nb_read_frames:format=duration",
                                           "-of", "default=noprint_wrappers=1", file}));
  EXPECT_EQ(probe.at("codec_name"), "h264");
  EXPECT_EQ(probe.at("width"), "1918");
  EXPECT_EQ(probe.at("height"), "1078");
  EXPECT_EQ(probe.at("nb_read_frames"), std::to_string(frames));
  // 12 pictures at 0.1 s each, within 0.02 s.
  EXPECT_NEAR(std::stod(probe.at("duration")), frames * 0.1, 0.02);
}

TEST(VideoRecorder, SizesRatesAndFailures) {
  TTempFolder folder;
  struct {
    int w, h, fps, width, height, kbps;
  } cases[] = {
      {1919, 1079, 15, 1918, 1078, 6202},
      {320, 240, 0, 320, 240, 1000},  // rate 0 becomes 10; the rate floor is 1000 kbit/s
      {17, 17, 30, 16, 16, 1000},
  };
  // At 320 x 240 with the rate taken as 10, the formula gives 153 kbit/s, and at 16 x 16 x 30 it
  // gives 1, so both rise to the floor.
  for (const auto& c : cases) {
    TMP4Recorder recorder(folder / "sizes.mp4", c.w, c.h, c.fps);
    EXPECT_EQ(recorder.Width(), c.width);
    EXPECT_EQ(recorder.Height(), c.height);
    EXPECT_EQ(recorder.BitrateKbps(), c.kbps);
  }
  const auto message_of = [&](int w, int h, const std::string& file) {
    try {
      TMP4Recorder recorder(file, w, h, 10);
    } catch (const EKelvoMF& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // A side of 15 is refused either way, while 17 above is accepted and cut to 16.
  EXPECT_EQ(message_of(15, 100, folder / "a.mp4"), "Picture too small to record");
  EXPECT_EQ(message_of(100, 15, folder / "a.mp4"), "Picture too small to record");
  // The parent folder does not exist, so opening the output fails with the library's error code in
  // the text.
  EXPECT_THAT(message_of(64, 64, folder / "missing/a.mp4"), StartsWith("avio_open failed (0x"));
  // A name that looks like another protocol is still a file name.
  {
    const std::string odd = folder / "pipe:1.mp4";
    TMP4Recorder recorder(odd, 64, 64, 10);
    const TPicture p = MakePicture(TContent::Gradient, 64, 64, 0);
    recorder.AddFrame(p.Bgra.data(), 64 * 4);
    recorder.Finish();
    // The data must land in the file in the folder, checked by its size.
    EXPECT_GT(std::filesystem::file_size(odd), 0u);
  }
}

}  // namespace
}  // namespace kelvo
