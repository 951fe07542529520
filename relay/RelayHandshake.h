#pragma once
// The key work of one accepted handshake request: a fresh key agreement, the signed reply and
// the channel it opens. It needs no registry state, so the relay does it without its lock; the
// limits that decide whether a request gets this far are checked before, under the lock.
#include <memory>

#include "base/Bytes.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"

namespace kelvo {

struct TRelayShake {
  TBytes Reply;                              // the 194-byte answer
  std::unique_ptr<TSecureChannel> Channel;   // the relay's side of the new channel
};

// ARequest has passed the size and version checks. Throws EKelvoCrypto when the client's
// public key is not a point of the curve.
TRelayShake ComputeRelayShake(const TEcdsaKey& AKey, TByteView ARequest);

}  // namespace kelvo
