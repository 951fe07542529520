#pragma once
// A seeded, lossy one-way datagram link in virtual time: loss, duplication, reordering and
// jitter. Used by the transport tests and benchmarks to stand in for the peer link.
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "base/Bytes.h"

namespace kelvo::sim {

struct TLinkProfile {
  double Loss = 0.20;        // chance a datagram is lost
  double Duplicate = 0.05;   // chance a datagram arrives twice
  double Reorder = 0.10;     // chance a datagram is held back behind later ones
  std::uint64_t DelayMs = 10;   // one-way base delay
  std::uint64_t JitterMs = 15;  // extra random delay 0..JitterMs
  std::uint64_t HoldMs = 40;    // extra delay of a reordered datagram
};

class TLossyLink {
 public:
  TLossyLink(std::uint32_t seed, TLinkProfile profile) : FRandom(seed), FProfile(profile) {}

  void Send(const TBytes& packet, std::uint64_t now) {
    ++FSent;
    if (Chance(FProfile.Loss)) return;
    Schedule(packet, now);
    if (Chance(FProfile.Duplicate)) Schedule(packet, now);
  }
  void Send(const std::vector<TBytes>& packets, std::uint64_t now) {
    for (const TBytes& p : packets) Send(p, now);
  }

  // Every datagram due by `now`, in arrival order.
  std::vector<TBytes> Receive(std::uint64_t now) {
    std::vector<TBytes> out;
    while (!FQueue.empty() && FQueue.top().At <= now) {
      out.push_back(FQueue.top().Packet);
      FQueue.pop();
    }
    return out;
  }

  std::uint64_t Sent() const { return FSent; }
  bool Idle() const { return FQueue.empty(); }

 private:
  struct TInTransit {
    std::uint64_t At;
    std::uint64_t Serial;
    TBytes Packet;
    bool operator>(const TInTransit& o) const { return At != o.At ? At > o.At : Serial > o.Serial; }
  };

  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(FRandom) < p; }
  void Schedule(const TBytes& packet, std::uint64_t now) {
    std::uint64_t at = now + FProfile.DelayMs;
    if (FProfile.JitterMs > 0) at += std::uniform_int_distribution<std::uint64_t>(0, FProfile.JitterMs)(FRandom);
    if (Chance(FProfile.Reorder)) at += FProfile.HoldMs;
    FQueue.push(TInTransit{at, FSerial++, packet});
  }

  std::mt19937 FRandom;
  TLinkProfile FProfile;
  std::priority_queue<TInTransit, std::vector<TInTransit>, std::greater<>> FQueue;
  std::uint64_t FSerial = 0;
  std::uint64_t FSent = 0;
};

}  // namespace kelvo::sim
