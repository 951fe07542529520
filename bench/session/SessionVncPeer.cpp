// The VNC peer of the session benchmark: x0vncserver serves the display named on the command
// line to a small RFB viewer that asks for the next update as soon as one has arrived. After the
// warm-up it counts for the given seconds and prints one line:
//   VNC <updates per second> <bytes per second> <server CPU ms per update> <server CPU %>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/capture/VncPeer.h"

int main(int argc, char** argv) {
  using namespace kelvo::bench;
  if (argc < 4) {
    std::fprintf(stderr, "usage: session-vnc-peer DISPLAY WARMUP_SECONDS SECONDS\n");
    return 2;
  }
  const double warmup = std::atof(argv[2]), seconds = std::atof(argv[3]);
  const std::string sock = "/tmp/kelvo-session-vnc-" + std::to_string(getpid()) + ".sock";
  const pid_t server = StartVncServer(argv[1], sock);
  TVncViewer viewer;
  if (!viewer.Connect(sock)) {
    std::printf("VNC skipped (x0vncserver did not serve %s; is tigervnc-scraping-server installed?)\n", sock.c_str());
    StopProcess(server);
    return 0;
  }
  viewer.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const double cpu0 = ProcessCpuMs(server);
  const auto updates0 = viewer.Updates(), bytes0 = viewer.Bytes();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ProcessCpuMs(server) - cpu0;
  const double updates = double(viewer.Updates() - updates0), bytes = double(viewer.Bytes() - bytes0);
  viewer.Stop();
  StopProcess(server);
  unlink(sock.c_str());
  std::printf("VNC %.1f %.0f %.2f %.1f\n", updates / secs, bytes / secs, updates > 0 ? cpu / updates : 0.0,
              cpu / secs / 10);
  return 0;
}
