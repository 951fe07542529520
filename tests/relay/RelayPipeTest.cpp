// The control socket's envelope, the whole-line reply limit and the STATUS report, and the
// relay host's socket with a request handler of another unit plugged in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/SanitizeText.h"
#include "relay/RelayHost.h"
#include "relay/RelayPipe.h"
#include "relay/RelayPipeClient.h"
#include "relay/RelayPipeStatus.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

// Splits at each CR LF; the text after the last separator is always kept, so "" gives one empty
// line.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> Out;
  std::size_t Start = 0;
  for (std::size_t End; (End = AText.find("\r\n", Start)) != std::string::npos; Start = End + 2)
    Out.push_back(AText.substr(Start, End - Start));
  Out.push_back(AText.substr(Start));
  return Out;
}

// Each line is valid UTF-8 without control characters other than the field tabs.
bool CleanLines(const std::string& AText) {
  // A dummy "-" name goes in front, because SplitControlRequest upper-cases the first field; the
  // real fields then come back as they are. A line counts as clean when SanitizeText leaves every
  // field unchanged.
  for (const std::string& L : Lines(AText))
    for (const std::string& F : SplitControlRequest("-\t" + L))
      if (SanitizeText(F) != F) return false;
  return true;
}

// A line of AChars characters, "ä" (two bytes) after a numbered start.
std::string LongLine(int ANumber, int AChars) {
  std::string L = "line " + std::to_string(ANumber) + " ";
  for (int i = 0; i < AChars; ++i) L += "\xC3\xA4";
  return L;
}

// The empty request gives no fields at all, while a lone tab gives two empty fields. Only the
// first field is upper-cased ("a b" keeps its case), and a trailing tab adds a trailing empty
// field.
TEST(RelayPipeEnvelope, SplitsAtEveryTabAndUpperCasesTheName) {
  struct TCase {
    std::string Request;
    std::vector<std::string> Fields;
  } Cases[] = {
      {"", {}},
      {"status", {"STATUS"}},
      {"\t", {"", ""}},
      {"events\t42", {"EVENTS", "42"}},
      {"brandset\t\t-", {"BRANDSET", "", "-"}},
      {"x\ta b\t", {"X", "a b", ""}},
  };
  for (const TCase& C : Cases) EXPECT_EQ(SplitControlRequest(C.Request), C.Fields) << C.Request;
  const std::vector<std::string> F = {"MAILSET", "host"};
  EXPECT_EQ(ControlArg(F, 1), "host");
  // An index past the end gives "" instead of failing.
  EXPECT_EQ(ControlArg(F, 7), "");
  // The tab, CR and LF each become a space, so "\r\n" turns into two spaces.
  EXPECT_EQ(ControlError("bad\tthing\r\nhere"), "ERR\tbad thing  here");
  std::string Message;
  // Only a reply that starts with "ERR\t" counts as an error, and the text after it is the
  // message; "OK\tERR" is not an error.
  EXPECT_TRUE(IsControlError("ERR\tNo", &Message));
  EXPECT_EQ(Message, "No");
  EXPECT_FALSE(IsControlError("OK\tERR"));
}

TEST(RelayPipeEnvelope, LongRepliesKeepWholeLinesOfValidUtf8) {
  // Thousands of long lines through the builder: it stops before the limit.
  TControlReply Reply;
  int Added = 0;
  while (Reply.AddLine(LongLine(Added, 300))) ++Added;
  // Once refused, the same line stays refused; nothing changes between calls.
  EXPECT_FALSE(Reply.AddLine(LongLine(Added, 300)));
  std::string Text = Reply.Take();
  EXPECT_GT(Added, 1000);
  EXPECT_LE(Text.size(), KControlMaxReply);
  EXPECT_TRUE(CleanLines(Text));
  // The last line kept is the last one accepted, whole and unchanged.
  EXPECT_EQ(Lines(Text).back(), LongLine(Added - 1, 300));

  // Bytes that are not UTF-8 and line breaks inside a line are cleaned; tabs stay.
  TControlReply Mixed;
  Mixed.AddLine("a\tb\xFF\rc");
  // The invalid byte \xFF becomes "?", the CR becomes a space, and the tab is kept.
  EXPECT_EQ(Mixed.Take(), "a\tb? c");

  // A finished reply over the limit keeps the whole lines that fit.
  std::string Big;
  // 5000 lines of about 673 bytes each, joined by CR LF, so the text is far over the limit.
  for (int i = 0; i < 5000; ++i) Big += (i ? "\r\n" : "") + LongLine(i, 333);
  const std::string Cut = FinishControlReply(Big);
  EXPECT_LE(Cut.size(), KControlMaxReply);
  EXPECT_TRUE(CleanLines(Cut));
  const std::vector<std::string> Kept = Lines(Cut);
  // The kept lines are the first ones in order, and the last is complete: line k is still
  // LongLine(k, 333).
  EXPECT_EQ(Kept.back(), LongLine(static_cast<int>(Kept.size()) - 1, 333));
  // An empty reply is finished as "OK", and a short reply passes through unchanged.
  EXPECT_EQ(FinishControlReply(""), "OK");
  EXPECT_EQ(FinishControlReply("NEXT\t5"), "NEXT\t5");
}

