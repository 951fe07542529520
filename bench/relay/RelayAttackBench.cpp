// kelvo-relay-attack-bench: the relay program under attack on loopback, each figure next to the
// same relay quiet in the same run.
//   1. PING round trips and relay memory, quiet and under a flood of forged handshakes
//      (3 000 a second from 127.64.x senders through a raw socket; needs root).
//   2. Relayed datagrams forwarded between two clients, quiet and while 50 clients send PINs
//      back to back against a pin file of 50 000 IDs.
// The relay binary comes from KELVO_BIN_DIR (default build/bin), so an older build can be
// measured by the same code.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/Hex.h"
#include "crypto/KelvoCrypto.h"
#include "protocol/RelayCommands.h"
#include "tests/relay/RelayProcess.h"
#include "tools/relay-load/RawUdpSender.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

struct TPings {
  double MedianMs = 0, P95Ms = 0;
  int Lost = 0, Sent = 0;
};

// Sequential PINGs for ASeconds; a PING without its PONG within 1 s counts as lost.
TPings Ping(TRelayTestClient& AClient, double ASeconds) {
  std::vector<double> Ms;
  TPings R;
  const auto End = Clock::now() + std::chrono::duration<double>(ASeconds);
  while (Clock::now() < End) {
    const std::string Token = std::to_string(++R.Sent);
    const auto T0 = Clock::now();
    AClient.SendText("PING " + Token);
    bool Got = false;
    while (!Got) {
      const int Left = 1000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T0).count());
      if (Left <= 0) break;
      auto T = AClient.NextText(Left);
      if (!T) break;
      Got = T->rfind("PONG " + Token, 0) == 0;
    }
    if (Got)
      Ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - T0).count());
    else
      ++R.Lost;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(Ms.begin(), Ms.end());
  if (!Ms.empty()) {
    R.MedianMs = Ms[Ms.size() / 2];
    R.P95Ms = Ms[Ms.size() * 95 / 100];
  }
  return R;
}

void FloodPart(TRawUdpSender& ARaw) {
  test::TRelayProcess Relay(false);
  auto Client = TRelayTestClient::Udp(Relay.UdpPort(), test::UniqueLoopback());
  Client->Register();
  const TPings Quiet = Ping(*Client, 3);
  const long QuietRss = Relay.RssKb();
  TRelayClientCore Forger;
  std::vector<TBytes> Requests;
  for (int i = 0; i < 64; ++i) Requests.push_back(Forger.StartHandshake());
  std::atomic<bool> Run{true};
  long PeakRss = QuietRss;
  std::thread Flood([&] {
    const auto Start = Clock::now();
    std::uint32_t Sent = 0;
    for (int Slot = 0; Run && Slot < 1500; ++Slot) {  // 15 s at most
      for (int i = 0; i < 30; ++i, ++Sent)
        ARaw.Send(ForgedLoopback(Sent), static_cast<std::uint16_t>(1024 + Sent % 60000), 0x7F000001, Relay.UdpPort(),
                  Requests[Sent % Requests.size()]);
      std::this_thread::sleep_until(Start + std::chrono::milliseconds(10 * (Slot + 1)));
      if (Slot % 50 == 0) PeakRss = std::max(PeakRss, Relay.RssKb());
    }
  });
  const TPings Flooded = Ping(*Client, 10);
  Run = false;
  Flood.join();
  PeakRss = std::max(PeakRss, Relay.RssKb());
  std::printf("handshake flood 3000/s: PING median %.2f ms (quiet %.2f ms, ratio %.1f), p95 %.2f ms (quiet %.2f), "
              "lost %d of %d (quiet %d of %d)\n",
              Flooded.MedianMs, Quiet.MedianMs, Quiet.MedianMs > 0 ? Flooded.MedianMs / Quiet.MedianMs : 0.0,
              Flooded.P95Ms, Quiet.P95Ms, Flooded.Lost, Flooded.Sent, Quiet.Lost, Quiet.Sent);
  std::printf("handshake flood 3000/s: relay RSS %ld KiB (quiet %ld KiB, ratio %.2f)\n", PeakRss, QuietRss,
              QuietRss > 0 ? static_cast<double>(PeakRss) / static_cast<double>(QuietRss) : 0.0);
}

