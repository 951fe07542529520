/*
 * Keeps waiting handshakes in a map keyed by endpoint, plus a deque of key and serial pairs in
 * arrival order. Every Put gives a new serial, so a deque entry whose serial no longer matches the
 * map entry is stale. Dropping a stale entry leaves the newer handshake alone.
 */
#include "relay/RelayPendingShakes.h"

namespace kelvo {

void TRelayPendingShakes::DropFront() {
  const auto [Key, Serial] = FOrder.front();
  FOrder.pop_front();
  auto It = FShakes.find(Key);
  if (It != FShakes.end() && It->second.Serial == Serial) FShakes.erase(It);
}

void TRelayPendingShakes::Put(std::uint64_t AKey, TPendingShake AShake) {
  AShake.Serial = ++FSerial;
  FOrder.emplace_back(AKey, AShake.Serial);
  FShakes[AKey] = std::move(AShake);
  while (FShakes.size() > FCapacity) DropFront();
  // Entries replaced in place leave stale places in the order; they go once they are many.
  while (FOrder.size() > 2 * FCapacity + 16) DropFront();
}

TPendingShake* TRelayPendingShakes::Find(std::uint64_t AKey, std::uint64_t ANow) {
  auto It = FShakes.find(AKey);
  if (It == FShakes.end()) return nullptr;
  // Find erases an expired entry but leaves its place in the order; Expire or DropFront removes
  // that place later.
  if (ANow - It->second.Created > FLifeMs) {
    FShakes.erase(It);
    return nullptr;
  }
  return &It->second;
}

void TRelayPendingShakes::Expire(std::uint64_t ANow) {
  while (!FOrder.empty()) {
    auto It = FShakes.find(FOrder.front().first);
    const bool Stale = It == FShakes.end() || It->second.Serial != FOrder.front().second;
    // Stops at the first live entry that is still young, relying on the order being oldest first.
    if (!Stale && ANow - It->second.Created <= FLifeMs) break;
    DropFront();
  }
}

}  // namespace kelvo
