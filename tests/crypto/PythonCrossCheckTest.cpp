// Our byte formats against an implementation we did not write: Python's cryptography package,
// run as a child process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "crypto/SecureChannel.h"

using namespace kelvo;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// Debian's interpreter, which has the package (another python3 on PATH may not).
constexpr const char* KPython = "/usr/bin/python3";

// Views the characters of s as bytes without copying, so the view is valid only while s's storage
// lives.
TByteView Text(std::string_view s) {
  return TByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class TInput {
 public:
  // Each value becomes one line made of the name, a space and the hex of the bytes, the form the
  // script reads from in.txt.
  void Add(const std::string& AName, TByteView AValue) {
    FText << AName << ' ' << BytesToHex(AValue) << '\n';
  }
  std::string Text() const { return FText.str(); }

 private:
  std::ostringstream FText;
};

// Starts AArgs[0] as a program path with the current environment and waits for it. It returns the
// exit code, or -1 when the spawn or the wait fails or the child did not exit normally, for
// example when killed by a signal.
int RunProcess(const std::vector<std::string>& AArgs) {
  std::vector<char*> argv;
  for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the script and returns its output lines as name -> values in order.
std::multimap<std::string, std::string> RunCrossCheck(const TInput& AInput) {
  const char* src = std::getenv("KELVO_SOURCE_DIR");
  // KELVO_SOURCE_DIR, when set, overrides KELVO_SOURCE_FALLBACK, so the script can be found from
  // any working directory.
  const fs::path script = fs::path(src ? src : KELVO_SOURCE_FALLBACK) / "tests/crypto/crosscheck.py";
  // The process id plus four random bytes keep the directory apart from other runs, including
  // parallel ones.
  const fs::path dir = fs::temp_directory_path() /
                       ("kelvo-crosscheck-" + std::to_string(getpid()) + "-" + BytesToHex(RandomBytes(4)));
  fs::create_directories(dir);
  std::ofstream(dir / "in.txt") << AInput.Text();
  const int rc = RunProcess({KPython, script.string(), (dir / "in.txt").string(), (dir / "out.txt").string()});
  std::multimap<std::string, std::string> result;
  std::ifstream out(dir / "out.txt");
  std::string name, value;
  while (out >> name >> value) result.emplace(name, value);
  // The directory is removed before the exit code is checked, so a failing script still leaves
  // nothing behind.
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << "the cross-check script failed (is python3-cryptography installed?)";
  return result;
}

std::vector<std::string> All(const std::multimap<std::string, std::string>& AOut, const std::string& AName) {
  std::vector<std::string> v;
  auto [b, e] = AOut.equal_range(AName);
  for (auto it = b; it != e; ++it) v.push_back(it->second);
  return v;
}

// With zero or several entries for the name, One returns a marker that names it, so the comparison
// that uses it fails with a readable value.
std::string One(const std::multimap<std::string, std::string>& AOut, const std::string& AName) {
  const auto v = All(AOut, AName);
  return v.size() == 1 ? v[0] : "(missing " + AName + ")";
}

// Most significant byte first; for example, 2 becomes 00 00 00 02.
TBytes BigEndian32(std::uint32_t v) {
  return TBytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

TEST(PythonCrossCheck, SignaturesKeysPacketsAndSchedulesAgree) {
  if (access(KPython, X_OK) != 0) FAIL() << KPython << " is missing (dev.sh installs python3)";
  TInput in;

  // Signatures, including ones whose r or s starts with a zero byte (kept as 32 bytes).
  const auto signer = TEcdsaKey::CreateNew();
  in.Add("ecdsa_pub", signer->PublicKey());
  std::vector<TBytes> messages = {{}, Utf8Bytes("HELLO 0 1"), RandomBytes(1000)};
  std::vector<TBytes> signatures;
  for (const auto& m : messages) signatures.push_back(signer->Sign(m));
  bool zeroR = false, zeroS = false;
  // Each signature has about a 1 in 256 chance per half of starting with a zero byte. Only
  // signatures that add a case not yet seen are kept, and the loop ends once both kinds are found
  // or after 4000 tries.
  for (int i = 0; i < 4000 && !(zeroR && zeroS); ++i) {
    const TBytes m = RandomBytes(8);
    const TBytes s = signer->Sign(m);
    if ((s[0] == 0 && !zeroR) || (s[32] == 0 && !zeroS)) {
      zeroR |= s[0] == 0;
      zeroS |= s[32] == 0;
      messages.push_back(m);
      signatures.push_back(s);
    }
  }
  // One that must fail there too.
  messages.push_back(Utf8Bytes("tampered"));
  // The last pair reuses the signature of "HELLO 0 1" with another message, so the script must
  // report it bad, as the verdict list expects.
  signatures.push_back(signatures[1]);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    in.Add("ecdsa_msg", messages[i]);
    in.Add("ecdsa_sig", signatures[i]);
  }

  // A key file whose private scalar starts with a zero byte.
  TBytes blob;
  for (int i = 0; i < 5000; ++i) {
    blob = TEcdsaKey::CreateNew()->PrivateBlob();
    // Offset 72 is the first scalar byte after the 8-byte header and the 64-byte point, and about
    // one key in 256 has a zero there.
    if (blob[72] == 0) break;
  }
  ASSERT_EQ(blob[72], 0) << "no scalar with a leading zero byte found";
  in.Add("ecdsa_blob", blob);

  const std::vector<TBytes> pyMessages = {Utf8Bytes("update"), {}};
  for (const auto& m : pyMessages) in.Add("py_msg", m);

  TEcdhKey ecdh;
  in.Add("ecdh_pub", ecdh.PublicKey());

  // Relay channel: the relay seals with s2c and label 2, the client with c2s and label 1.
  const TBytes secret = RandomBytes(32), clientRandom = RandomBytes(16);
  const TRelayKeys keys = RelaySessionKeys(secret, clientRandom);
  // The relay end seals with S2C and KLabelRelayToClient and opens with C2S and
  // KLabelClientToRelay. The script gets the matching key and label for each direction, so it can
  // open these packets and build the reply opened below.
  TSecureChannel relay(KRelayPacketType, keys.S2C, keys.C2S, KLabelRelayToClient, KLabelClientToRelay);
  in.Add("seal_key", keys.S2C);
  // Labels are sent as 4 big-endian bytes.
  in.Add("seal_label", BigEndian32(KLabelRelayToClient));
  std::vector<TBytes> plains;
  for (std::size_t n : {1u, 64u, 1200u, 4096u}) {
    plains.push_back(RandomBytes(n));
    in.Add("packet", relay.Seal(plains.back()));
  }
  const TBytes backPlain = Utf8Bytes("HELLO 0 1.0");
  in.Add("back_key", keys.C2S);
  in.Add("back_label", BigEndian32(KLabelClientToRelay));
  in.Add("back_type", TBytes{KRelayPacketType});
  in.Add("back_plain", backPlain);

  const TBytes myPub = TEcdhKey().PublicKey(), peerPub = TEcdhKey().PublicKey();
  in.Add("secret", secret);
  in.Add("client_random", clientRandom);
  in.Add("my_pub", myPub);
  in.Add("peer_pub", peerPub);
  in.Add("label_c2s", Text(KClientToRelayLabel));
  in.Add("label_s2c", Text(KRelayToClientLabel));
  in.Add("label_low_high", Text(KLowToHighLabel));
  in.Add("label_high_low", Text(KHighToLowLabel));
  in.Add("label_check", Text(KCheckNumberLabel));

  const auto out = RunCrossCheck(in);

  // The verdicts list follows the order in which the messages were added, so only the final
  // tampered pair expects "bad".
  std::vector<std::string> verdicts(messages.size(), "ok");
  verdicts.back() = "bad";
  EXPECT_EQ(All(out, "verify"), verdicts);
  EXPECT_EQ(One(out, "blob"), "ok");

  const auto pySigner = TEcdsaKey::CreateFromPublic(HexToBytes(One(out, "py_pub")));
  const auto pySigs = All(out, "py_sig");
  ASSERT_EQ(pySigs.size(), pyMessages.size());
  for (std::size_t i = 0; i < pySigs.size(); ++i) {
    EXPECT_TRUE(pySigner->Verify(pyMessages[i], HexToBytes(pySigs[i]))) << i;
    EXPECT_FALSE(pySigner->Verify(Utf8Bytes("other"), HexToBytes(pySigs[i]))) << i;
  }

  EXPECT_EQ(ecdh.SharedSecret(HexToBytes(One(out, "py_ecdh_pub"))), HexToBytes(One(out, "py_ecdh_secret")));

  const auto opened = All(out, "opened");
  ASSERT_EQ(opened.size(), plains.size());
  for (std::size_t i = 0; i < plains.size(); ++i) EXPECT_EQ(HexToBytes(opened[i]), plains[i]) << i;

  TBytes plain;
  ASSERT_TRUE(relay.Open(HexToBytes(One(out, "py_packet")), plain));
  EXPECT_EQ(plain, backPlain);

  EXPECT_EQ(keys.C2S, HexToBytes(One(out, "c2s")));
  EXPECT_EQ(keys.S2C, HexToBytes(One(out, "s2c")));
  const TPeerKeys peer = PeerSessionKeys(secret, myPub, peerPub);
  EXPECT_EQ(peer.SendKey, HexToBytes(One(out, "peer_send")));
  EXPECT_EQ(peer.RecvKey, HexToBytes(One(out, "peer_recv")));
  const std::string check = One(out, "check");
  // The script gives the check number as six digits without the space, so it is split after three
  // to compare with the local form.
  EXPECT_EQ(PeerCheckNumber(myPub, peerPub), check.substr(0, 3) + " " + check.substr(3));
}
