/*
 * Tests the signed update file. Its first line is KELVOUPDATE1, followed by name=value lines for
 * build, size, sha256 and url, and a sig line holding a hex ECDSA signature over the '|'-joined
 * text that UpdateSignedText builds. The fixture makes a key and parses with its public key. The
 * tests cover what accepted files may vary, the reason given for each refusal, the clearing of the
 * caller's record on refusal, and a signature made by Python's cryptography library.
 */
#include <gtest/gtest.h>

#include "base/Hex.h"
#include "client/update/KelvoUpdateFile.h"
#include "crypto/KelvoCrypto.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

// 64 lower-case hex digits, the length of a SHA-256 hash written in hex.
const std::string KHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class UpdateFile : public ::testing::Test {
 protected:
  // Each test gets its own key, so a signature made in one test does not verify in another.
  std::unique_ptr<TEcdsaKey> Key = TEcdsaKey::CreateNew();

  std::string Sign(const std::string& ASignedText) {
    // Signs the UTF-8 bytes of the text and returns the signature as hex.
    return BytesToHex(Key->Sign(Utf8Bytes(ASignedText)));
  }
  // A file whose signature covers AInfo; ABody holds the name=value lines.
  std::string File(const TUpdateInfo& AInfo, const std::string& ABody) {
    // The signature covers AInfo, not ABody. A case can therefore sign the values a faulty parse
    // would produce: if an oversized number wrapped to the signed value, the signature would
    // verify.
    return "KELVOUPDATE1\r\n" + ABody + "sig=" + Sign(UpdateSignedText(AInfo)) + "\r\n";
  }
  bool Parse(const std::string& AText, TUpdateInfo& AInfo, std::string& AReason) {
    return ParseUpdateFile(AText, Key->PublicKey(), AInfo, AReason);
  }
  std::string Reason(const std::string& AText) {
    TUpdateInfo info;
    std::string reason;
    Parse(AText, info, reason);
    return reason;
  }
};

TEST_F(UpdateFile, SignedTextLayout) {
  TUpdateInfo info{42, 5000000000, KHash, "https://x.example/Kelvo"};
  // The fields are joined by '|' in this order, after the magic word.
  EXPECT_EQ(UpdateSignedText(info), "KELVOUPDATE1|42|5000000000|" + KHash + "|https://x.example/Kelvo");
}

TEST_F(UpdateFile, AcceptedFile) {
  TUpdateInfo signedInfo{7, 5000000000, KHash, "https://dl.example/Kelvo"};
  // Allowed variations: whitespace around the magic line, comment lines starting with ';', names
  // in any case, spaces around values, an upper-case hash and a lower-case signature.
  std::string text = "  KELVOUPDATE1 \t\n"
                     "; a comment line\n"
                     "Build = 7\n"
                     "size=5000000000\n"
                     "SHA256=" + [] {
                       std::string upper = KHash;
                       for (char& c : upper) c = static_cast<char>(std::toupper(c));
                       return upper;
                     }() + "\n"
                     "url= https://dl.example/Kelvo \n"
                     "build=8\n"  // the first line of a name wins
                     "SIG=" + [&] {
                       std::string sig = Sign(UpdateSignedText(signedInfo));
                       for (char& c : sig) c = static_cast<char>(std::tolower(c));
                       return sig;
                     }() + "\n";
  TUpdateInfo info;
  std::string reason = "x";
  ASSERT_TRUE(Parse(text, info, reason)) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(info.Build, 7);
  EXPECT_EQ(info.Size, 5000000000);
  EXPECT_EQ(info.Sha256, KHash);  // compared and signed in lower case
  EXPECT_EQ(info.Url, "https://dl.example/Kelvo");
}

