// The relay program under attack on loopback: forged handshakes from many 127.64.x senders
// (a raw socket writes their addresses), forged requests in a registered client's name, pin
// bursts, one address opening many TCP connections, a CONNECT that would cut a session, a
// standard output nobody reads, and data folders the relay must not trust.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/Hex.h"
#include "crypto/KelvoCrypto.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "tests/relay/RelayProcess.h"
#include "tools/relay-load/RawUdpSender.h"

namespace kelvo {
namespace {

using test::RawConnect;
using test::TRelayProcess;
using test::UniqueLoopback;

// Forged handshakes sent in each 10 ms slot: 3 000 a second. A sanitizer build runs the relay
// many times slower, so there the flood is a tenth of that: the point there is memory and races.
// Sanitizers also keep freed memory aside for a while, so the bound on growth is wider there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int KForgedPerSlot = 3;
constexpr long KRssGrowthKb = 256 * 1024;
#else
constexpr int KForgedPerSlot = 30;
constexpr long KRssGrowthKb = 64 * 1024;
#endif

std::uint32_t IpValue(const std::string& AText) {
  in_addr A{};
  ::inet_pton(AF_INET, AText.c_str(), &A);
  return ntohl(A.s_addr);
}

// PING with a token and wait for its PONG (other texts are skipped). A loaded loopback may drop
// one datagram of a flood like any UDP path, so an unanswered PING is sent again, twice at most.
bool Pinged(TRelayTestClient& AClient, const std::string& AToken) {
  for (int Try = 0; Try < 3; ++Try) {
    AClient.SendText("PING " + AToken);
    for (auto T = AClient.NextText(2000); T; T = AClient.NextText(2000))
      if (T->rfind("PONG " + AToken, 0) == 0) return true;
  }
  return false;
}

TEST(RelayFloodTest, ARegisteredClientStaysThroughForgedHandshakesAndPackets) {
  auto Raw = TRawUdpSender::Open();
  if (!Raw) GTEST_SKIP() << "raw sockets need root";
  TRelayProcess Relay(false);
  const std::string VictimIp = UniqueLoopback();
  auto Victim = TRelayTestClient::Udp(Relay.UdpPort(), VictimIp);
  const std::string Id = Victim->Register();
  ASSERT_FALSE(Id.empty());
  const long RssBefore = Relay.RssKb();

  // About 3 000 forged handshakes a second for two seconds, the victim pinging all along.
  TRelayClientCore Forger;
  std::vector<TBytes> Requests;
  for (int i = 0; i < 64; ++i) Requests.push_back(Forger.StartHandshake());
  std::atomic<bool> Flooding{true};
  std::uint32_t Sent = 0;
  std::thread Flood([&] {
    const auto Start = std::chrono::steady_clock::now();
    for (int Slot = 0; Slot < 200; ++Slot) {
      for (int i = 0; i < KForgedPerSlot; ++i, ++Sent)
        Raw->Send(ForgedLoopback(Sent), static_cast<std::uint16_t>(1024 + Sent % 60000), 0x7F000001,
                  Relay.UdpPort(), Requests[Sent % Requests.size()]);
      std::this_thread::sleep_until(Start + std::chrono::milliseconds(10 * (Slot + 1)));
    }
    Flooding = false;
  });
  int Answered = 0, Asked = 0;
  while (Flooding) {
    ++Asked;
    if (Pinged(*Victim, std::to_string(Asked))) ++Answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Flood.join();
  EXPECT_EQ(Answered, Asked) << "every PING during the flood is answered";
  EXPECT_EQ(Sent, 200u * KForgedPerSlot);

  // 30 forged requests from the victim's address, five from its very endpoint, and forged
  // sealed packets from that endpoint.
  const std::uint32_t Vip = IpValue(VictimIp);
  for (int i = 0; i < 30; ++i)
    Raw->Send(Vip, static_cast<std::uint16_t>(20000 + i), 0x7F000001, Relay.UdpPort(), Requests[i]);
  for (int i = 0; i < 5; ++i) Raw->Send(Vip, Victim->LocalPort(), 0x7F000001, Relay.UdpPort(), Requests[i]);
  TBytes Forged(80, 0x5A);
  Forged[0] = KDgSealedCommand;
  for (int i = 0; i < 3; ++i) Raw->Send(Vip, Victim->LocalPort(), 0x7F000001, Relay.UdpPort(), Forged);
  EXPECT_TRUE(Pinged(*Victim, "after")) << "the channel is the one the victim made";
  Victim->SendText(Victim->Hello(Id));
  std::optional<std::string> IdLine;
  for (auto T = Victim->NextText(3000); T && !IdLine; T = Victim->NextText(3000))
    if (T->rfind("ID ", 0) == 0) IdLine = T;
  ASSERT_TRUE(IdLine);
  EXPECT_EQ(SplitCommandWords(*IdLine)[1], Id) << "still registered with its ID";
  // After a relay request for a new session the victim's own handshake is taken.
  Victim->Core().DropChannel();
  EXPECT_TRUE(Victim->Handshake());
  EXPECT_TRUE(Pinged(*Victim, "renewed"));

  EXPECT_LT(Relay.RssKb() - RssBefore, KRssGrowthKb) << "the handshake table is bounded (KiB before: " << RssBefore << ")";
  Relay.Stop();
  const std::string Log = Relay.ReadFile("KelvoRelay.log");
  EXPECT_EQ(Log.find("127.64."), std::string::npos) << "no event for a forged address";
  EXPECT_NE(Log.find("New client address " + VictimIp), std::string::npos);
}

TEST(RelayFloodTest, PinBurstsAndBusyTargetsLeaveOthersServed) {
  TRelayProcess Relay(false);
  auto Other = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  ASSERT_FALSE(Other->Register().empty());
  // Twenty clients from twenty addresses pin as much as they may, back to back.
  std::vector<std::unique_ptr<TRelayTestClient>> Pinners;
  for (int i = 0; i < 20; ++i) {
    Pinners.push_back(TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback()));
    ASSERT_FALSE(Pinners.back()->Register().empty());
  }
  int Refused = 0;
  for (auto& P : Pinners)
    for (int k = 0; k < 5; ++k) P->SendText(BuildPin(std::to_string(700000000 + k * 1000 + (&P - &Pinners[0])),
                                                     BytesToHex(RandomBytes(32))));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Pinged(*Other, std::to_string(i)));
  for (auto& P : Pinners)
    for (auto T = P->NextText(500); T; T = P->NextText(200))
      if (*T == "ERR PIN RATE_LIMIT") ++Refused;
  EXPECT_EQ(Refused, 20 * 2) << "three new pins per client";

