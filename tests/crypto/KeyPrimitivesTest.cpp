// Key agreement, signatures, the key file and AES-GCM, checked against published vectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "crypto/KelvoCrypto.h"

using namespace kelvo;
using ::testing::MatchesRegex;

namespace {

// Unit tests for the P-256 key agreement and signing keys, the signing key file, AES-256-GCM and
// the error texts of the crypto layer. Fixed hex vectors pin exact outputs, and freshly generated
// keys check round trips between the two ends of an exchange or between signer and verifier. The
// helpers build inputs by hand: H turns hex into bytes, Blob assembles a key file from an 8-byte
// header, the public point and the scalar, and ErrorOf turns a thrown EKelvoCrypto into its
// message so that one table can match many failures against regular expressions.
TBytes H(std::string_view hex) { return HexToBytes(hex); }

// A key file built by hand from its parts.
TBytes Blob(std::uint32_t magic, std::uint32_t length, TByteView xy, TByteView d) {
  // The header is two little-endian 32-bit words, magic then length. For example, magic 0x32534345
  // and length 32 give the bytes 45 43 53 32 20 00 00 00, which are the ones the round-trip test
  // expects at the front of a generated key file. With a 64-byte xy and a 32-byte d the blob is
  // 104 bytes, so the scalar starts at offset 72.
  TBytes head(8);
  PutU32LE(head.data(), magic);
  PutU32LE(head.data() + 4, length);
  return ConcatBytes({head, xy, d});
}

// The signing key of the deterministic-ECDSA publication (P-256).
const char* const KVectorD = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// Public point of KVectorD as x then y, 32 bytes each. The vector test expects PublicKey() to
// return exactly this 64-byte form, with no prefix byte.
const char* const KVectorXY =
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

// Runs f and returns the message of any EKelvoCrypto it throws, or "(no error)" when it returns
// normally. A missing throw therefore fails the regex match instead of ending the test. Other
// exception types are not caught and propagate.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const EKelvoCrypto& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Ecdh, BothEndsAgreeOnTheSecret) {
  TEcdhKey a, b;
  ASSERT_EQ(a.PublicKey().size(), KPublicKeySize);
  // Each side combines its own private key with the other's public key, and the two 32-byte
  // results must be equal.
  const TBytes s1 = a.SharedSecret(b.PublicKey());
  EXPECT_EQ(s1.size(), 32u);
  EXPECT_EQ(s1, b.SharedSecret(a.PublicKey()));
  // Two default-constructed keys must differ, so each construction has to generate a new key.
  EXPECT_NE(a.PublicKey(), b.PublicKey());
}

TEST(Ecdh, MatchesThePublishedP256Vector) {
  // CreateFromPrivate takes the 32-byte scalar alone, and the public point compared below has to
  // be derived from it.
  const auto key =
      TEcdhKey::CreateFromPrivate(H("7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534"));
  EXPECT_EQ(BytesToHex(key->PublicKey()),
            "EAD218590119E8876B29146FF89CA61770C4EDBBF97D38CE385ED281D8A6B230"
            "28AF61281FD35E2FA7002523ACC85A429CB06EE6648325389F59EDFCE1405141");
  const TBytes peer = H(
      "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
      "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac");
  EXPECT_EQ(BytesToHex(key->SharedSecret(peer)),
            "46FC62106420FF012E54A434FBDD2D25CCC5852060561E68040DD7778997BD7B");
}

TEST(Ecdsa, SignsVerifiesAndSurvivesTheKeyFile) {
  const auto key = TEcdsaKey::CreateNew();
  const TBytes data = Utf8Bytes("update file");
  const TBytes sig = key->Sign(data);
  ASSERT_EQ(sig.size(), KSignatureSize);
  // The key file is the header, then the 64-byte public point at offset 8, then the scalar. The
  // checks below pin the header bytes and the position of the point.
  const TBytes blob = key->PrivateBlob();
  ASSERT_EQ(blob.size(), KPrivateBlobSize);
  EXPECT_EQ(BytesToHex(TByteView(blob).first(8)), "4543533220000000");  // "ECS2", 32
  EXPECT_TRUE(SameBytes(TByteView(blob).subspan(8, 64), key->PublicKey()));
  // Loading the file and exporting it again must give identical bytes and the same public key.
  const auto loaded = TEcdsaKey::CreateFromPrivateBlob(blob);
  EXPECT_EQ(loaded->PublicKey(), key->PublicKey());
  EXPECT_EQ(loaded->PrivateBlob(), blob);
  // A key built from the public point alone can verify, but Sign and PrivateBlob must throw rather
  // than return empty output.
  const auto verifier = TEcdsaKey::CreateFromPublic(key->PublicKey());
  EXPECT_FALSE(verifier->HasPrivate());
  EXPECT_TRUE(verifier->Verify(data, sig));
  // Only successful verification is required, not equal bytes, so this holds whether Sign is
  // deterministic or randomized.
  EXPECT_TRUE(verifier->Verify(data, loaded->Sign(data)));
  // Changing only the final character of the message must make the signature fail.
  EXPECT_FALSE(verifier->Verify(Utf8Bytes("update filf"), sig));
  EXPECT_THROW(verifier->Sign(data), EKelvoCrypto);
  EXPECT_THROW(verifier->PrivateBlob(), EKelvoCrypto);
}

