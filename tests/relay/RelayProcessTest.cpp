// The relay program against clients on loopback: handshake, registration, IDs, pins,
// introductions and forwarding.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>

#include "base/Hex.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

using test::TRelayProcess;
using test::UniqueLoopback;

// No reply in time (std::nullopt) gives an empty word list, so size checks fail instead of the
// test stopping.
std::vector<std::string> Words(const std::optional<std::string>& AText) {
  return AText ? SplitCommandWords(*AText) : std::vector<std::string>{};
}

// Each test gets a fresh relay process with both a UDP and a TCP port.
class RelayProcessTest : public ::testing::Test {
 protected:
  // Unless an address is given, each client binds its own loopback address. That way per-address
  // limits hit by one client do not touch the others.
  std::unique_ptr<TRelayTestClient> Client(const std::string& AIp = "") {
    auto C = TRelayTestClient::Udp(Relay.UdpPort(), AIp.empty() ? UniqueLoopback() : AIp);
    EXPECT_NE(C, nullptr);
    return C;
  }
  // Register returns the ID the relay gives out, which must be nine characters long.
  std::unique_ptr<TRelayTestClient> Registered(std::string& AId, const std::string& AIp = "") {
    auto C = Client(AIp);
    AId = C->Register();
    EXPECT_EQ(AId.size(), 9u);
    return C;
  }
  TRelayProcess Relay;
};

TEST_F(RelayProcessTest, HandshakeAnswersOnlyWellFormedRequests) {
  auto C = Client();
  // Each bad request differs from the good one in only one way: one byte short, one byte extra, or
  // the second byte changed to 0x02. Each must go unanswered for 300 ms.
  TBytes Good = C->Core().StartHandshake();
  struct TCase {
    const char* Name;
    TBytes Request;
  } Bad[] = {
      {"81 bytes", TBytes(Good.begin(), Good.end() - 1)},
      {"83 bytes", [&] { TBytes B = Good; B.push_back(0); return B; }()},
      {"version 2", [&] { TBytes B = Good; B[1] = 0x02; return B; }()},
  };
  for (const auto& Case : Bad) {
    C->SendRaw(Case.Request);
    EXPECT_FALSE(C->RecvRaw(300)) << Case.Name;
  }
  C->SendRaw(Good);
  auto Reply = C->RecvRaw(2000);
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->size(), KHandshakeReplySize);
  EXPECT_TRUE(C->Core().AcceptReply(*Reply)) << "signature over the transcript";
  // The published key is the one the relay signs with.
  EXPECT_NE(Relay.ReadFile("KelvoRelay.pub.txt").find("Key=" + BytesToHex(C->Core().RelayKey())), std::string::npos);
}

// Thirty handshakes from one address are answered, and the thirty-first within the same minute
// gets no reply.
TEST_F(RelayProcessTest, ThirtyFirstHandshakeFromOneAddressInAMinuteIsIgnored) {
  const std::string Ip = UniqueLoopback();
  auto C = Client(Ip);
  for (int i = 0; i < 30; ++i) {
    C->SendRaw(C->Core().StartHandshake());
    ASSERT_TRUE(C->RecvRaw(2000)) << "handshake " << i + 1;
  }
  C->SendRaw(C->Core().StartHandshake());
  EXPECT_FALSE(C->RecvRaw(500));
  // Another address is not affected.
  EXPECT_TRUE(Client()->Handshake());
}

TEST_F(RelayProcessTest, FirstHelloGivesPortsBrandAndIdLaterOnlyId) {
  auto C = Client();
  ASSERT_TRUE(C->Handshake());
  C->SendText(C->Hello());
  auto Ports = Words(C->NextText());
  auto Brand = Words(C->NextText());
  auto Id = Words(C->NextText());
  EXPECT_EQ(Ports, (std::vector<std::string>{"PORTS", std::to_string(Relay.UdpPort()), std::to_string(Relay.TcpPort())}));
  EXPECT_EQ(Brand, (std::vector<std::string>{"BRAND", "-", "0", "-"}));
  ASSERT_EQ(Id.size(), 3u);
  EXPECT_TRUE(IsIdWord(Id[1]));
  // The ID's remaining lifetime is 600 s, or 599 s when a second has ticked by before the reply.
  EXPECT_TRUE(Id[2] == "600" || Id[2] == "599") << Id[2];
  C->SendText(C->Hello(Id[1]));
  auto Again = Words(C->NextText());
  ASSERT_EQ(Again.size(), 3u);
  EXPECT_EQ(Again[0], "ID");
  EXPECT_EQ(Again[1], Id[1]);
  // A repeated handshake keeps the ID.
  ASSERT_TRUE(C->Handshake());
  C->SendText(C->Hello(Id[1]));
  EXPECT_EQ(Words(C->NextText())[1], Id[1]);
}

