/*
 * Keeps the map from a source endpoint key to its forwarding target and counters, guarded by
 * per-reader slot mutexes. Forward holds one slot for the lookup and bumps atomic counters. Link
 * and Unlink hold every slot, so no reader sees the map mid-change. Take swaps the counters to
 * zero, so each count is reported once, by either Settle or Unlink.
 */
#include "relay/RelayRoutes.h"

#include <algorithm>

namespace kelvo {

TRelayRoutes::TRelayRoutes(std::size_t ASlots)
    : FSlotCount(std::max<std::size_t>(1, ASlots)), FSlots(std::make_unique<TSlot[]>(FSlotCount)) {}

TRelayRoutes::~TRelayRoutes() = default;

bool TRelayRoutes::Forward(std::size_t ASlot, std::uint64_t AFromKey, TByteView AData, std::uint64_t ANow,
                           IRelayTransport& ATransport) {
  std::lock_guard<std::mutex> Guard(FSlots[ASlot % FSlotCount].Lock);
  auto It = FRoutes.find(AFromKey);
  if (It == FRoutes.end()) return false;
  TRoute& Route = *It->second;
  const auto Len = static_cast<std::int64_t>(AData.size());
  // One endpoint is read by one reader, so these counters are rarely shared between cores.
  Route.Packets.fetch_add(1, std::memory_order_relaxed);
  Route.Bytes.fetch_add(Len, std::memory_order_relaxed);
  Route.LastSeen.store(ANow, std::memory_order_relaxed);
  bool Sent = false;
  if (Route.To.Tcp) {
    Sent = Route.To.Tcp->Enqueue(AData, true);
  } else if (ATransport.HasUdp()) {
    ATransport.SendUdp(Route.To.Ip, Route.To.Port, AData);
    Sent = true;
  }
  if (!Sent) {
    Route.Dropped.fetch_add(1, std::memory_order_relaxed);
    Route.DroppedBytes.fetch_add(Len, std::memory_order_relaxed);
  }
  // True whenever a route exists, even when the datagram was dropped; only the counters record the
  // drop.
  return true;
}

void TRelayRoutes::LockAll() {
  // Always in index order, so two callers taking all slots cannot deadlock against each other.
  for (std::size_t i = 0; i < FSlotCount; ++i) FSlots[i].Lock.lock();
}

void TRelayRoutes::UnlockAll() {
  for (std::size_t i = FSlotCount; i-- > 0;) FSlots[i].Lock.unlock();
}

void TRelayRoutes::Link(std::uint64_t AFromKey, TRouteTarget ATo) {
  auto Route = std::make_unique<TRoute>();
  Route->To = std::move(ATo);
  // Old is declared before the locks and dies at the end of the function, after UnlockAll, so the
  // replaced route is destroyed with no slot held.
  std::unique_ptr<TRoute> Old;  // freed after the slots are let go
  LockAll();
  auto& Slot = FRoutes[AFromKey];
  Old = std::move(Slot);
  Slot = std::move(Route);
  UnlockAll();
}

TRouteCount TRelayRoutes::Unlink(std::uint64_t AFromKey) {
  std::unique_ptr<TRoute> Old;
  LockAll();
  auto It = FRoutes.find(AFromKey);
  if (It != FRoutes.end()) {
    Old = std::move(It->second);
    FRoutes.erase(It);
  }
  UnlockAll();
  // Counted after the unlock: the route is already out of the map, so no reader can still add to
  // it.
  return Old ? Take(*Old) : TRouteCount{};
}

TRouteCount TRelayRoutes::Take(TRoute& ARoute) {
  TRouteCount C;
  // Exchange resets each counter, so the next Settle counts only datagrams after this call;
  // LastSeen is read but kept.
  C.Packets = ARoute.Packets.exchange(0, std::memory_order_relaxed);
  C.Bytes = ARoute.Bytes.exchange(0, std::memory_order_relaxed);
  C.Dropped = ARoute.Dropped.exchange(0, std::memory_order_relaxed);
  C.DroppedBytes = ARoute.DroppedBytes.exchange(0, std::memory_order_relaxed);
  C.LastSeen = ARoute.LastSeen.load(std::memory_order_relaxed);
  return C;
}

}  // namespace kelvo
