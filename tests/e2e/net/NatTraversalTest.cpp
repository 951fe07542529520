// Real NAT traversal: the relay program on a "public" network namespace, routers doing
// iptables MASQUERADE, and kelvo-cli clients behind them.
#include <unistd.h>

#include <gtest/gtest.h>

#include "LineProcess.h"
#include "base/ChildProcess.h"

namespace kelvo::test {
namespace {

std::string LabScript() {
  const char* src = std::getenv("KELVO_SOURCE_DIR");
  // Falls back to the current directory when KELVO_SOURCE_DIR is unset.
  return std::string(src ? src : ".") + "/tests/e2e/net/netlab.sh";
}

// Declared ahead because the TNatLab constructor uses it; it is defined below.
TProcessOptions WithTimeout(std::uint64_t AMs);

// One laboratory per test, under a name unique to this process; removed even on failure.
class TNatLab {
 public:
  TNatLab() {
    static int next = 0;
    // The prefix joins the process id and a per-process count, for example kn1234x0 and then
    // kn1234x1. That keeps namespaces of concurrent test processes and of successive tests apart.
    FPrefix = "kn" + std::to_string(getpid()) + "x" + std::to_string(next++);
    // The sweep result is not checked; only the up step decides Up().
    RunProcess({LabScript(), "sweep"}, WithTimeout(30000));
    TProcessResult r = RunProcess({LabScript(), "up", FPrefix}, WithTimeout(60000));
    FUp = r.Succeeded();
    // Holds both the runner's error and the script's stderr, for the SetUp assertion message.
    FError = r.Error + r.Stderr;
  }
  // Runs the down step whether or not up succeeded.
  ~TNatLab() { RunProcess({LabScript(), "down", FPrefix}, WithTimeout(60000)); }
  bool Up() const { return FUp; }
  const std::string& Error() const { return FError; }
  bool Do(const std::vector<std::string>& AArgs, std::string* AOutput = nullptr) {
    // The lab prefix always goes second, right after the subcommand: Do({"block-udp-to", "ra",
    // "47800"}) runs netlab.sh block-udp-to <prefix> ra 47800. AArgs must hold at least the
    // subcommand.
    std::vector<std::string> argv{LabScript(), AArgs[0], FPrefix};
    argv.insert(argv.end(), AArgs.begin() + 1, AArgs.end());
    TProcessResult r = RunProcess(argv, WithTimeout(30000));
    if (AOutput) *AOutput = r.Stdout;
    return r.Succeeded();
  }
  std::vector<std::string> In(const std::string& ANs) {
    // Returns a command prefix that runs the rest of an argv inside namespace <prefix>-<ANs>.
    return {"ip", "netns", "exec", FPrefix + "-" + ANs};
  }

 private:
  std::string FPrefix;
  bool FUp = false;
  std::string FError;
};

TProcessOptions WithTimeout(std::uint64_t AMs) {
  TProcessOptions o;
  o.TimeoutMs = AMs;
  return o;
}

std::string CheckOf(const std::string& AConnected) {
  auto at = AConnected.find(" CHECK ");
  // Takes the 7 characters after " CHECK ", a marker that is itself 7 long, hence at + 7. A
  // missing marker gives an empty string, and a line that ends early gives fewer than 7
  // characters, which Connect checks.
  return at == std::string::npos ? "" : AConnected.substr(at + 7, 7);
}

struct TOutcome {
  std::string Asker;   // CONNECTED line of the asking client
  std::string Asked;   // CONNECTED line of the client asked for
  std::string AskerLog;
  std::string AskedLog;
};

class NatTraversal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!TRelayRun::Available()) GTEST_SKIP() << "KelvoRelay is not built";
    Lab = std::make_unique<TNatLab>();
    ASSERT_TRUE(Lab->Up()) << Lab->Error();
  }
  void TearDown() override {
    // The relay is stopped before the lab is torn down, because it runs inside the lab's pub
    // namespace.
    Relay.reset();
    Lab.reset();
  }

  // Starts the relay, a client in AAsked, then a client in AAsker that connects to it and sends
  // some session data.
  TOutcome Connect(const std::string& AAsker, const std::string& AAsked) {
    Relay = std::make_unique<TRelayRun>(47800, "8443", Lab->In("pub"));
    auto cli = [&](const std::string& ANs, std::vector<std::string> AArgs) {
      std::vector<std::string> argv = Lab->In(ANs);
      argv.push_back(BinDir() + "/kelvo-cli");
      argv.push_back("--relay");
      argv.push_back("100.64.0.1");
      argv.push_back("--tcp-ports");
      argv.push_back("8443");
      argv.insert(argv.end(), AArgs.begin(), AArgs.end());
      return std::make_unique<TLineProcess>(argv);
    };
    auto asked = cli(AAsked, {});
    // The asked client must print its ID line first; without it there is nothing to connect to,
    // and an empty outcome is returned.
    auto id = asked->WaitLine("ID ", 30);
    if (!id) {
      ADD_FAILURE() << "no ID:\n" << asked->Output();
      return {};
    }
    // substr(3) drops the "ID " prefix.
    auto asker = cli(AAsker, {"--connect", id->substr(3), "--send-bytes", "500000", "--probes", "10"});
    int rc = asker->Wait(60);
    EXPECT_EQ(rc, 0) << asker->Output() << "--- the client asked for:\n" << asked->Output();
    TOutcome o;
    // The asker has exited, so its output is complete and needs no wait. The asked client is still
    // running and gets a few more seconds to print its line.
    o.Asker = asker->WaitLine("CONNECTED ", 0).value_or("");
    o.Asked = asked->WaitLine("CONNECTED ", 5).value_or("");
    o.AskerLog = asker->Output();
    o.AskedLog = asked->Output();
    EXPECT_TRUE(asker->WaitLine("THROUGHPUT ", 0)) << o.AskerLog;
    // Both ends must print the same 7-character check value, which ties the two CONNECTED lines to
    // one session.
    EXPECT_EQ(CheckOf(o.Asker), CheckOf(o.Asked));
    EXPECT_EQ(CheckOf(o.Asker).size(), 7u);
    return o;
  }

  std::unique_ptr<TNatLab> Lab;
  std::unique_ptr<TRelayRun> Relay;
};