// Replies are compared by prefix only; the PONG line ends with the uptime, which changes. A
// lower-case "ping" counts as bad, as do a key one hex digit short and a PIN secret that is short
// or not hex.
TEST_F(RelayProcessTest, MalformedCommandsAreAnsweredBadRequest) {
  std::string Id;
  auto C = Registered(Id);
  const std::string Key = C->Core().PeerKeyHex();
  struct TCase {
    std::string Command, Reply;
  } Cases[] = {
      {"PING", "ERR BAD_REQUEST"},
      {"PING A B", "ERR BAD_REQUEST"},
      {"ping 1A2B3C4D", "ERR BAD_REQUEST"},
      {"PING 1A2B3C4D", "PONG 1A2B3C4D 1.4 1 "},  // prefix; the uptime follows
      {"HELLO 0 1.2.3.4 5", "ERR BAD_REQUEST"},
      {"HELLO 0 1.2.3.4 5 " + Key.substr(1), "ERR BAD_REQUEST"},
      {"CONNECT " + Id + " 1.2.3.4 5", "ERR BAD_REQUEST"},
      {"CONNECT " + Id + " 1.2.3.4 5 " + Key + " X", "ERR BAD_REQUEST"},
      {"CONNECT " + Id + " 1.2.3.4 5 " + Key, "ERR SELF"},
      {"PIN 012345678 " + std::string(64, 'a'), "ERR PIN BAD_REQUEST"},
      {"PIN " + Id + " " + std::string(63, 'a'), "ERR PIN BAD_REQUEST"},
      {"PIN " + Id + " " + std::string(63, 'a') + "g", "ERR PIN BAD_REQUEST"},
      {"NOSUCH", "ERR BAD_REQUEST"},
      {"BOOKGET " + std::string(64, 'A'), "BOOK 0 0 0 -"},
      {"LOGOGET", "LOGO - 0 0 -"},
      {"FEEDBACK 0A0B0C0D 0 1 aGk=", "ERR FEEDBACK_MAIL"},
  };
  for (const auto& Case : Cases) {
    C->SendText(Case.Command);
    auto Reply = C->NextText();
    ASSERT_TRUE(Reply) << Case.Command;
    EXPECT_EQ(Reply->substr(0, Case.Reply.size()), Case.Reply) << Case.Command;
  }
  // PIN before HELLO.
  auto Fresh = Client();
  // After a handshake but before HELLO, PIN is answered "NOT_READY".
  ASSERT_TRUE(Fresh->Handshake());
  Fresh->SendText("PIN 123456789 " + std::string(64, 'a'));
  EXPECT_EQ(Fresh->NextText(), "ERR PIN NOT_READY");
}

TEST_F(RelayProcessTest, SealedCommandAfterRestartAsksForANewSession) {
  std::string Id;
  auto C = Registered(Id);
  // The restarted relay has lost the session, so the next sealed command is answered with the
  // single byte KDgNewSession. After DropChannel the client can register again.
  Relay.Restart();
  C->SendText(C->Hello(Id));
  auto Renew = C->NextOther();
  ASSERT_TRUE(Renew);
  EXPECT_EQ(*Renew, TBytes{KDgNewSession});
  C->Core().DropChannel();
  EXPECT_EQ(C->Register().size(), 9u);
}

TEST_F(RelayProcessTest, ThirdBadSealedPacketInARowAsksForANewSession) {
  std::string Id;
  auto C = Registered(Id);
  TBytes Forged = C->Core().Seal("HELLO");
  // Flipping one bit of the last byte makes the packet fail its seal check. The first two failures
  // get no answer; the third in a row asks for a new session.
  Forged.back() ^= 1;
  for (int i = 0; i < 2; ++i) {
    C->SendRaw(Forged);
    EXPECT_FALSE(C->NextOther(300)) << "failure " << i + 1;
  }
  C->SendRaw(Forged);
  EXPECT_EQ(C->NextOther(), TBytes{KDgNewSession});
}

