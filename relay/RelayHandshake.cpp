/*
 * Builds the relay's answer to one handshake request. It reads the client's public key and random
 * at fixed offsets, agrees a secret with a fresh ephemeral key and signs a transcript that binds
 * both public keys and the random. The same secret and random then give the session keys of the
 * returned channel.
 */
#include "relay/RelayHandshake.h"

#include "protocol/RelayWire.h"

namespace kelvo {

TRelayShake ComputeRelayShake(const TEcdsaKey& AKey, TByteView ARequest) {
  // Offset 2 skips the two header bytes the caller has already checked; the client random follows
  // the public key directly.
  const TByteView ClientPublic = ARequest.subspan(2, KPublicKeySize);
  const TByteView ClientRandom = ARequest.subspan(2 + KPublicKeySize, KClientRandomSize);
  TEcdhKey Ephemeral;
  const TBytes Secret = Ephemeral.SharedSecret(ClientPublic);
  const TBytes Signature = AKey.Sign(RelayTranscript(ClientPublic, ClientRandom, Ephemeral.PublicKey(), AKey.PublicKey()));
  TRelayShake Out;
  Out.Reply.reserve(KHandshakeReplySize);
  // Reply layout: type, version, ephemeral public key, relay public key, then the signature over
  // the transcript.
  Out.Reply.push_back(KDgHandshakeReply);
  Out.Reply.push_back(KProtocolVersion);
  Out.Reply.insert(Out.Reply.end(), Ephemeral.PublicKey().begin(), Ephemeral.PublicKey().end());
  Out.Reply.insert(Out.Reply.end(), AKey.PublicKey().begin(), AKey.PublicKey().end());
  Out.Reply.insert(Out.Reply.end(), Signature.begin(), Signature.end());
  const TRelayKeys Keys = RelaySessionKeys(Secret, ClientRandom);
  // S2C goes with the relay-to-client label and C2S with the client-to-relay one, because this is
  // the relay's side of the channel.
  Out.Channel = std::make_unique<TSecureChannel>(KRelayPacketType, Keys.S2C, Keys.C2S, KLabelRelayToClient,
                                                 KLabelClientToRelay);
  return Out;
}

}  // namespace kelvo