// There are 20000 clients and half of them are in sessions. Under the size limit the report must
// still list all 10000 sessions and the warnings, while the client rows are cut.
TEST(RelayPipeStatus, ManyClientsLeaveRoomForSessionsAndWarnings) {
  TRelayStatus Status;
  const std::uint64_t Now = 10'000'000;
  for (int i = 0; i < 20000; ++i) {
    TStatusClient C;
    C.ID = std::to_string(100000000 + i);
    C.Endpoint = "203.0.113." + std::to_string(i % 250) + ":" + std::to_string(40000 + i % 20000);
    C.LocalIP = "192.168.1.20";
    C.LocalPort = 50000;
    C.Registered = true;
    // Every client was seen, went online and got its ID 5000 ms before Now. A session started
    // 65000 ms before Now shows as "00:01:05".
    C.FirstSeen = C.LastSeen = C.OnlineSince = C.IDIssued = Now - 5000;
    if (i % 2 == 0) {
      C.SessionRole = 'H';
      C.SessionPartner = std::to_string(100000000 + i + 1);
      C.SessionStart = Now - 65000;
      C.Relayed = true;
    }
    Status.Clients.push_back(C);
  }
  // Client 1 is pinned. Client 3 is unregistered, so its row shows "-" as ID and "handshake only"
  // as state.
  Status.Clients[1].Pinned = true;
  Status.Clients[3].Registered = false;
  Status.Stats.RateLimited = 3;
  TStatusInfo Info;
  Info.NowTick = Now;
  Info.UptimeMs = 5000;
  Info.UdpPort = 47800;
  Info.UdpListening = true;

  const std::string Report = BuildStatusReport(Status, Info, KControlMaxReply);
  EXPECT_LE(Report.size(), KControlMaxReply);
  EXPECT_TRUE(CleanLines(Report));
  const std::vector<std::string> L = Lines(Report);
  const auto Clients = std::find(L.begin(), L.end(), "[clients]");
  const auto Sessions = std::find(L.begin(), L.end(), "[sessions]");
  const auto Warnings = std::find(L.begin(), L.end(), "[warnings]");
  ASSERT_TRUE(Clients < Sessions && Sessions < Warnings && Warnings != L.end());
  EXPECT_EQ(L.front(), "version=1.4");
  EXPECT_EQ(*(Clients - 1), "fw.checked=");
  const std::size_t Rows = static_cast<std::size_t>(Sessions - Clients - 1);
  EXPECT_GT(Rows, 100u);
  EXPECT_LT(Rows, 20000u);
  EXPECT_EQ(static_cast<std::size_t>(Warnings - Sessions - 1), 10000u) << "every session is listed";
  EXPECT_EQ(*(Sessions + 1), "100 000 001\t100 000 000\t00:01:05");
  // In the first client row, "5 s" is the time since it was last seen. "00:09:55" equals 600 s
  // less the 5 s since IDIssued.
  EXPECT_EQ(*(Clients + 1),
            "100 000 000\t203.0.113.0:40000\t192.168.1.20:50000\t00:00:05\t5 s\tsession 00:01:05 with 100 000 001, "
            "through the relay\t00:09:55");
  EXPECT_EQ(SplitControlRequest(*(Clients + 2))[6], "pinned");
  EXPECT_EQ(SplitControlRequest(*(Clients + 4))[0], "-");
  EXPECT_EQ(SplitControlRequest(*(Clients + 4))[5], "handshake only");
  // The last line counts the client rows left out, and the line before it reports
  // Stats.RateLimited.
  EXPECT_EQ(L.back(), std::to_string(20000 - Rows) + " more clients are online than this report has room for.");
  EXPECT_EQ(*(L.end() - 2),
            "3 requests were rate limited (wrong IDs, failed sign-ins, address book floods or handshake floods).");
}

