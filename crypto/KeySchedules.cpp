// The key schedules of the relay handshake and of the peer link.
#include "crypto/KelvoCrypto.h"

namespace kelvo {

namespace {

// Views the label's characters as bytes without copying, so the label must outlive the view; the
// labels used are constants.
TByteView LabelBytes(std::string_view ALabel) {
  return TByteView(reinterpret_cast<const std::uint8_t*>(ALabel.data()), ALabel.size());
}

constexpr std::size_t KSessionKeySize = 32;

}  // namespace

TBytes RelayTranscript(TByteView clientEcdhPublic, TByteView clientRandom,
                       TByteView relayEcdhPublic, TByteView relaySigningPublic) {
  return ConcatBytes({LabelBytes(KHandshakeLabel), clientEcdhPublic, clientRandom,
                      relayEcdhPublic, relaySigningPublic});
}

TRelayKeys RelaySessionKeys(TByteView secret, TByteView clientRandom) {
  TRelayKeys keys;
  // Both directions use the same salt and secret and differ only in the label, which gives two
  // unrelated 32-byte keys.
  keys.C2S = HkdfSha256(clientRandom, secret, LabelBytes(KClientToRelayLabel), KSessionKeySize);
  keys.S2C = HkdfSha256(clientRandom, secret, LabelBytes(KRelayToClientLabel), KSessionKeySize);
  return keys;
}

TPeerKeys PeerSessionKeys(TByteView secret, TByteView myPublic, TByteView peerPublic) {
  // Hashing the two public keys in low-then-high order gives a salt that does not depend on which
  // end is calling.
  const auto [low, high] = OrderKeys(myPublic, peerPublic);
  const TBytes salt = Sha256(ConcatBytes({low, high}));
  TBytes lowToHigh = HkdfSha256(salt, secret, LabelBytes(KLowToHighLabel), KSessionKeySize);
  TBytes highToLow = HkdfSha256(salt, secret, LabelBytes(KHighToLowLabel), KSessionKeySize);
  TPeerKeys keys;
  // The end holding the low key sends with the low-to-high key and label 3. The other end mirrors
  // this, so one end's SendKey is the other's RecvKey.
  if (SameBytes(myPublic, low)) {
    keys.SendKey = std::move(lowToHigh);
    keys.RecvKey = std::move(highToLow);
    keys.SendLabel = 3;
    keys.RecvLabel = 4;
  } else {
    keys.SendKey = std::move(highToLow);
    keys.RecvKey = std::move(lowToHigh);
    keys.SendLabel = 4;
    keys.RecvLabel = 3;
  }
  return keys;
}

}  // namespace kelvo
