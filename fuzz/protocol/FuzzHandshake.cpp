// Both handshake parsers on arbitrary datagrams; what parses must build back to the same bytes,
// and the keys it carries go through the same checks a client and a relay make.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/KelvoCrypto.h"
#include "protocol/RelayWire.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static TEcdhKey ecdh;
  const TByteView dg(AData, ASize);
  if (const auto req = ParseHandshakeRequest(dg)) {
    if (!SameBytes(BuildHandshakeRequest(*req), dg)) std::abort();
    try {
      RelaySessionKeys(ecdh.SharedSecret(req->ClientEcdhPublic), req->ClientRandom);
    } catch (const EKelvoCrypto&) {
    }
  }
  if (const auto reply = ParseHandshakeReply(dg)) {
    if (!SameBytes(BuildHandshakeReply(*reply), dg)) std::abort();
    try {
      const auto key = TEcdsaKey::CreateFromPublic(reply->RelaySigningPublic);
      key->Verify(RelayTranscript(ecdh.PublicKey(), TBytes(16), reply->RelayEcdhPublic,
                                  reply->RelaySigningPublic),
                  reply->Signature);
      ecdh.SharedSecret(reply->RelayEcdhPublic);
    } catch (const EKelvoCrypto&) {
    }
  }
  return 0;
}
