// udp-probe: bare UDP round trip and throughput between two hosts, the limit against which the
// peer link is compared. Same measuring scheme as kelvo-cli (probes, then a windowed stream of
// 1200-byte packets with receiver reports), without encryption or a relay.
//
//   udp-probe serve PORT
//   udp-probe measure IP PORT BYTES [PROBES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t KData = 0xF0, KReport = 0xF1, KEcho = 0xF2, KEchoed = 0xF3, KQuery = 0xF4;
constexpr std::size_t KChunk = 1200;
constexpr std::uint64_t KWindow = 256 * 1024;

std::uint64_t NowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int Serve(std::uint16_t APort) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(APort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::uint64_t bytes = 0, packets = 0;
  std::uint8_t buf[65536];
  while (true) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto reply = [&](const std::uint8_t* d, std::size_t l) {
      sendto(fd, d, l, 0, reinterpret_cast<sockaddr*>(&from), len);
    };
    if (buf[0] == KEcho) {
      buf[0] = KEchoed;
      reply(buf, static_cast<std::size_t>(n));
    } else if (buf[0] == KData || buf[0] == KQuery) {
      if (buf[0] == KData) {
        bytes += static_cast<std::uint64_t>(n) - 5;
        ++packets;
      }
      if (buf[0] == KQuery || packets % 32 == 0) {
        std::uint8_t r[13] = {KReport};
        Put64(r + 1, bytes);
        reply(r, sizeof r);
      }
    } else if (buf[0] == 'R') {
      bytes = packets = 0;  // a new measurement
    }
  }
}

int Measure(const char* AIP, std::uint16_t APort, std::uint64_t ABytes, int AProbes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(APort);
  inet_pton(AF_INET, AIP, &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::uint8_t reset = 'R';
  send(fd, &reset, 1, 0);
  std::uint8_t buf[65536];
  std::vector<double> rtts;
  for (int i = 0; i < AProbes; ++i) {
    std::uint8_t p[13] = {KEcho};
    Put64(p + 5, NowUs());
    send(fd, p, sizeof p, 0);
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 1000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 13 && buf[0] == KEchoed) rtts.push_back(static_cast<double>(NowUs() - Get64(buf + 5)) / 1000.0);
    }
    usleep(50000);
  }
  std::sort(rtts.begin(), rtts.end());
  if (rtts.empty())
    std::printf("RTT - MIN - MAX - SAMPLES 0\n");
  else
    std::printf("RTT %.3f MIN %.3f MAX %.3f SAMPLES %zu\n", rtts[rtts.size() / 2], rtts.front(),
                rtts.back(), rtts.size());

  std::uint64_t sent = 0, received = 0, lost = 0;
  std::uint64_t start = NowUs(), lastProgress = start;
  std::vector<std::uint8_t> packet(5 + KChunk, 0x55);
  packet[0] = KData;
  auto drainReports = [&](int AWaitMs) {
    pollfd pf{fd, POLLIN, 0};
    while (poll(&pf, 1, AWaitMs) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 13 && buf[0] == KReport && Get64(buf + 1) > received) {
        received = Get64(buf + 1);
        lastProgress = NowUs();
      }
      AWaitMs = 0;
    }
  };
  while (sent < ABytes) {
    if (NowUs() - lastProgress > 300000 && sent > received + lost) {
      lost = sent - received;
      lastProgress = NowUs();
    }
    while (sent < ABytes && sent - received - std::min(lost, sent - received) < KWindow) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(KChunk, ABytes - sent));
      send(fd, packet.data(), 5 + n, 0);
      sent += n;
    }
    drainReports(1);
  }
  std::uint64_t drainStart = NowUs();
  while (received < sent && NowUs() - lastProgress < 1000000 && NowUs() - drainStart < 10000000) {
    std::uint8_t q = KQuery;
    send(fd, &q, 1, 0);
    drainReports(100);
  }
  double secs = static_cast<double>(std::max<std::uint64_t>(lastProgress - start, 1000)) / 1e6;
  std::printf("THROUGHPUT %.2f BYTES %llu RECEIVED %llu SECS %.3f\n",
              static_cast<double>(received) * 8 / secs / 1e6, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(received), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (argc >= 5 && std::string(argv[1]) == "measure")
    return Measure(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])),
                   std::strtoull(argv[4], nullptr, 10), argc >= 6 ? std::atoi(argv[5]) : 20);
  std::fprintf(stderr, "usage: udp-probe serve PORT | udp-probe measure IP PORT BYTES [PROBES]\n");
  return 2;
}
