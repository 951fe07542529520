#pragma once
// The forwarding table: for every UDP endpoint of a paired client, where its relayed datagrams
// go. The UDP readers forward through it without the registry lock; the registry changes it
// when partners are paired and parted, and collects the counters it keeps.
//
// Locking: the table has one small lock per reader (a slot, each on its own cache line).
//  - Forward() holds only its reader's slot while it looks up the route, counts and hands the
//    datagram to the transport; readers never change the map itself, only the atomic counters
//    of an entry, so readers on different slots never wait for each other.
//  - Link() and Unlink() change the map: the caller holds the registry lock, and the table
//    takes every slot (in index order) around the change.
//  - Settle() reads the map and swaps the counters out: the caller holds the registry lock,
//    which every map change also holds, so the map cannot change underneath it.
// Order: registry lock, then slots; a slot holder only ever takes a TCP connection's own lock
// (through Enqueue) and never the registry lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/Bytes.h"
#include "relay/RelayTcpConn.h"
#include "relay/RelayTransport.h"

namespace kelvo {

// Where one endpoint's relayed datagrams go: a UDP address or a TCP connection.
struct TRouteTarget {
  std::uint32_t Ip = 0;  // host byte order
  std::uint16_t Port = 0;
  std::shared_ptr<TRelayTcpConn> Tcp;
};

// What was forwarded from one endpoint since the last settlement.
struct TRouteCount {
  std::int64_t Packets = 0, Bytes = 0, Dropped = 0, DroppedBytes = 0;
  std::uint64_t LastSeen = 0;  // tick of the newest forwarded datagram, 0 when none
};

class TRelayRoutes {
 public:
  explicit TRelayRoutes(std::size_t ASlots);
  ~TRelayRoutes();
  TRelayRoutes(const TRelayRoutes&) = delete;
  TRelayRoutes& operator=(const TRelayRoutes&) = delete;

  // Reader side. ASlot is the reader's index (any value works; equal slots serialise). False
  // when AFromKey has no route: the caller then takes the locked path.
  bool Forward(std::size_t ASlot, std::uint64_t AFromKey, TByteView AData, std::uint64_t ANow,
               IRelayTransport& ATransport);

  // Registry side (registry lock held).
  void Link(std::uint64_t AFromKey, TRouteTarget ATo);
  // Removes the route; returns what it counted and was not settled yet.
  TRouteCount Unlink(std::uint64_t AFromKey);
  // Calls AOnCount(key, count) for every route that forwarded or dropped since the last call.
  template <typename F>
  void Settle(F&& AOnCount) {
    for (auto& [Key, Route] : FRoutes) {
      TRouteCount C = Take(*Route);
      if (C.Packets != 0 || C.Dropped != 0) AOnCount(Key, C);
    }
  }
  std::size_t Size() const { return FRoutes.size(); }

 private:
  struct TRoute {
    TRouteTarget To;
    std::atomic<std::int64_t> Packets{0}, Bytes{0}, Dropped{0}, DroppedBytes{0};
    std::atomic<std::uint64_t> LastSeen{0};
  };
  struct alignas(64) TSlot {
    std::mutex Lock;
  };
  static TRouteCount Take(TRoute& ARoute);
  void LockAll();
  void UnlockAll();

  std::size_t FSlotCount;
  std::unique_ptr<TSlot[]> FSlots;
  std::unordered_map<std::uint64_t, std::unique_ptr<TRoute>> FRoutes;
};

}  // namespace kelvo