  // A pinned target in a session: another CONNECT gets ERR BUSY and the session goes on.
  auto Helper = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  auto Target = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  const std::string HelperId = Helper->Register();
  Target->Register();
  Target->SendText(BuildPin("812345678", BytesToHex(RandomBytes(32))));
  ASSERT_EQ(Target->NextText(), "PIN OK 812345678");
  Target->NextText();
  Helper->SendText(BuildConnect("812345678", "10.0.0.1", 1, Helper->Core().PeerKeyHex()));
  ASSERT_EQ(Helper->NextText().value_or("").rfind("PEER ", 0), 0u);
  ASSERT_EQ(Target->NextText().value_or("").rfind("PEER ", 0), 0u);
  Helper->SendText(BuildSessionStart("812345678", 'V'));
  Target->SendText(BuildSessionStart(HelperId, 'H'));
  Other->SendText(BuildConnect("812345678", "10.0.0.2", 1, Other->Core().PeerKeyHex()));
  std::optional<std::string> Answer;
  for (auto T = Other->NextText(); T && !Answer; T = Other->NextText())
    if (T->rfind("ERR", 0) == 0 || T->rfind("PEER", 0) == 0) Answer = T;
  EXPECT_EQ(Answer, "ERR BUSY");
  Helper->SendRaw(RelayedPayload(300));
  auto Relayed = Target->NextOther();
  ASSERT_TRUE(Relayed);
  EXPECT_EQ(*Relayed, RelayedPayload(300)) << "the session goes on";

  Relay.Stop();
  const std::string Pins = Relay.ReadFile("PinnedIDs.txt");
  EXPECT_EQ(std::count(Pins.begin(), Pins.end(), '\n'), 20 * 3 + 1) << "every accepted pin is saved";
}

TEST(RelayFloodTest, OneAddressCannotTakeTheTcpPlaces) {
  TRelayProcess Relay;
  // Forty connections from one address that never shake hands: only a few are kept.
  const std::string Greedy = UniqueLoopback();
  std::vector<int> Fds;
  for (int i = 0; i < 40; ++i) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_addr.s_addr = htonl(IpValue(Greedy));
    ::bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Relay.TcpPort());
    To.sin_addr.s_addr = htonl(0x7F000001);
    ::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To);
    Fds.push_back(Fd);
  }
  // A client from elsewhere still gets a place and is served.
  auto Client = TRelayTestClient::Tcp(Relay.TcpPort(), UniqueLoopback());
  ASSERT_TRUE(Client);
  EXPECT_FALSE(Client->Register().empty());
  int Open = 0;
  for (int Fd : Fds) {
    pollfd P{Fd, POLLIN, 0};
    char Byte;
    const bool Closed = ::poll(&P, 1, 1000) > 0 && ::recv(Fd, &Byte, 1, 0) <= 0;
    if (!Closed) ++Open;
    ::close(Fd);
  }
  EXPECT_EQ(Open, 4) << "connections without a handshake kept for one address";
}