TEST(RelayPipeStatus, WarningsFollowTheRelaysState) {
  TRelayStatus Status;
  TStatusInfo Info;
  Info.UdpPort = 47800;
  Info.UptimeMs = 130000;
  Info.NowTick = 200000;
  TStatusClient Stuck;
  Stuck.Endpoint = "198.51.100.7:5000";
  Stuck.Handshakes = 3;
  Status.Clients.push_back(Stuck);
  // The relay is not listening, no packet has ever arrived after 130 s of uptime, and one client
  // has three handshakes but no data packets. That gives three warnings, in that order.
  std::vector<std::string> W = StatusWarnings(Status, Info);
  ASSERT_EQ(W.size(), 3u);
  EXPECT_EQ(W[0], "Not listening on UDP 47800.");
  EXPECT_EQ(W[1].rfind("No packets received yet. Check the VPS provider firewall (UDP 47800)", 0), 0u);
  EXPECT_EQ(W[2].rfind("198.51.100.7:5000 keeps restarting the handshake", 0), 0u);

  Info.UdpListening = true;
  // LastPacket 1000 at NowTick 700000 is 699 s without packets, over ten minutes. At NowTick
  // 500000 it is 499 s, so no warning. DataPackets = 1 clears the handshake warning.
  Status.Stats.LastPacket = 1000;
  Status.Clients[0].DataPackets = 1;
  Info.NowTick = 700000;
  EXPECT_EQ(StatusWarnings(Status, Info), std::vector<std::string>{"No packets for 10 minutes."});
  Info.NowTick = 500000;
  EXPECT_TRUE(StatusWarnings(Status, Info).empty());
}

// A relay host in this process, in a temporary data folder, with the socket started as the
// relay program starts it.
class RelayPipeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char Tmpl[] = "/tmp/kelvo-pipe-host-XXXXXX";
    FDir = ::mkdtemp(Tmpl);
    // The ini sets a free UDP port and no TCP port. The environment variable points TRelayHost at
    // this folder.
    std::ofstream(FDir + "/KelvoRelay.ini") << "[Relay]\r\nPort=" << test::FreePort(SOCK_DGRAM) << "\r\nTcpPort=\r\n";
    ::setenv("KELVO_RELAY_DATA", FDir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KELVO_RELAY_DATA");
    std::filesystem::remove_all(FDir);
  }
  std::string Call(const std::string& ARequest) { return RelayPipeCall(RelayControlPath(FDir), ARequest, 5000); }
  std::string FDir;
};

TEST_F(RelayPipeHost, StaleSocketIsReplacedAndOtherUnitsAreAskedFirst) {
  // A socket file left behind by a relay that was killed.
  {
    // Binding and then closing leaves a socket file with no listener behind it. StartControl must
    // replace it rather than fail.
    int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::strcpy(A.sun_path, RelayControlPath(FDir).c_str());
    ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    ::close(Fd);
  }
  TRelayHost Host(0, "/usr/bin/KelvoRelay");
  std::vector<std::vector<std::string>> Seen;
  // Each request is offered here first. std::nullopt hands it back to the host's own answers. A
  // returned string becomes the reply, and an exception becomes "ERR\t" plus its message.
  Host.ControlExtension = [&](const std::vector<std::string>& AFields) -> std::optional<std::string> {
    Seen.push_back(AFields);
    if (AFields[0] == "BRANDGET") return std::string("Acme\tABCD\t");
    if (AFields[0] == "REPORTS") {
      std::string Big;
      for (int i = 0; i < 4000; ++i) Big += (i ? "\r\n" : "") + LongLine(i, 200);
      return Big;
    }
    if (AFields[0] == "SESSIONSFILE") throw std::runtime_error("disk on fire");
    return std::nullopt;
  };
  Host.StartControl(false);

  EXPECT_EQ(Call("NOOP"), "OK");
  const std::string Status = Call("STATUS");
  // The STATUS report takes the brand lines from the extension's BRANDGET answer, split at its
  // tabs.
  EXPECT_NE(Status.find("\r\nbrand.name=Acme\r\nbrand.logo=ABCD\r\n"), std::string::npos);
  // The extension's 4000 long lines are cut to whole lines within KControlMaxReply.
  const std::string Reports = Call("reports\t5000");
  EXPECT_LE(Reports.size(), KControlMaxReply);
  EXPECT_TRUE(CleanLines(Reports));
  EXPECT_EQ(Lines(Reports).back(), LongLine(static_cast<int>(Lines(Reports).size()) - 1, 200));
  EXPECT_EQ(Call("SessionsFile"), "ERR\tdisk on fire");
  EXPECT_EQ(Call("MIRRORGET"), "ERR\tMIRRORGET is not available in this relay yet");
  EXPECT_EQ(Call("NOSUCH"), "ERR\tUnknown request NOSUCH");
  ASSERT_FALSE(Seen.empty());
  // Even an unknown name reaches the extension before the host answers "Unknown request".
  EXPECT_EQ(Seen.back(), (std::vector<std::string>{"NOSUCH"}));
  EXPECT_TRUE(std::any_of(Seen.begin(), Seen.end(),
                          [](const auto& F) { return F == std::vector<std::string>{"REPORTS", "5000"}; }));
}

}  // namespace
}  // namespace kelvo
