#include <gtest/gtest.h>

#include "crypto/KelvoCrypto.h"

using namespace kelvo;

TEST(Ecdh, BothEndsAgreeOnTheSecret) {
  TEcdhKey a, b;
  ASSERT_EQ(a.PublicKey().size(), KPublicKeySize);
  const TBytes s1 = a.SharedSecret(b.PublicKey());
  EXPECT_EQ(s1.size(), 32u);
  EXPECT_EQ(s1, b.SharedSecret(a.PublicKey()));
}

TEST(Ecdsa, SignsVerifiesAndSurvivesTheKeyFile) {
  const auto key = TEcdsaKey::CreateNew();
  const TBytes data = Utf8Bytes("update file");
  const TBytes sig = key->Sign(data);
  ASSERT_EQ(sig.size(), KSignatureSize);
  const auto loaded = TEcdsaKey::CreateFromPrivateBlob(key->PrivateBlob());
  EXPECT_EQ(loaded->PublicKey(), key->PublicKey());
  EXPECT_EQ(loaded->PrivateBlob(), key->PrivateBlob());
  const auto verifier = TEcdsaKey::CreateFromPublic(key->PublicKey());
  EXPECT_FALSE(verifier->HasPrivate());
  EXPECT_TRUE(verifier->Verify(data, sig));
  EXPECT_TRUE(verifier->Verify(data, loaded->Sign(data)));
  EXPECT_FALSE(verifier->Verify(Utf8Bytes("update filf"), sig));
}
