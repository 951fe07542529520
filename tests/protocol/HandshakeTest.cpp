// A complete relay handshake between a client and a relay built from the shared pieces, and the
// sealed commands that follow it.
#include <gtest/gtest.h>

#include "crypto/SecureChannel.h"
#include "protocol/RelayWire.h"

using namespace kelvo;

namespace {

struct TRelaySide {
  std::unique_ptr<TEcdsaKey> Identity = TEcdsaKey::CreateNew();

  // Answers a request; returns the reply and the relay's channel.
  std::pair<TBytes, std::unique_ptr<TSecureChannel>> Answer(TByteView ARequest) {
    const auto req = ParseHandshakeRequest(ARequest);
    if (!req) return {};
    TEcdhKey eph;
    THandshakeReply reply;
    reply.RelayEcdhPublic = eph.PublicKey();
    reply.RelaySigningPublic = Identity->PublicKey();
    reply.Signature = Identity->Sign(RelayTranscript(req->ClientEcdhPublic, req->ClientRandom,
                                                     eph.PublicKey(), Identity->PublicKey()));
    const TRelayKeys keys =
        RelaySessionKeys(eph.SharedSecret(req->ClientEcdhPublic), req->ClientRandom);
    return {BuildHandshakeReply(reply),
            std::make_unique<TSecureChannel>(KRelayPacketType, keys.S2C, keys.C2S,
                                             KLabelRelayToClient, KLabelClientToRelay)};
  }
};

struct TClientSide {
  TEcdhKey Eph;
  TBytes Random = RandomBytes(KClientRandomSize);

  TBytes Request() const { return BuildHandshakeRequest({Eph.PublicKey(), Random}); }

  // The client's checks of a reply: layout, signature over its own transcript, key agreement.
  std::unique_ptr<TSecureChannel> Accept(TByteView AReply) const {
    const auto reply = ParseHandshakeReply(AReply);
    if (!reply) return nullptr;
    const auto relayKey = TEcdsaKey::CreateFromPublic(reply->RelaySigningPublic);
    if (!relayKey->Verify(RelayTranscript(Eph.PublicKey(), Random, reply->RelayEcdhPublic,
                                          reply->RelaySigningPublic),
                          reply->Signature))
      return nullptr;
    const TRelayKeys keys = RelaySessionKeys(Eph.SharedSecret(reply->RelayEcdhPublic), Random);
    return std::make_unique<TSecureChannel>(KRelayPacketType, keys.C2S, keys.S2C,
                                            KLabelClientToRelay, KLabelRelayToClient);
  }
};

}  // namespace

TEST(RelayHandshake, BothSidesGetAWorkingChannel) {
  TRelaySide relay;
  TClientSide client;
  auto [reply, relayChannel] = relay.Answer(client.Request());
  ASSERT_TRUE(relayChannel);
  auto clientChannel = client.Accept(reply);
  ASSERT_TRUE(clientChannel);

  TBytes plain;
  const TBytes hello = clientChannel->Seal(Utf8Bytes("HELLO 0"));
  EXPECT_EQ(hello[0], KDgSealedCommand);
  ASSERT_TRUE(relayChannel->Open(hello, plain));
  EXPECT_EQ(BytesToString(plain), "HELLO 0");
  ASSERT_TRUE(clientChannel->Open(relayChannel->Seal(Utf8Bytes("ID 123456789")), plain));
  EXPECT_EQ(BytesToString(plain), "ID 123456789");
  // Each end rejects its own packets coming back.
  EXPECT_FALSE(clientChannel->Open(clientChannel->Seal(Utf8Bytes("x")), plain));
}

TEST(RelayHandshake, ClientRejectsAlteredOrForeignReplies) {
  TRelaySide relay;
  TClientSide client;
  const TBytes reply = relay.Answer(client.Request()).first;

  // A reply signed over another client's random (a replayed or redirected handshake).
  TClientSide other;
  other.Random = RandomBytes(KClientRandomSize);
  const TBytes foreign = relay.Answer(BuildHandshakeRequest({client.Eph.PublicKey(), other.Random})).first;
  EXPECT_FALSE(client.Accept(foreign));

  // The same reply with a swapped identity key or ephemeral key.
  TBytes swappedIdentity = reply;
  const TBytes imposter = TEcdsaKey::CreateNew()->PublicKey();
  std::copy(imposter.begin(), imposter.end(), swappedIdentity.begin() + 66);
  EXPECT_FALSE(client.Accept(swappedIdentity));
  TBytes swappedEphemeral = reply;
  const TBytes mitm = TEcdhKey().PublicKey();
  std::copy(mitm.begin(), mitm.end(), swappedEphemeral.begin() + 2);
  EXPECT_FALSE(client.Accept(swappedEphemeral));
  TBytes cut = reply;
  cut.pop_back();
  EXPECT_FALSE(client.Accept(cut));
  EXPECT_TRUE(client.Accept(reply));
}
