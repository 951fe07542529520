/*
 * Tests the stored record for unattended access and the proof built from it. A record made from a
 * password turns into text of the form "PBKDF2-SHA256:<iterations>:<salt>:<hash>" and parses back
 * to the same salt and hash. The parsed record accepts only the exact password. Parse refuses any
 * change in algorithm, iteration count, field count or field length. UnattendedProof must change
 * when any of its four inputs changes, and when the two peer keys swap places.
 */
#include <gtest/gtest.h>

#include "base/Hex.h"
#include "client/session/UnattendedPassword.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo {
namespace {

TEST(UnattendedPassword, RecordRoundTripChecksOnlyTheRightPassword) {
  auto rec = TUnattendedPassword::Make("correct horse");
  std::string text = rec.ToText();
  // The password text must not appear anywhere in the stored record.
  EXPECT_EQ(text.find("correct"), std::string::npos);
  // An rfind at position 0 is a prefix test: the record must start with the algorithm and 600000
  // iterations.
  EXPECT_EQ(text.rfind("PBKDF2-SHA256:600000:", 0), 0u) << text;
  auto back = TUnattendedPassword::Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Salt(), rec.Salt());
  EXPECT_EQ(back->Hash(), rec.Hash());
  EXPECT_TRUE(back->Check("correct horse"));
  // One character short of the password must already fail.
  EXPECT_FALSE(back->Check("correct hors"));
  EXPECT_FALSE(back->Check(""));
  // The stored hash is the PBKDF2 output itself (an independent computation).
  EXPECT_EQ(rec.Hash(), Pbkdf2Sha256("correct horse", rec.Salt(), 600000, 32));
  // Two records of one password differ by their salt.
  EXPECT_NE(TUnattendedPassword::Make("correct horse").Salt(), rec.Salt());
}

TEST(UnattendedPassword, MalformedRecordsAreRefused) {
  // A 32-character salt and a 64-character hash are the field lengths accepted below, so only the
  // prefix under test varies.
  const std::string salt(32, 'A'), hash(64, 'B');
  const char* bad[] = {
      "",
      "PBKDF2-SHA1:600000:",                      // other algorithm
      "PBKDF2-SHA256::",
      "PBKDF2-SHA256:599999:",                    // too few iterations
      "PBKDF2-SHA256:10000001:",                  // too many
      "PBKDF2-SHA256:6e5:",
      "PBKDF2-SHA256:-600000:",
  };
  for (const char* prefix : bad) {
    // The empty prefix stays empty, so the empty record is tried as it is. Every other prefix gets
    // a well-formed salt and hash after it.
    std::string text = std::string(prefix) + (std::string(prefix).empty() ? "" : salt + ":" + hash);
    EXPECT_FALSE(TUnattendedPassword::Parse(text)) << text;
  }
  // The well-formed record is accepted. With 599999 and 10000001 refused above, the iteration
  // count must lie within 600000..10000000 and be written as plain decimal digits.
  EXPECT_TRUE(TUnattendedPassword::Parse("PBKDF2-SHA256:600000:" + salt + ":" + hash));
  // Two extra salt characters make the salt field too long.
  EXPECT_FALSE(TUnattendedPassword::Parse("PBKDF2-SHA256:600000:" + salt + "AA:" + hash));
  EXPECT_FALSE(TUnattendedPassword::Parse("PBKDF2-SHA256:600000:" + salt + ":" + hash + ":x"));
  // A hash two characters short is refused, and so is one of the right length ending in non-hex
  // "ZZ".
  EXPECT_FALSE(TUnattendedPassword::Parse("PBKDF2-SHA256:600000:" + salt + ":" + hash.substr(2)));
  EXPECT_FALSE(TUnattendedPassword::Parse("PBKDF2-SHA256:600000:" + salt + ":" + hash.substr(2) + "ZZ"));
  EXPECT_THROW(TUnattendedPassword::Make(""), std::invalid_argument);
  // Make refuses an empty password, and also an iteration count of 1000.
  EXPECT_THROW(TUnattendedPassword::Make("x", 1000), std::invalid_argument);
}

TEST(UnattendedPassword, ProofIsBoundToKeyNonceAndBothPeerKeys) {
  TBytes key(32, 1), nonce(32, 2), helped(64, 3), helper(64, 4);
  TBytes proof = UnattendedProof(key, nonce, helped, helper);
  // The proof is 32 bytes long.
  ASSERT_EQ(proof.size(), 32u);
  TBytes other(32, 9), otherKey(64, 9);
  EXPECT_NE(proof, UnattendedProof(other, nonce, helped, helper));
  EXPECT_NE(proof, UnattendedProof(key, other, helped, helper));
  EXPECT_NE(proof, UnattendedProof(key, nonce, otherKey, helper));
  EXPECT_NE(proof, UnattendedProof(key, nonce, helped, otherKey));
  // Swapping the helped and helper keys must give a different proof.
  EXPECT_NE(proof, UnattendedProof(key, nonce, helper, helped));  // order matters
}

}  // namespace
}  // namespace kelvo
