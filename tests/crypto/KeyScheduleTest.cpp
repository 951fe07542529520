// Hashes, key derivation, fingerprints, the fixed labels and the key schedules built on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "crypto/KelvoCrypto.h"

using namespace kelvo;
using ::testing::MatchesRegex;

namespace {

// Tests for the SHA-256, HMAC, HKDF, PBKDF2 and scrypt wrappers, the random helpers and
// fingerprints, the fixed label constants, and the key schedules built on them. Range produces
// runs of consecutive byte values, and the fixed inputs made from it feed pinned outputs for the
// handshake transcript, the relay and peer session keys and the check number. The peer tests
// depend on order: each end passes its own public key first, and the results must mirror each
// other, with send and receive swapped and the same check number at both ends. One check-number
// computation is timed and its cost printed.
TBytes Range(int from, int to) {  // bytes from..to-1
  TBytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Fixed inputs of the reference outputs below.
const TBytes KClientEcdh = Range(0x01, 0x41);
// KClientEcdh covers 0x01..0x40 (64 bytes), KClientRandom is 16 bytes, each relay key is 64 bytes
// and KSecret is 32 bytes, ending at 0xFF because Range excludes its upper bound.
const TBytes KClientRandom = Range(0xA0, 0xB0);
const TBytes KRelayEcdh = Range(0x41, 0x81);
const TBytes KRelaySigning = Range(0x81, 0xC1);
const TBytes KSecret = Range(0xE0, 0x100);

}  // namespace

TEST(Labels, HaveTheirFixedFormsAndAreDistinct) {
  // Upper-case letters, digits and hyphens, ending in the version 1.
  EXPECT_THAT(std::string(KHandshakeLabel), MatchesRegex("[-A-Z0-9]{23}1"));
  EXPECT_EQ(KHandshakeLabel.size(), 24u);
  const std::string words = "[a-z]+( [a-z]+)* v1";
  const struct {
    std::string_view Label;
    std::size_t Length;
  } lower[] = {{KClientToRelayLabel, 18}, {KRelayToClientLabel, 18}, {KLowToHighLabel, 25},
               {KHighToLowLabel, 25}};
  // Because the set collapses equal texts, two labels with the same text leave fewer than six
  // entries and the final size check fails.
  std::set<std::string_view> all{KHandshakeLabel, KCheckNumberLabel};
  for (const auto& l : lower) {
    EXPECT_EQ(l.Label.size(), l.Length) << l.Label;
    EXPECT_THAT(std::string(l.Label), MatchesRegex(words));
    all.insert(l.Label);
  }
  // The check number went to scrypt in its second version.
  EXPECT_EQ(KCheckNumberLabel.size(), 21u);
  EXPECT_THAT(std::string(KCheckNumberLabel), MatchesRegex("[a-z]+( [a-z]+)* v2"));
  EXPECT_EQ(all.size(), 6u) << "labels must differ";
}

// These bytes travel between programs: if one changes, old and new copies cannot talk.
TEST(Labels, ReferenceOutputsArePinned) {
  // The transcript is the 24-byte handshake label followed by 208 bytes from the four inputs, as
  // the size sum below adds up.
  const TBytes transcript = RelayTranscript(KClientEcdh, KClientRandom, KRelayEcdh, KRelaySigning);
  ASSERT_EQ(transcript.size(), 24u + 64 + 16 + 64 + 64);
  EXPECT_EQ(BytesToString(TByteView(transcript).first(24)), "KELVO-RELAY-HANDSHAKE-V1");
  EXPECT_EQ(BytesToHex(Sha256(transcript)),
            "2C81BFF82531C0A2750A52D6F7FB237F914B9DA3017D4D3E4C1EACB19A893DD0");

  // The relay keys depend only on the shared secret and the client random, not on the public keys.
  const TRelayKeys relay = RelaySessionKeys(KSecret, KClientRandom);
  EXPECT_EQ(BytesToHex(relay.C2S), "9CE29421501540D0FF4075648CFF55B56B1734655636D0D3CE6DBB7AB9DA5D95");
  EXPECT_EQ(BytesToHex(relay.S2C), "BFF83FF3C8EB9B029FFA59F2BFF4E519BE8E00A159B997FDDEBF947C2C362943");

  const char* lowToHigh = "7CE11D9F040637723A2E9823A06216A367519CD8A2FC83ABF393276CD0CD353F";
  const char* highToLow = "C90A47F0EAF343B348556FF084F2D25FABD98905154B71FAE0154BE004E3AD60";
  // KRelayEcdh sorts above KClientEcdh.
  const TPeerKeys high = PeerSessionKeys(KSecret, KRelayEcdh, KClientEcdh);
  EXPECT_EQ(BytesToHex(high.SendKey), highToLow);
  EXPECT_EQ(BytesToHex(high.RecvKey), lowToHigh);
  // Which end sends with label 4 depends on which end holds the higher public key, not on which
  // end is the client. The two calls below only swap the key order and get mirrored keys and
  // labels.
  EXPECT_EQ(high.SendLabel, 4u);
  EXPECT_EQ(high.RecvLabel, 3u);
  const TPeerKeys low = PeerSessionKeys(KSecret, KClientEcdh, KRelayEcdh);
  EXPECT_EQ(BytesToHex(low.SendKey), lowToHigh);
  EXPECT_EQ(BytesToHex(low.RecvKey), highToLow);
  EXPECT_EQ(low.SendLabel, 3u);
  EXPECT_EQ(low.RecvLabel, 4u);

  // Together with the order test further down, this pins one number that both argument orders must
  // produce.
  EXPECT_EQ(PeerCheckNumber(KRelayEcdh, KClientEcdh), "821 144");
}

TEST(CheckNumber, ScryptMatchesThePublishedVectors) {
  // The cost is given as {N, r, p}. These two cases use N = 16 and N = 1024 with a 64-byte output.
  EXPECT_EQ(BytesToHex(Scrypt({}, {}, {16, 1, 1}, 64)),
            "77D6576238657B203B19CA42C18A0497F16B4844E3074AE8DFDFFA3FEDE21442"
            "FCD0069DED0948F8326A753A0FC81F17E8D3E0FB2E0D3628CF35E20C38D18906");
  EXPECT_EQ(BytesToHex(Scrypt(Utf8Bytes("password"), Utf8Bytes("NaCl"), {1024, 8, 16}, 64)),
            "FDBABE1C9D3472007856E7190D01E9FE7C6AD7CBC8237830E77376634B373162"
            "2EAF30D92E22A3886FF109279D9830DAC727AFB94A83EE6D8360CBDFA2CC0640");
  EXPECT_THROW(Scrypt({}, {}, {15, 1, 1}, 32), EKelvoCrypto);  // N must be a power of two
}

// Both ends compute the number from the same two keys in opposite order; any change to either
// key must change it. Each number costs a memory-hard computation: its time is printed.
TEST(CheckNumber, BothEndsAgreeAndEveryKeyCounts) {
  TEcdhKey a, b;
  // Wall time and this thread's CPU time (the machine may be busy with other work).
  auto cpuMs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  auto started = std::chrono::steady_clock::now();
  double cpuStarted = cpuMs();
  const std::string atA = PeerCheckNumber(a.PublicKey(), b.PublicKey());
  double cpu = cpuMs() - cpuStarted;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The memory figure is 128 * N * r bytes, shifted right by 20 to get MiB. For example, N = 16384
  // and r = 8 would print 16.
  std::printf("one check number took %lld ms (%.0f ms of CPU; scrypt N=%llu r=%u p=%u, %llu MiB)\n",
              static_cast<long long>(ms.count()), cpu, static_cast<unsigned long long>(KCheckNumberCost.N),
              KCheckNumberCost.R, KCheckNumberCost.P,
              static_cast<unsigned long long>(128 * KCheckNumberCost.N * KCheckNumberCost.R >> 20));
  ::testing::Test::RecordProperty("check_number_ms", static_cast<int>(ms.count()));
  EXPECT_THAT(atA, MatchesRegex("[0-9]{3} [0-9]{3}"));
  // Swapping the arguments must not change the number, so it depends on the pair of keys and not
  // on which end computes it.
  EXPECT_EQ(PeerCheckNumber(b.PublicKey(), a.PublicKey()), atA);

  // One flipped bit in either key (these fixed pairs are pinned, so no chance match can hide it).
  TBytes other = KClientEcdh;
  other[63] ^= 0x01;
  EXPECT_EQ(PeerCheckNumber(other, KRelayEcdh), "486 063");
  TBytes otherRelay = KRelayEcdh;
  otherRelay[0] ^= 0x80;
  EXPECT_EQ(PeerCheckNumber(KClientEcdh, otherRelay), "376 627");

  // A number below 1000 keeps its leading zeros (found with a cheap cost).
  TBytes low(64);
  // low is all zero except its last two bytes, which hold 90 big-endian. With the cheap cost {16,
  // 1, 1} this pair gives 000 000, which shows that the output is zero-padded to six digits.
  PutU16BE(low.data() + 62, 90);
  EXPECT_EQ(PeerCheckNumber(TBytes(64, 1), low, {16, 1, 1}), "000 000");
  EXPECT_EQ(PeerCheckNumber(low, TBytes(64, 1), {16, 1, 1}), "000 000");
}

TEST(KeySchedule, PeerEndsGetCrossedKeysAndDifferentDirections) {
  TEcdhKey a, b;
  // Each end passes its own secret computation and its own public key first, as a real peer would.
  const TPeerKeys ka = PeerSessionKeys(a.SharedSecret(b.PublicKey()), a.PublicKey(), b.PublicKey());
  const TPeerKeys kb = PeerSessionKeys(b.SharedSecret(a.PublicKey()), b.PublicKey(), a.PublicKey());
  EXPECT_EQ(ka.SendKey, kb.RecvKey);
  EXPECT_EQ(ka.RecvKey, kb.SendKey);
  EXPECT_NE(ka.SendKey, ka.RecvKey);
  EXPECT_EQ(ka.SendLabel, kb.RecvLabel);
  EXPECT_EQ(ka.RecvLabel, kb.SendLabel);
  // Exactly one end sends with label 3 and the other with 4, whichever generated key happens to
  // sort higher.
  EXPECT_EQ(std::set<std::uint32_t>({ka.SendLabel, kb.SendLabel}), (std::set<std::uint32_t>{3, 4}));
  EXPECT_THAT(PeerCheckNumber(a.PublicKey(), b.PublicKey()), MatchesRegex("[0-9]{3} [0-9]{3}"));
}

TEST(Hashes, PublishedVectors) {
  EXPECT_EQ(BytesToHex(Sha256(Utf8Bytes("abc"))),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(BytesToHex(Sha256({})), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(BytesToHex(HmacSha256(TBytes(20, 0x0B), Utf8Bytes("Hi There"))),
            "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7");
  // An empty HMAC key must equal 32 zero bytes, because HMAC pads short keys with zeros to the
  // block size.
  EXPECT_EQ(HmacSha256({}, Utf8Bytes("data")), HmacSha256(TBytes(32), Utf8Bytes("data")));
}

TEST(Hkdf, PublishedVectorsAndBlockCutting) {
  const struct {
    TBytes Salt, Ikm, Info;
    std::size_t Length;
    const char* Okm;
  } cases[] = {
      {Range(0x00, 0x0D), TBytes(22, 0x0B), Range(0xF0, 0xFA), 42,
       "3CB25F25FAACD57A90434F64D0362F2A2D2D0A90CF1A5A4C5DB02D56ECC4C5BF34007208D5B887185865"},
      {Range(0x60, 0xB0), Range(0x00, 0x50), Range(0xB0, 0x100), 82,
       "B11E398DC80327A1C8E7F78C596A49344F012EDA2D4EFAD8A050CC4C19AFA97C59045A99CAC7827271CB41C65E590E09"
       "DA3275600C2F09B8367793A9ACA3DB71CC30C58179EC3E87C14C01D5C1F3434F1D87"},
      {{}, TBytes(22, 0x0B), {}, 42,
       "8DA4E775A563C18F715F802A063C5A31B8A11F5C5EE1879EC3454E5F3C738D2D9D201395FAA4B61A96C8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BytesToHex(HkdfSha256(c.Salt, c.Ikm, c.Info, c.Length)), c.Okm) << c.Length;
  // 48 bytes: the whole first block and 16 bytes of the second.
  const TBytes k32 = HkdfSha256(TBytes{1}, TBytes{2}, TBytes{3}, 32);
  const TBytes k48 = HkdfSha256(TBytes{1}, TBytes{2}, TBytes{3}, 48);
  const TBytes k64 = HkdfSha256(TBytes{1}, TBytes{2}, TBytes{3}, 64);
  ASSERT_EQ(k48.size(), 48u);
  // Longer outputs extend shorter ones, so a 48-byte request must be the 32-byte result plus the
  // start of the second block.
  EXPECT_TRUE(SameBytes(TByteView(k48).first(32), k32));
  EXPECT_TRUE(SameBytes(k48, TByteView(k64).first(48)));
  EXPECT_TRUE(HkdfSha256(TBytes{1}, TBytes{2}, TBytes{3}, 0).empty());
  // 255 blocks of 32 bytes is the largest output HKDF-SHA-256 allows, and one byte more must
  // throw.
  EXPECT_EQ(HkdfSha256({}, TBytes{2}, {}, 255 * 32).size(), 255u * 32);
  EXPECT_THROW(HkdfSha256({}, TBytes{2}, {}, 255 * 32 + 1), EKelvoCrypto);
}

TEST(Pbkdf2, PublishedVectors) {
  const struct {
    const char* Password;
    const char* Salt;
    std::uint32_t Iterations;
    std::size_t Length;
    const char* Key;
  } cases[] = {
      {"password", "salt", 1, 32, "1205F69EE4AEBD3490F61B430E276E20E17FA686271A966BE27850126D55BA99"},
      {"password", "salt", 2, 32, "AE458BE07EF10BE9219F5FF625693BEB0DBF33B74A87587E4D4BC0884D64396D"},
      {"password", "salt", 4096, 32, "C5EC3B6FB21F328E6545B78308D85C431FC0B797C1D5DAE43D09486688B65617"},
      {"passwd", "salt", 1, 64,
       "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC49CA9CCCF179B645991664B39D77EF31"
       "7C71B845B1E30BD509112041D3A19783"},
      {"Password", "NaCl", 80000, 64,
       "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56A1D425A1225833549ADB841B51C9B317"
       "6A272BDEBBA1D078478F62B397F33C8D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BytesToHex(Pbkdf2Sha256(c.Password, Utf8Bytes(c.Salt), c.Iterations, c.Length)), c.Key)
        << c.Password << " " << c.Iterations;
  // The password is taken as its UTF-8 bytes: 48 bytes (address book) from a non-ASCII text.
  EXPECT_EQ(Pbkdf2Sha256("gr\xC3\xBC\xC3\x9F", TBytes{1}, 1, 48).size(), 48u);
}

TEST(RandomAndFingerprint, Forms) {
  EXPECT_TRUE(RandomBytes(0).empty());
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  // The two draws are independent, so equal 16-byte results would mean the generator is not
  // producing new bytes.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  // Zero digits gives an empty string, and 1000 digits shows that long requests are not capped.
  EXPECT_EQ(RandomDigits(0), "");
  for (int i = 0; i < 20; ++i) EXPECT_THAT(RandomDigits(9), MatchesRegex("[0-9]{9}"));
  EXPECT_EQ(RandomDigits(1000).size(), 1000u);

  // An empty key prints "(none)" instead of the hash of no bytes.
  EXPECT_EQ(KeyFingerprint({}), "(none)");
  // First 8 bytes of SHA-256("abc").
  EXPECT_EQ(KeyFingerprint(Utf8Bytes("abc")), "BA78 16BF 8F01 CFEA");
  // A real public key gives four groups of four upper-case hex digits, matching the 8-byte form
  // shown for "abc" above.
  EXPECT_THAT(KeyFingerprint(TEcdsaKey::CreateNew()->PublicKey()),
              MatchesRegex("[0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}"));
}