TEST_F(RelayProcessTest, PinsSurviveARestartAndUnpinLetsTheIdRun) {
  std::string Id;
  auto A = Registered(Id);
  // The secret is 32 random bytes as hex. The file stores the SHA-256 of those bytes in lower-case
  // hex.
  const std::string Secret = BytesToHex(RandomBytes(32));
  A->SendText(BuildPin(Id, Secret));
  EXPECT_EQ(A->NextText(), "PIN OK " + Id);
  EXPECT_EQ(A->NextText(), "ID " + Id + " pinned");
  const std::string Hash = [&] {
    std::string H = BytesToHex(Sha256(HexToBytes(Secret)));
    for (char& c : H) c = static_cast<char>(std::tolower(c));
    return H;
  }();
  // The file is saved by the relay's writer thread, shortly after the answer.
  for (int i = 0; i < 100 && Relay.ReadFile("PinnedIDs.txt").find(Id + "=" + Hash) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(Relay.ReadFile("PinnedIDs.txt").find(Id + "=" + Hash), std::string::npos);

  Relay.Restart();
  std::string Other;
  auto B = Registered(Other);
  // After the restart, a wrong secret for the pinned ID gets "TAKEN", while the right secret
  // claims the ID for another client.
  B->SendText(BuildPin(Id, BytesToHex(RandomBytes(32))));
  EXPECT_EQ(B->NextText(), "ERR PIN TAKEN");
  B->SendText(BuildPin(Id, Secret));
  EXPECT_EQ(B->NextText(), "PIN OK " + Id);
  EXPECT_EQ(B->NextText(), "ID " + Id + " pinned");
  // A pinned ID stays after being connected to.
  std::string CId;
  auto C = Registered(CId);
  C->SendText(BuildConnect(Id, "10.0.0.1", 1, C->Core().PeerKeyHex()));
  EXPECT_EQ(Words(C->NextText())[0], "PEER");
  auto Peer = Words(B->NextText());
  EXPECT_EQ(Peer[0], "PEER");
  // A second CONNECT to the pinned ID also reaches B. A connected-to pinned ID is not replaced.
  C->SendText(BuildConnect(Id, "10.0.0.1", 1, C->Core().PeerKeyHex()));
  EXPECT_EQ(Words(C->NextText())[0], "PEER");
  EXPECT_EQ(Words(B->NextText())[0], "PEER") << "no new ID in between: the pinned ID stays";

  B->SendText(BuildUnpin());
  EXPECT_EQ(B->NextText(), "UNPIN OK");
  auto IdLine = Words(B->NextText());
  ASSERT_EQ(IdLine.size(), 3u);
  EXPECT_EQ(IdLine[1], Id);
  // After UNPIN, the ID runs with a fresh 600 s lifetime. After a restart it is gone from
  // PinnedIDs.txt.
  EXPECT_TRUE(IdLine[2] == "600" || IdLine[2] == "599");
  Relay.Restart();
  EXPECT_EQ(Relay.ReadFile("PinnedIDs.txt").find(Id), std::string::npos);
}

TEST_F(RelayProcessTest, ConnectIntroducesBothSidesAndUsesUpTheId) {
  std::string HelperId, TargetId;
  auto Helper = Registered(HelperId);
  auto Target = Registered(TargetId);
  Helper->SendText(BuildConnect(TargetId, "10.1.2.3", 4321, Helper->Core().PeerKeyHex()));
  auto ToHelper = Words(Helper->NextText());
  auto ToTarget = Words(Target->NextText());
  // Both introductions have nine words: PEER, public IP, public port, LAN IP, LAN port, key, ID,
  // "-" and "U".
  ASSERT_EQ(ToHelper.size(), 9u);
  ASSERT_EQ(ToTarget.size(), 9u);
  // PEER public-ip public-port lan-ip lan-port key id - U
  EXPECT_EQ(ToHelper[0], "PEER");
  EXPECT_EQ(ToHelper[2], std::to_string(Target->LocalPort()));
  EXPECT_EQ(ToHelper[3], "192.168.7.9");
  EXPECT_EQ(ToHelper[5], Target->Core().PeerKeyHex());
  EXPECT_EQ(ToHelper[6], TargetId);
  EXPECT_EQ(ToHelper[7], "-");
  EXPECT_EQ(ToHelper[8], "U");
  EXPECT_EQ(ToTarget[2], std::to_string(Helper->LocalPort()));
  // The target hears the LAN address and port the helper named in its CONNECT.
  EXPECT_EQ(ToTarget[3], "10.1.2.3");
  EXPECT_EQ(ToTarget[4], "4321");
  EXPECT_EQ(ToTarget[6], HelperId);
  // The target is told its new ID; the old one is gone.
  auto NewId = Words(Target->NextText());
  ASSERT_EQ(NewId.size(), 3u);
  EXPECT_EQ(NewId[0], "ID");
  EXPECT_NE(NewId[1], TargetId);
  // Nobody else gets through with it; the helper asking again (its PEER lost) hears the same PEER.
  std::string OtherId;
  auto Other = Registered(OtherId);
  // The old ID is used up: another client gets "UNKNOWN_ID", while the helper repeating its
  // CONNECT gets the same PEER line again.
  Other->SendText(BuildConnect(TargetId, "10.1.2.4", 4321, Other->Core().PeerKeyHex()));
  EXPECT_EQ(Other->NextText(), "ERR UNKNOWN_ID");
  Helper->SendText(BuildConnect(TargetId, "10.1.2.3", 4321, Helper->Core().PeerKeyHex()));
  EXPECT_EQ(Words(Helper->NextText()), ToHelper);
}

TEST_F(RelayProcessTest, FiveWrongIdsBlockConnectFromThatAddress) {
  const std::string Ip = UniqueLoopback();
  std::string Id, TargetId;
  auto C = Registered(Id, Ip);
  auto Target = Registered(TargetId);
  for (int i = 0; i < 5; ++i) {
    // Each request names a nine-character ID from 999999990 to 999999994, none of which is
    // registered.
    C->SendText(BuildConnect("99999999" + std::to_string(i), "10.0.0.1", 1, C->Core().PeerKeyHex()));
    EXPECT_EQ(C->NextText(), "ERR UNKNOWN_ID");
  }
  // After five wrong IDs, even a CONNECT to a real ID from that address is refused. A client on
  // another address is not affected.
  C->SendText(BuildConnect(TargetId, "10.0.0.1", 1, C->Core().PeerKeyHex()));
  EXPECT_EQ(C->NextText(), "ERR RATE_LIMIT");
  // A second client on the same address is blocked too; another address is not.
  std::string Id2;
  auto D = Registered(Id2, Ip);
  D->SendText(BuildConnect(TargetId, "10.0.0.1", 1, D->Core().PeerKeyHex()));
  EXPECT_EQ(D->NextText(), "ERR RATE_LIMIT");
  std::string Id3;
  auto E = Registered(Id3);
  E->SendText(BuildConnect(TargetId, "10.0.0.1", 1, E->Core().PeerKeyHex()));
  EXPECT_EQ(Words(E->NextText())[0], "PEER");
}

TEST_F(RelayProcessTest, ForwardsOnlyBetweenPartnersWithinTheSizeLimits) {
  std::string AId, BId, CId;
  auto A = Registered(AId);
  auto B = Registered(BId);
  auto C = Registered(CId);
  const TBytes Small = RelayedPayload(100);
  A->SendRaw(Small);
  EXPECT_FALSE(B->NextOther(300)) << "not paired yet";

  A->SendText(BuildConnect(BId, "10.0.0.1", 1, A->Core().PeerKeyHex()));
  ASSERT_EQ(Words(A->NextText())[0], "PEER");
  ASSERT_EQ(Words(B->NextText())[0], "PEER");
  // 4096 bytes is the largest payload forwarded. The second byte must be 0xC0, and a lone marker
  // byte is dropped.
  struct TCase {
    const char* Name;
    TBytes Data;
    bool Arrives;
  } Cases[] = {
      {"small", Small, true},
      {"4096 bytes", RelayedPayload(4096, 0x11), true},
      {"4097 bytes", RelayedPayload(4097, 0x22), false},
      {"second byte not 0xC0", [] { TBytes D = RelayedPayload(50); D[1] = 0xC1; return D; }(), false},
      {"marker only", TBytes{KDgRelayed}, false},
  };
  for (const auto& Case : Cases) {
    A->SendRaw(Case.Data);
    // Packets that should arrive get 2000 ms; the 300 ms for the others bounds how long a drop
    // takes to show.
    auto Got = B->NextOther(Case.Arrives ? 2000 : 300);
    if (Case.Arrives) {
      ASSERT_TRUE(Got) << Case.Name;
      EXPECT_EQ(*Got, Case.Data) << Case.Name;
    } else {
      EXPECT_FALSE(Got) << Case.Name;
    }
  }
  B->SendRaw(Small);
  EXPECT_EQ(A->NextOther(), Small) << "both ways";
  C->SendRaw(Small);
  EXPECT_FALSE(A->NextOther(300)) << "a stranger";
  EXPECT_FALSE(B->NextOther(300)) << "a stranger";

  // A sealed command of 1025 bytes is dropped without an answer; 1024 bytes are read.
  std::string Long = "PING " + std::string(1025 - 25 - 5, 'A');
  A->SendText(Long);
  EXPECT_FALSE(A->NextText(300));
  A->SendText(Long.substr(0, Long.size() - 1));
  EXPECT_EQ(Words(A->NextText())[0], "PONG");

  // After A connects to C, B's packets to A are dropped.
  A->SendText(BuildConnect(CId, "10.0.0.1", 1, A->Core().PeerKeyHex()));
  ASSERT_EQ(Words(A->NextText())[0], "PEER");
  B->SendRaw(Small);
  EXPECT_FALSE(A->NextOther(300));
  C->SendRaw(Small);
  EXPECT_EQ(A->NextOther(), Small);
}

TEST_F(RelayProcessTest, ByeTellsThePartnerAndStopTermsCleanly) {
  std::string AId, BId;
  auto A = Registered(AId);
  auto B = Registered(BId);
  A->SendText(BuildConnect(BId, "10.0.0.1", 1, A->Core().PeerKeyHex()));
  ASSERT_EQ(Words(A->NextText())[0], "PEER");
  ASSERT_EQ(Words(B->NextText())[0], "PEER");
  // B is also told a new ID after PEER, since its old one was used up by the CONNECT.
  ASSERT_EQ(Words(B->NextText())[0], "ID");
  A->SendText(BuildBye());
  EXPECT_EQ(A->NextText(), std::nullopt) << "no answer to BYE";
  auto Gone = Words(B->NextText());
  ASSERT_EQ(Gone.size(), 3u);
  EXPECT_EQ(Gone[0] + " " + Gone[1], "PARTNER GONE");
  EXPECT_EQ(Gone[2], AId);
  // A's endpoint is forgotten: its next sealed packet asks for a new session.
  A->SendText("PING 00000000");
  EXPECT_EQ(A->NextOther(), TBytes{KDgNewSession});
  int Status = Relay.Stop();
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_NE(Relay.ReadFile("KelvoRelay.log").find("Relay stopped"), std::string::npos);
}

TEST_F(RelayProcessTest, ClientTextCannotForgeLogLines) {
  std::string Id;
  auto C = Registered(Id);
  // A LAN address with a line break and a terminal escape, and a CONNECT to a forged "ID".
  C->SendText("HELLO " + Id + " 10.0.0.1\r\n2026-01-01 00:00:00  Forged\x1b[2J 5 " + C->Core().PeerKeyHex() + " x");
  // The HELLO's reply is read and ignored, so that the next NextText gets the CONNECT's answer.
  C->NextText();
  C->SendText("CONNECT 1\n2\x1b]0;x\x07 10.0.0.1 1 " + C->Core().PeerKeyHex());
  EXPECT_EQ(C->NextText(), "ERR UNKNOWN_ID");
  Relay.Stop();
  const std::string Log = Relay.ReadFile("KelvoRelay.log");
  EXPECT_EQ(Log.find('\x1b'), std::string::npos);
  EXPECT_EQ(Log.find("\n2\x1b"), std::string::npos);
  EXPECT_EQ(Log.find("Forged"), std::string::npos);
  // Every LF in the log must follow a CR. A bare LF from client text would have started a forged
  // line.
  for (std::size_t Pos = 0; (Pos = Log.find('\n', Pos)) != std::string::npos; ++Pos)
    EXPECT_EQ(Log[Pos - 1], '\r') << "every line ends with CR LF and nothing else breaks a line";
}

TEST(RelayProgram, SecondRelayOnTheSameFolderOrPortFails) {
  TRelayProcess First;
  // Same data folder.
  std::string Cmd = "KELVO_RELAY_DATA=" + First.DataDir() + " " + test::BinDir() + "/KelvoRelay service 2>&1";
  FILE* P = ::popen(Cmd.c_str(), "r");
  std::string Out;
  char Buf[512];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  int Rc = ::pclose(P);
  EXPECT_NE(Rc, 0);
  EXPECT_NE(Out.find("Is another Kelvo relay already running?"), std::string::npos) << Out;
  // Same port, other folder.
  char Tmpl[] = "/tmp/kelvo-relay-second-XXXXXX";
  std::string Other = ::mkdtemp(Tmpl);
  // The console mode takes the port as an argument. Standard input comes from the null device so
  // the relay does not wait on a terminal.
  Cmd = "KELVO_RELAY_DATA=" + Other + " " + test::BinDir() + "/KelvoRelay console " + std::to_string(First.UdpPort()) +
        " 2>&1 </dev/null";
  P = ::popen(Cmd.c_str(), "r");
  Out.clear();
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  Rc = ::pclose(P);
  EXPECT_NE(Rc, 0);
  EXPECT_NE(Out.find("Cannot open UDP port " + std::to_string(First.UdpPort())), std::string::npos) << Out;
  std::filesystem::remove_all(Other);
}

TEST(RelayProgram, AskPassPrintsThePasswordOnly) {
  // With these variables the program prints the password followed by a newline and exits 0. The
  // folder path in KELVO_RELAY_DATA does not exist, and the run succeeds anyway.
  std::string Cmd = "RM_ASKPASS=1 RM_SFTP_PASS='s3cret word' KELVO_RELAY_DATA=/nonexistent/x " + test::BinDir() +
                    "/KelvoRelay";
  FILE* P = ::popen(Cmd.c_str(), "r");
  std::string Out;
  char Buf[256];
  while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
  EXPECT_EQ(::pclose(P), 0);
  EXPECT_EQ(Out, "s3cret word\n");
}

TEST(RelayProgram, ServiceTellsTheServiceManagerWhenReady) {
  // A notification socket like the one systemd passes in NOTIFY_SOCKET.
  char Tmpl[] = "/tmp/kelvo-relay-notify-XXXXXX";
  const std::string Dir = ::mkdtemp(Tmpl);
  const std::string SockPath = Dir + "/notify";
  int Sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  std::strncpy(Addr.sun_path, SockPath.c_str(), sizeof Addr.sun_path - 1);
  ASSERT_EQ(::bind(Sock, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);
  std::ofstream(Dir + "/KelvoRelay.ini") << "[Relay]\r\nPort=" << test::FreePort(SOCK_DGRAM) << "\r\nTcpPort=\r\n";
  pid_t Pid = ::fork();
  if (Pid == 0) {
    ::setenv("NOTIFY_SOCKET", SockPath.c_str(), 1);
    ::setenv("KELVO_RELAY_DATA", Dir.c_str(), 1);
    int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 1);
    ::execl((test::BinDir() + "/KelvoRelay").c_str(), "KelvoRelay", "service", nullptr);
    ::_exit(127);
  }
  std::string Got;
  pollfd P{Sock, POLLIN, 0};
  char Buf[512];
  // Reads notifications until "STOPPING=1" is seen, or until 5 s pass without a datagram.
  while (Got.find("STOPPING=1") == std::string::npos && ::poll(&P, 1, 5000) > 0) {
    ssize_t N = ::recv(Sock, Buf, sizeof Buf, 0);
    if (N > 0) Got.append(Buf, static_cast<std::size_t>(N));
    // SIGTERM is sent once READY=1 has arrived, and again on each later datagram until STOPPING
    // shows up.
    if (Got.find("READY=1") != std::string::npos && Got.find("STOPPING") == std::string::npos) ::kill(Pid, SIGTERM);
  }
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  EXPECT_NE(Got.find("READY=1"), std::string::npos) << Got;
  EXPECT_NE(Got.find("STOPPING=1"), std::string::npos) << Got;
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  ::close(Sock);
  std::filesystem::remove_all(Dir);
}

TEST(RelayProgram, InstallWithoutSystemdSaysSoAndFails) {
  // When systemd runs on this machine the unit would really be installed, so the test only runs
  // where systemd is absent.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here; the unit would really be installed";
  for (const char* Mode : {"install", "uninstall"}) {
    FILE* P = ::popen((test::BinDir() + "/KelvoRelay " + Mode + " 2>&1").c_str(), "r");
    std::string Out;
    char Buf[512];
    while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
    int Rc = ::pclose(P);
    EXPECT_TRUE(WIFEXITED(Rc) && WEXITSTATUS(Rc) != 0) << Mode;
    EXPECT_NE(Out.find("systemd is not running"), std::string::npos) << Out;
  }
}

}  // namespace
}  // namespace kelvo