TEST(Ecdsa, PublishedVectorKeyFileAndSignatures) {
  // The vector key is loaded through a hand-built file rather than CreateFromPrivate, so the
  // vector also checks the file layout and the public point stored in it.
  const auto key = TEcdsaKey::CreateFromPrivateBlob(Blob(0x32534345, 32, H(KVectorXY), H(KVectorD)));
  EXPECT_EQ(BytesToHex(key->PublicKey()), KVectorXY);
  const struct {
    const char* Message;
    const char* Signature;
  } cases[] = {
      {"sample",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      // s starts with a zero byte: the 64-byte form must keep it.
      {"test",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  const auto verifier = TEcdsaKey::CreateFromPublic(H(KVectorXY));
  for (const auto& c : cases) {
    const TBytes sig = H(c.Signature);
    EXPECT_TRUE(verifier->Verify(Utf8Bytes(c.Message), sig)) << c.Message;
    // Like the round-trip test, this needs only verification of a fresh signature, not equality
    // with the listed bytes.
    EXPECT_TRUE(verifier->Verify(Utf8Bytes(c.Message), key->Sign(Utf8Bytes(c.Message))));
    // r and s swapped, r = 0, s = n (out of range) and the signature over another message.
    const TBytes swapped = ConcatBytes({TByteView(sig).subspan(32), TByteView(sig).first(32)});
    EXPECT_FALSE(verifier->Verify(Utf8Bytes(c.Message), swapped));
    // TBytes(32) is 32 zero bytes, so this keeps the real s and sets r to zero.
    EXPECT_FALSE(verifier->Verify(Utf8Bytes(c.Message), ConcatBytes({TBytes(32), TByteView(sig).subspan(32)})));
    EXPECT_FALSE(verifier->Verify(
        Utf8Bytes(c.Message),
        ConcatBytes({TByteView(sig).first(32),
                     H("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")})));
    EXPECT_FALSE(verifier->Verify(Utf8Bytes("other"), sig));
  }
}

TEST(Ecdsa, SignatureOfWrongLengthIsFalseWithoutThrowing) {
  const auto key = TEcdsaKey::CreateNew();
  const TBytes data{1, 2, 3};
  const TBytes sig = key->Sign(data);
  // Lengths 0, 63, 65 and 72 cover empty, one byte short, one byte long and a length a DER-encoded
  // signature may have. Each must give false without an exception.
  for (std::size_t n : {0u, 63u, 65u, 72u}) {
    TBytes s = sig;
    s.resize(n);
    // ok starts true, so if Verify threw, ok stays true and the second expectation fails as well.
    bool ok = true;
    EXPECT_NO_THROW(ok = key->Verify(data, s)) << n;
    EXPECT_FALSE(ok) << n;
  }
}

TEST(CryptoErrors, FixedTextsAndLibraryFailures) {
  const TBytes xy = H(KVectorXY);
  TBytes offCurve = xy;
  // Flipping the low bit of y leaves x unchanged, and the test expects the resulting point to be
  // rejected on import.
  offCurve[63] ^= 1;
  const TBytes d = H(KVectorD);
  TBytes otherD = d;
  // The scalar with its last bit flipped no longer belongs to xy, which is what the "does not
  // match" case needs.
  otherD[31] ^= 1;
  const TBytes order = H("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  const std::string libraryFailure = R"(.* failed \(0x[0-9A-F]{8}\))";
  // One agreement key is shared by the lambdas that capture by reference and by the final call
  // after the loop, so that call sees the key after all of its failed uses.
  TEcdhKey ecdh;
  const struct {
    const char* Name;
    std::function<void()> Call;
    std::string Expected;  // a regular expression
  } cases[] = {
      {"gcm key of 16 bytes", [] { TGcmKey k(TBytes(16)); }, "AES-256 needs a 32-byte key"},
      {"gcm key of 33 bytes", [] { TGcmKey k(TBytes(33)); }, "AES-256 needs a 32-byte key"},
      {"key file of 7 bytes", [] { TEcdsaKey::CreateFromPrivateBlob(TBytes(7)); }, "Key file is damaged"},
      {"key file of 0 bytes", [] { TEcdsaKey::CreateFromPrivateBlob({}); }, "Key file is damaged"},
      {"peer key of 63 bytes", [&] { ecdh.SharedSecret(TBytes(63)); }, "Public key must be 64 bytes"},
      {"verify key of 65 bytes", [] { TEcdsaKey::CreateFromPublic(TBytes(65)); },
       "Public key must be 64 bytes"},
      {"peer point off the curve", [&] { ecdh.SharedSecret(offCurve); },
       R"(Importing public key failed \(0x[0-9A-F]{8}\))"},
      {"peer point of zeros", [&] { ecdh.SharedSecret(TBytes(64)); },
       R"(Importing public key failed \(0x[0-9A-F]{8}\))"},
      {"verify key off the curve", [&] { TEcdsaKey::CreateFromPublic(offCurve); },
       R"(Importing public key failed \(0x[0-9A-F]{8}\))"},
      {"peer point with x past the field", [&] { ecdh.SharedSecret(TBytes(64, 0xFF)); },
       R"(Importing public key failed \(0x[0-9A-F]{8}\))"},
      {"key file with agreement magic", [&] { TEcdsaKey::CreateFromPrivateBlob(Blob(0x324B4345, 32, xy, d)); },
       R"(Importing private key failed \(0x[0-9A-F]{8}\))"},
      {"key file with length 48", [&] { TEcdsaKey::CreateFromPrivateBlob(Blob(0x32534345, 48, xy, d)); },
       R"(Importing private key failed \(0x[0-9A-F]{8}\))"},
      {"key file cut short", [&] { TEcdsaKey::CreateFromPrivateBlob(TByteView(Blob(0x32534345, 32, xy, d)).first(103)); },
       R"(Importing private key failed \(0x[0-9A-F]{8}\))"},
      {"key file whose d does not match", [&] { TEcdsaKey::CreateFromPrivateBlob(Blob(0x32534345, 32, xy, otherD)); },
       R"(Importing private key failed \(0x[0-9A-F]{8}\))"},
      {"key file with d = 0", [&] { TEcdsaKey::CreateFromPrivateBlob(Blob(0x32534345, 32, xy, TBytes(32))); },
       R"(Importing private key failed \(0x[0-9A-F]{8}\))"},
      {"scalar equal to the order", [&] { TEcdhKey::CreateFromPrivate(order); },
       R"(Importing private key failed \(0x[0-9A-F]{8}\))"},
      {"pbkdf2 without iterations", [] { Pbkdf2Sha256("pw", TBytes(8), 0, 32); },
       R"(PKCS5_PBKDF2_HMAC failed \(0x[0-9A-F]{8}\))"},
  };
  // MatchesRegex must match the whole message. Fixed texts are compared literally, and library
  // failures are the failed step followed by an 8-digit upper-case hex code in parentheses.
  for (const auto& c : cases) EXPECT_THAT(ErrorOf(c.Call), MatchesRegex(c.Expected)) << c.Name;
  // A failure leaves nothing behind in OpenSSL's error queue that would blame a later call.
  EXPECT_EQ(ecdh.SharedSecret(xy).size(), 32u);
}

TEST(Gcm, PublishedVectorsAndSeparateTag) {
  const struct {
    const char* Key;
    const char* Nonce;
    const char* Aad;
    const char* Plain;
    const char* Cipher;
    const char* Tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "", "", "", "530F8AFBC74536B9A963B4F1C4CB738B"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "", "00000000000000000000000000000000", "CEA7403D4D606B6E074EC5D3BAF39D18",
       "D0D1C8A799996BF0265B98B5D48AB919"},
      {"FEFFE9928665731C6D6A8F9467308308FEFFE9928665731C6D6A8F9467308308", "CAFEBABEFACEDBADDECAF888",
       "FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2",
       "D9313225F88406E5A55909C5AFF5269A86A7A9531534F7DA2E4C303D8A318A721C3C0C95956809532FCF0E2449A6B525B16AEDF5AA0DE657BA637B39",
       "522DC1F099567D07F47F37A32A84427D643A8CDCBFE5C0C97598A2BD2555D1AA8CB08E48590DBB3DA7B08B1056828838C5F61E6393BA7A0ABCC9F662",
       "76FC6ECE0F4E1768CDDF8853BB2D551B"},
  };
  for (const auto& c : cases) {
    TGcmKey key(H(c.Key));
    // TGcmUse::Encrypt and TGcmUse::Decrypt limit a key to one direction, while a key built
    // without a use does both.
    TGcmKey sealOnly(H(c.Key), TGcmUse::Encrypt), openOnly(H(c.Key), TGcmUse::Decrypt);
    // The tag is returned through this separate out-parameter, not appended to the ciphertext.
    TBytes tag;
    // Twice on the same key: the kept context must give the same result again.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(BytesToHex(key.Encrypt(H(c.Nonce), H(c.Aad), H(c.Plain), tag)), c.Cipher);
      EXPECT_EQ(BytesToHex(tag), c.Tag);
      // plain starts non-empty, so matching c.Plain (empty in the first case) shows that Decrypt
      // replaces the output instead of appending to it.
      TBytes plain{9};
      ASSERT_TRUE(key.Decrypt(H(c.Nonce), H(c.Aad), H(c.Cipher), H(c.Tag), plain));
      EXPECT_EQ(BytesToHex(plain), c.Plain);
      // Keys of one direction give the same bytes and refuse the other direction.
      EXPECT_EQ(BytesToHex(sealOnly.Encrypt(H(c.Nonce), H(c.Aad), H(c.Plain), tag)), c.Cipher);
      ASSERT_TRUE(openOnly.Decrypt(H(c.Nonce), H(c.Aad), H(c.Cipher), H(c.Tag), plain));
      EXPECT_EQ(BytesToHex(plain), c.Plain);
      // The two one-direction keys refuse the other direction differently: Decrypt on a seal-only
      // key returns false, while Encrypt on an open-only key throws.
      EXPECT_FALSE(sealOnly.Decrypt(H(c.Nonce), H(c.Aad), H(c.Cipher), H(c.Tag), plain));
      EXPECT_THROW(openOnly.Encrypt(H(c.Nonce), H(c.Aad), H(c.Plain), tag), EKelvoCrypto);
    }
  }
}

TEST(Gcm, DamagedInputFailsAndTheKeyKeepsWorking) {
  TGcmKey key(TBytes(32, 7));
  // The plaintext is 16 bytes, so the ciphertext is exactly one AES block and flipping cipher[0]
  // changes data inside it.
  const TBytes nonce(12, 1), aad{1, 2, 3}, plain = Utf8Bytes("sixteen bytes!!!");
  TBytes tag;
  const TBytes cipher = key.Encrypt(nonce, aad, plain, tag);
  TBytes badTag = tag, badCipher = cipher, badAad = aad, otherNonce = nonce;
  badTag[15] ^= 0x80;
  badCipher[0] ^= 1;
  badAad[2] ^= 1;
  otherNonce[11] ^= 1;
  const struct {
    const char* Name;
    TBytes Nonce, Aad, Cipher, Tag;
  } cases[] = {
      {"tag of 12 bytes", nonce, aad, cipher, TBytes(tag.begin(), tag.begin() + 12)},
      {"empty tag", nonce, aad, cipher, {}},
      {"flipped tag bit", nonce, aad, cipher, badTag},
      {"flipped cipher bit", nonce, aad, badCipher, tag},
      {"flipped aad bit", nonce, badAad, cipher, tag},
      {"other nonce", otherNonce, aad, cipher, tag},
      {"nonce of 16 bytes", TBytes(16, 1), aad, cipher, tag},
  };
  for (const auto& c : cases) {
    // out starts non-empty so that the next expectation shows every failed Decrypt clears it.
    TBytes out{1, 2};
    EXPECT_FALSE(key.Decrypt(c.Nonce, c.Aad, c.Cipher, c.Tag, out)) << c.Name;
    EXPECT_TRUE(out.empty()) << c.Name;
    // A failed packet must not spoil the kept context for the next good one.
    EXPECT_TRUE(key.Decrypt(nonce, aad, cipher, tag, out)) << c.Name;
    EXPECT_EQ(out, plain);
  }
  // An 8-byte nonce makes Encrypt throw, whereas a wrong-length nonce in Decrypt only returns
  // false, as the 16-byte case above shows.
  EXPECT_THROW(key.Encrypt(TBytes(8), aad, plain, tag), EKelvoCrypto);
}
