#pragma once
// How the relay core sends UDP datagrams, implemented by the socket driver (and by tests).
#include <cstdint>

#include "base/Bytes.h"

namespace kelvo {

// The driver may batch datagrams, as long as it keeps their order per sending thread.
// SendUdp is called from the UDP reader threads (forwarding) and from any thread holding the
// registry lock (answers), so it must be safe to call from several threads at once.
class IRelayTransport {
 public:
  virtual ~IRelayTransport() = default;
  virtual bool HasUdp() const = 0;
  virtual void SendUdp(std::uint32_t AIp, std::uint16_t APort, TByteView AData) = 0;
};

}  // namespace kelvo