bool Has(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

TEST_F(NatTraversal, MappingKeepingNatsGiveADirectLinkToThePublicAddress) {
  TOutcome o = Connect("a", "b");
  // Each side must reach the other through its router-side 100.64.0.x address, not its LAN one.
  EXPECT_TRUE(o.Asker.starts_with("CONNECTED direct 100.64.0.3:")) << o.AskerLog;
  EXPECT_TRUE(o.Asked.starts_with("CONNECTED direct 100.64.0.2:")) << o.AskedLog;
  EXPECT_TRUE(Has(o.AskerLog, "LOG Direct encrypted link to 100.64.0.3:"));
}

TEST_F(NatTraversal, SymmetricNatGoesThroughTheServer) {
  // Making router ra symmetric leaves no direct path, so both ends must go through the relay.
  ASSERT_TRUE(Lab->Do({"symmetric", "ra"}));
  TOutcome o = Connect("a", "b");
  EXPECT_TRUE(o.Asker.starts_with("CONNECTED relay - CHECK ")) << o.AskerLog;
  EXPECT_TRUE(o.Asked.starts_with("CONNECTED relay - CHECK ")) << o.AskedLog;
  EXPECT_TRUE(Has(o.AskerLog, "through the server (no direct path"));
}

TEST_F(NatTraversal, BlockedRelayPortRegistersOverTcpAndRelaysTheSession) {
  ASSERT_TRUE(Lab->Do({"block-udp-to", "ra", "47800"}));
  TOutcome o = Connect("a", "b");
  EXPECT_TRUE(o.Asker.starts_with("CONNECTED relay - CHECK ")) << o.AskerLog;
  // UDP to the relay port is blocked at ra, so the asker must fall back to TCP, and its CONNECTED
  // line names that port.
  EXPECT_TRUE(o.Asker.ends_with(" VIA TCP 8443")) << o.Asker;
  EXPECT_TRUE(o.Asked.starts_with("CONNECTED relay - CHECK ")) << o.AskedLog;
  EXPECT_TRUE(Has(o.AskerLog, "LOG No answer from the server on UDP 47800; trying TCP 8443 instead"));
}

TEST_F(NatTraversal, SameRouterUsesTheLanAddress) {
  TOutcome o = Connect("b2", "b");
  // Two clients behind the same router must find each other on their 10.2.0.x LAN addresses.
  EXPECT_TRUE(o.Asker.starts_with("CONNECTED direct 10.2.0.2:")) << o.AskerLog;
  EXPECT_TRUE(o.Asked.starts_with("CONNECTED direct 10.2.0.3:")) << o.AskedLog;
}

TEST_F(NatTraversal, DelayAndLossStillPunchThrough) {
  std::string how;
  ASSERT_TRUE(Lab->Do({"lossy", "ra"}, &how));
  // When the script's output does not start with netem, the test still runs, with loss but no
  // delay.
  if (how.rfind("netem", 0) != 0)
    std::printf("tc netem is missing from this kernel: 5%% loss each way without the delay\n");
  TOutcome o = Connect("a", "b");
  EXPECT_TRUE(o.Asker.starts_with("CONNECTED direct 100.64.0.3:")) << o.AskerLog;
}

}  // namespace
}  // namespace kelvo::test
