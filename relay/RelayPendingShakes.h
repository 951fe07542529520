#pragma once
// Handshakes that no sealed command has opened yet. A handshake costs the relay a key agreement
// and a signature but proves nothing about the sender, whose address may be forged; so it
// creates no client record. Its channel waits here, in a table of fixed size where the oldest
// entry makes room for a new one, until the first command that opens with it promotes it.
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "crypto/SecureChannel.h"
#include "relay/RelayTcpConn.h"

namespace kelvo {

struct TPendingShake {
  std::unique_ptr<TSecureChannel> Channel;
  std::shared_ptr<TRelayTcpConn> Tcp;
  std::uint64_t Created = 0;
  std::uint64_t Serial = 0;
};

class TRelayPendingShakes {
 public:
  TRelayPendingShakes(std::size_t ACapacity, std::uint64_t ALifeMs) : FCapacity(ACapacity), FLifeMs(ALifeMs) {}

  // Replaces a waiting handshake of the same endpoint; the oldest goes when the table is full.
  void Put(std::uint64_t AKey, TPendingShake AShake);
  // The waiting handshake of an endpoint, or null when there is none or it is too old.
  TPendingShake* Find(std::uint64_t AKey, std::uint64_t ANow);
  void Erase(std::uint64_t AKey) { FShakes.erase(AKey); }
  // Drops every handshake older than the life time.
  void Expire(std::uint64_t ANow);
  std::size_t Size() const { return FShakes.size(); }

 private:
  void DropFront();

  std::size_t FCapacity;
  std::uint64_t FLifeMs;
  std::uint64_t FSerial = 0;
  std::unordered_map<std::uint64_t, TPendingShake> FShakes;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> FOrder;  // key and serial, oldest first
};

}  // namespace kelvo
