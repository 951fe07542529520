// Two kelvo-cli processes and the relay program on loopback: registration, the relay test,
// a direct link with session data, and the TCP fallback with the session through the relay.
#include <gtest/gtest.h>

#include "LineProcess.h"

namespace kelvo::test {
namespace {

// Returns the zero-based AIndex-th space-separated word by skipping AIndex spaces, or an empty
// string when the line has too few; "ID 123456789" with index 1 gives "123456789".
std::string Word(const std::string& ALine, std::size_t AIndex) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < AIndex; ++i) {
    start = ALine.find(' ', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  // When no space follows, find yields npos and substr takes the rest of the line.
  return ALine.substr(start, ALine.find(' ', start) - start);
}

std::string CheckOf(const std::string& AConnected) {
  auto at = AConnected.find(" CHECK ");
  // The seven characters after " CHECK ", or an empty string when the marker is absent.
  return at == std::string::npos ? "" : AConnected.substr(at + 7, 7);
}

class KelvoCliRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing or non-executable relay binary skips the tests instead of failing them.
    if (!TRelayRun::Available()) GTEST_SKIP() << "KelvoRelay is not built";
  }
  static std::vector<std::string> Cli(std::vector<std::string> AArgs) {
    // argv[0] becomes the kelvo-cli path under BinDir.
    AArgs.insert(AArgs.begin(), BinDir() + "/kelvo-cli");
    return AArgs;
  }
};

TEST_F(KelvoCliRelay, TwoClientsConnectDirectlyOnLoopback) {
  std::uint16_t port = FreePort(SOCK_DGRAM);
  // "0" is the text PortListText writes for an empty port list.
  TRelayRun relay(port, "0");
  std::string at = "127.0.0.1:" + std::to_string(port);
  TLineProcess a(Cli({"--relay", at}));
  auto idLine = a.WaitLine("ID ", 15);
  ASSERT_TRUE(idLine) << a.Output();
  std::string id = Word(*idLine, 1);
  ASSERT_EQ(id.size(), 9u);
  // The second word of SOCKET is A's local port, which the expected direct address below is built
  // from.
  auto socketLine = a.WaitLine("SOCKET ", 1);
  ASSERT_TRUE(socketLine);

  TLineProcess b(Cli({"--relay", at, "--connect", id, "--send-bytes", "3000000", "--test"}));
  // b is given --connect and --test, so it exits on its own; the lines read afterwards use a zero
  // wait, so each must already be in its captured output.
  ASSERT_EQ(b.Wait(30), 0) << b.Output();
  auto test = b.WaitLine("TEST OK ", 0);
  ASSERT_TRUE(test) << b.Output();
  EXPECT_NE(test->find("server 1.4, 2 online, up "), std::string::npos);
  auto connected = b.WaitLine("CONNECTED ", 0);
  ASSERT_TRUE(connected) << b.Output();
  // The check number is copied from the line itself, so this compares everything but its value;
  // the relay's UDP port must appear after VIA UDP.
  EXPECT_EQ(*connected, "CONNECTED direct 127.0.0.1:" + Word(*socketLine, 1) + " CHECK " +
                            CheckOf(*connected) + " VIA UDP " + std::to_string(port));
  EXPECT_TRUE(b.WaitLine("CONNECT_MS ", 0));
  EXPECT_TRUE(b.WaitLine("RTT ", 0));
  auto throughput = b.WaitLine("THROUGHPUT ", 0);
  ASSERT_TRUE(throughput);
  // The fourth word of THROUGHPUT must equal the requested byte count.
  EXPECT_EQ(Word(*throughput, 3), "3000000");
  EXPECT_TRUE(b.WaitLine("DISCONNECTED Disconnected", 0));
  EXPECT_TRUE(b.WaitLine("PINNED ", 0));

  auto aConnected = a.WaitLine("CONNECTED ", 5);
  ASSERT_TRUE(aConnected) << a.Output();
  EXPECT_TRUE(aConnected->starts_with("CONNECTED direct 127.0.0.1:"));
  // A reports its own connection, and both ends must show the same check number.
  EXPECT_EQ(CheckOf(*aConnected), CheckOf(*connected));
  EXPECT_TRUE(a.WaitLine("DISCONNECTED Partner disconnected", 5)) << a.Output();
}

TEST_F(KelvoCliRelay, UnansweredUdpFallsBackToTcpAndRelaysTheSession) {
  std::uint16_t udp = FreePort(SOCK_DGRAM);
  std::uint16_t tcp = FreePort(SOCK_STREAM);
  TRelayRun relay(udp, std::to_string(tcp));
  // The clients look for the relay on a UDP port where nothing answers.
  std::string at = "127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM));
  std::string ports = std::to_string(tcp);
  TLineProcess a(Cli({"--relay", at, "--tcp-ports", ports}));
  auto idLine = a.WaitLine("ID ", 20);
  ASSERT_TRUE(idLine) << a.Output();
  EXPECT_TRUE(a.WaitLine("LOG No answer from the server on UDP ", 0));
  TLineProcess b(Cli({"--relay", at, "--tcp-ports", ports, "--connect", Word(*idLine, 1),
                      "--send-bytes", "300000", "--probes", "5"}));
  ASSERT_EQ(b.Wait(40), 0) << b.Output();
  auto connected = b.WaitLine("CONNECTED ", 0);
  ASSERT_TRUE(connected);
  // A relayed link shows "-" in place of a peer address, and the transport names the TCP port.
  EXPECT_EQ(*connected, "CONNECTED relay - CHECK " + CheckOf(*connected) + " VIA TCP " + ports);
  auto throughput = b.WaitLine("THROUGHPUT ", 0);
  ASSERT_TRUE(throughput);
  EXPECT_NE(Word(*throughput, 5), "0") << *throughput;
  auto aConnected = a.WaitLine("CONNECTED ", 5);
  ASSERT_TRUE(aConnected);
  EXPECT_EQ(CheckOf(*aConnected), CheckOf(*connected));
}

TEST_F(KelvoCliRelay, UnknownIdAndBadArgumentsFail) {
  std::uint16_t port = FreePort(SOCK_DGRAM);
  TRelayRun relay(port, "0");
  TLineProcess b(Cli({"--relay", "127.0.0.1:" + std::to_string(port), "--connect", "123456789"}));
  // An unknown ID exits with 1; a --relay without a value, or a port above 65535, exits with 2.
  EXPECT_EQ(b.Wait(20), 1) << b.Output();
  EXPECT_TRUE(b.WaitLine("FAILED That ID is not online.", 0)) << b.Output();
  TLineProcess bad(Cli({"--relay"}));
  EXPECT_EQ(bad.Wait(5), 2);
  TLineProcess bad2(Cli({"--relay", "127.0.0.1:99999"}));
  EXPECT_EQ(bad2.Wait(5), 2);
}

}  // namespace
}  // namespace kelvo::test