// Relayed datagrams from A to B for ASeconds at full speed (bounded); returns B's rate a second
// and the longest gap between two arrivals.
std::pair<double, double> Forward(TRelayTestClient& A, TRelayTestClient& B, double ASeconds) {
  const TBytes Payload = RelayedPayload(1000);
  std::atomic<bool> Run{true};
  std::thread Sender([&] {
    while (Run) {
      for (int i = 0; i < 20; ++i) A.SendRaw(Payload);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::uint64_t Got = 0;
  double Gap = 0;
  const auto Start = Clock::now();
  auto Last = Start;
  while (Clock::now() - Start < std::chrono::duration<double>(ASeconds)) {
    pollfd P{B.Fd(), POLLIN, 0};
    if (::poll(&P, 1, 100) <= 0) continue;
    char Buf[2048];
    while (::recv(B.Fd(), Buf, sizeof Buf, MSG_DONTWAIT) > 0) {
      const auto Now = Clock::now();
      Gap = std::max(Gap, std::chrono::duration<double, std::milli>(Now - Last).count());
      Last = Now;
      ++Got;
    }
  }
  Run = false;
  Sender.join();
  return {static_cast<double>(Got) / ASeconds, Gap};
}

void PinPart() {
  test::TRelayProcess Relay(false);
  Relay.Stop();
  {
    std::ofstream Pins(Relay.DataDir() + "/PinnedIDs.txt");
    const std::string Hash(64, 'a');
    for (int i = 0; i < 50000; ++i) Pins << (300000000 + i) << "=" << Hash << "\r\n";
  }
  Relay.Start();
  auto A = TRelayTestClient::Udp(Relay.UdpPort(), test::UniqueLoopback());
  auto B = TRelayTestClient::Udp(Relay.UdpPort(), test::UniqueLoopback());
  A->Register();
  const std::string BId = B->Register();
  A->SendText(BuildConnect(BId, "10.0.0.1", 1, A->Core().PeerKeyHex()));
  A->NextText();
  B->NextText();
  B->NextText();
  const auto Quiet = Forward(*A, *B, 3);
  std::vector<std::unique_ptr<TRelayTestClient>> Pinners;
  for (int i = 0; i < 50; ++i) {
    Pinners.push_back(TRelayTestClient::Udp(Relay.UdpPort(), test::UniqueLoopback()));
    Pinners.back()->Register();
  }
  std::atomic<bool> Run{true};
  std::atomic<int> Pins{0};
  std::thread Burst([&] {
    for (int Round = 0; Run && Round < 200; ++Round)
      for (std::size_t i = 0; i < Pinners.size() && Run; ++i) {
        Pinners[i]->SendText(BuildPin(std::to_string(600000000 + Round * 100 + static_cast<int>(i)),
                                      BytesToHex(RandomBytes(32))));
        ++Pins;
      }
  });
  const auto Busy = Forward(*A, *B, 3);
  Run = false;
  Burst.join();
  std::printf("PIN burst (%d PINs, 50 000 pins stored): forwarded %.0f pkt/s (quiet %.0f, ratio %.2f), "
              "longest gap %.1f ms (quiet %.1f ms)\n",
              Pins.load(), Busy.first, Quiet.first, Quiet.first > 0 ? Busy.first / Quiet.first : 0.0, Busy.second,
              Quiet.second);
}

}  // namespace

int main() {
  std::printf("relay: %s/KelvoRelay\n", test::BinDir().c_str());
  if (auto Raw = TRawUdpSender::Open())
    FloodPart(*Raw);
  else
    std::printf("handshake flood: skipped (raw sockets need root)\n");
  PinPart();
  return 0;
}