TEST_F(UpdateFile, RefusedFilesAndTheirReasons) {
  const TUpdateInfo good{7, 100, KHash, "https://dl.example/Kelvo"};
  const std::string body = "build=7\nsize=100\nsha256=" + KHash + "\nurl=https://dl.example/Kelvo\n";
  const std::string sig = Sign(UpdateSignedText(good));
  const std::string head = "KELVOUPDATE1\n";
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Reason;
  };
  // Missing magic gives KUpdateNotAnUpdateFile. A missing or invalid field gives
  // KUpdateIncomplete, for example plain http, a build of 0 or of 2^31 and above, or a size of
  // 2^63 and above. An odd digit count or a non-hex character gives KUpdateNotSigned. Whole bytes
  // of the wrong count, or a signature that does not match, give KUpdateBadSignature.
  const TCase cases[] = {
      {"empty", "", KUpdateNotAnUpdateFile},
      {"magic in lower case", "kelvoupdate1\n" + body + "sig=" + sig, KUpdateNotAnUpdateFile},
      {"magic not on the first line", "\n" + head + body + "sig=" + sig, KUpdateNotAnUpdateFile},
      {"plain http, validly signed",
       File({7, 100, KHash, "http://dl.example/Kelvo"},
            "build=7\nsize=100\nsha256=" + KHash + "\nurl=http://dl.example/Kelvo\n"),
       KUpdateIncomplete},
      {"build 0", head + "build=0\nsize=100\nsha256=" + KHash + "\nurl=https://a\nsig=" + sig, KUpdateIncomplete},
      {"build not a number", head + "build=7a\nsize=100\nsha256=" + KHash + "\nurl=https://a\nsig=" + sig,
       KUpdateIncomplete},
      {"build beyond 32 bits", head + "build=2147483648\nsize=100\nsha256=" + KHash + "\nurl=https://a\nsig=" + sig,
       KUpdateIncomplete},
      {"size of 20 digits that wraps to a signed 1",
       File({7, 1, KHash, "https://a"}, "build=7\nsize=18446744073709551617\nsha256=" + KHash + "\nurl=https://a\n"),
       KUpdateIncomplete},
      {"size one past 64 bits", head + "build=7\nsize=9223372036854775808\nsha256=" + KHash + "\nurl=https://a\nsig=" + sig,
       KUpdateIncomplete},
      {"build of 20 digits that wraps to a signed 7",
       File({7, 100, KHash, "https://a"}, "build=18446744073709551623\nsize=100\nsha256=" + KHash + "\nurl=https://a\n"),
       KUpdateIncomplete},
      {"negative size", head + "build=7\nsize=-100\nsha256=" + KHash + "\nurl=https://a\nsig=" + sig,
       KUpdateIncomplete},
      {"short hash", head + "build=7\nsize=100\nsha256=" + KHash.substr(1) + "\nurl=https://a\nsig=" + sig,
       KUpdateIncomplete},
      {"no url", head + "build=7\nsize=100\nsha256=" + KHash + "\nsig=" + sig, KUpdateIncomplete},
      {"no signature", head + body, KUpdateNotSigned},
      {"127 hex digits", head + body + "sig=" + sig.substr(1), KUpdateNotSigned},
      {"not hex", head + body + "sig=" + sig.substr(2) + "zz", KUpdateNotSigned},
      {"signature too short", head + body + "sig=" + sig.substr(4), KUpdateBadSignature},
      {"signature too long", head + body + "sig=" + sig + "00", KUpdateBadSignature},
      {"another build than signed", head + "build=8\nsize=100\nsha256=" + KHash + "\nurl=https://dl.example/Kelvo\nsig=" + sig,
       KUpdateBadSignature},
      {"another address than signed", head + "build=7\nsize=100\nsha256=" + KHash + "\nurl=https://evil.example/Kelvo\nsig=" + sig,
       KUpdateBadSignature},
  };
  for (const auto& c : cases) {
    // Whatever was read before the refusal is not left in the caller's record.
    TUpdateInfo info{99, 99, "stale", "https://stale"};
    std::string reason;
    EXPECT_FALSE(Parse(c.Text, info, reason)) << c.Name;
    EXPECT_EQ(reason, c.Reason) << c.Name;
    EXPECT_EQ(UpdateSignedText(info), UpdateSignedText(TUpdateInfo{})) << c.Name;
  }
  // A correct file is refused by any other key, also by the program's own when it has one.
  TUpdateInfo info;
  std::string reason;
  // A correct file checked against an unrelated public key fails with KUpdateBadSignature.
  EXPECT_FALSE(ParseUpdateFile(head + body + "sig=" + sig, TEcdsaKey::CreateNew()->PublicKey(), info, reason));
  EXPECT_EQ(reason, KUpdateBadSignature);
  // This overload takes no key and checks with the program's own key, which is not the fixture's.
  EXPECT_FALSE(ParseUpdateFile(head + body + "sig=" + sig, info, reason));
  EXPECT_EQ(reason, KUpdateBadSignature);
  // A key that is not a point of the curve verifies nothing and throws nothing.
  EXPECT_FALSE(ParseUpdateFile(head + body + "sig=" + sig, TBytes(64, 0), info, reason));
  EXPECT_EQ(reason, KUpdateBadSignature);
}

// The signature of another implementation over the signed text is accepted.
TEST(UpdateFileInterop, SignatureMadeByPythonCryptography) {
  test::TTempFolder dir;
  const TUpdateInfo info{1234, 987654, KHash, "https://updates.example/kelvo/Kelvo"};
  test::TRun run = test::RunProgram("/usr/bin/python3", {KELVO_SIGN_SCRIPT, UpdateSignedText(info)}, {},
                                    dir / "python.txt");
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  // The script prints the public key in hex, a newline, then the signature.
  auto nl = run.Output.find('\n');
  ASSERT_NE(nl, std::string::npos);
  TBytes publicKey = HexToBytes(run.Output.substr(0, nl));
  // Takes 128 hex characters, which is a 64-byte signature, and leaves out any trailing newline.
  std::string sig = run.Output.substr(nl + 1, 128);
  ASSERT_EQ(publicKey.size(), 64u);
  std::string text = "KELVOUPDATE1\nbuild=1234\nsize=987654\nsha256=" + KHash +
                     "\nurl=https://updates.example/kelvo/Kelvo\nsig=" + sig + "\n";
  TUpdateInfo parsed;
  std::string reason;
  EXPECT_TRUE(ParseUpdateFile(text, publicKey, parsed, reason)) << reason;
  // Changing one character of the signed data breaks it.
  text.replace(text.find("987654"), 6, "987655");
  EXPECT_FALSE(ParseUpdateFile(text, publicKey, parsed, reason));
  EXPECT_EQ(reason, KUpdateBadSignature);
}

}  // namespace
}  // namespace kelvo