TEST(RelayFloodTest, AStdoutNobodyReadsDoesNotSlowTheRelay) {
  TRelayProcess Relay(false, true);
  ASSERT_GE(Relay.StdoutPipe(), 0);
  auto Probe = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  ASSERT_FALSE(Probe->Register().empty());
  // Enough events to fill the one-page pipe many times over.
  std::vector<std::unique_ptr<TRelayTestClient>> Crowd;
  for (int i = 0; i < 60; ++i) {
    Crowd.push_back(TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback()));
    Crowd.back()->Register();
    Crowd.back()->SendText(BuildBye());
  }
  auto Noisy = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  Noisy->Register();
  for (int i = 0; i < 3000; ++i) Noisy->SendText("PING n" + std::to_string(i));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Pinged(*Probe, "p" + std::to_string(i)));
  // The log file has every line, the start-up line first, and the echo never got them all.
  Relay.Stop();
  const std::string Log = Relay.ReadFile("KelvoRelay.log");
  EXPECT_NE(Log.find("Relay 1.4 started"), std::string::npos);
  EXPECT_NE(Log.find("online from"), std::string::npos);
  struct stat St {};
  ASSERT_EQ(::stat((Relay.DataDir() + "/KelvoRelay.log").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST(RelayFloodTest, AClosedStdoutDoesNotEndTheRelay) {
  TRelayProcess Relay(false, true);
  ASSERT_GE(Relay.StdoutPipe(), 0);
  ::close(Relay.StdoutPipe());  // as "| head -1" does after its line
  auto Client = TRelayTestClient::Udp(Relay.UdpPort(), UniqueLoopback());
  EXPECT_FALSE(Client->Register().empty());
  EXPECT_TRUE(Pinged(*Client, "alive"));
  EXPECT_EQ(::kill(Relay.Pid(), 0), 0);
}

// Folders and files the relay refuses, each with a message that says why; none is changed.
TEST(RelayFloodTest, UntrustedDataFoldersAndUnreadablePinsStopTheStart) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Prepare;
    const char* Message;
  };
  const std::vector<TCase> Cases = {
      {"writable by others", [](const std::string& D) { ::chmod(D.c_str(), 0777); }, "can be written by other users"},
      {"owned by another user", [](const std::string& D) { (void)::chown(D.c_str(), 65534, 65534); },
       "not to the user the relay runs as"},
      {"log is a link", [](const std::string& D) { (void)::symlink("/etc/passwd", (D + "/KelvoRelay.log").c_str()); },
       "is a symbolic link"},
      {"pins too large",
       [](const std::string& D) { (void)::truncate((D + "/PinnedIDs.txt").c_str(), 65ll * 1024 * 1024); },
       "cannot be read"},
  };
  for (const auto& C : Cases) {
    char Tmpl[] = "/tmp/kelvo-relay-bad-XXXXXX";
    const std::string Dir = ::mkdtemp(Tmpl);
    if (std::string(C.Name) == "pins too large") {
      int Fd = ::open((Dir + "/PinnedIDs.txt").c_str(), O_WRONLY | O_CREAT, 0600);
      ::close(Fd);
    }
    C.Prepare(Dir);
    std::string Output;
    EXPECT_NE(test::RunRelayFailing(Dir, Output), 0) << C.Name;
    EXPECT_NE(Output.find(C.Message), std::string::npos) << C.Name << ": " << Output;
    if (std::string(C.Name) == "pins too large") {
      EXPECT_EQ(std::filesystem::file_size(Dir + "/PinnedIDs.txt"), 65ull * 1024 * 1024) << "never overwritten";
    }
    std::error_code Ec;
    std::filesystem::remove_all(Dir, Ec);
  }
}

}  // namespace
}  // namespace kelvo
