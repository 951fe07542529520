// The control socket of a real KelvoRelay process: the envelope, EVENTS, STATUS, QUIT in both
// modes, access by other users, over-long requests and clients that never send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <cstring>
#include <sys/un.h>

#include "base/Hex.h"
#include "base/TextForms.h"
#include "relay/RelayPipe.h"
#include "relay/RelayPipeClient.h"
#include "tests/relay/RelayProcess.h"

namespace kelvo {
namespace {

// Sends one request to the control socket in ADataDir's folder and returns the whole reply text.
// When the relay cannot be reached, RelayPipeCall throws ERelayPipe, as the missing-relay test
// expects. Callers that want an answer let that exception escape and fail the test.
std::string Call(const std::string& ADataDir, const std::string& ARequest, int ATimeoutMs = 5000) {
  return RelayPipeCall(RelayControlPath(ADataDir), ARequest, ATimeoutMs);
}

// Waits (bounded) until the relay answers NOOP.
bool WaitAnswers(const std::string& ADataDir) {
  // There are up to 100 tries, each with a 200 ms receive limit and then a 50 ms pause, so the
  // wait gives up after about 25 s at worst. An ERelayPipe while the socket does not exist yet
  // counts as "not yet", not as a failure.
  for (int i = 0; i < 100; ++i) {
    try {
      if (Call(ADataDir, "NOOP", 200) == "OK") return true;
    } catch (const ERelayPipe&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits up to about ASeconds for the child to end; its wait status, or -1.
int WaitExit(pid_t APid, int ASeconds) {
  int Status = 0;
  // The loop polls ASeconds * 20 times, 50 ms apart. With ASeconds of 0 it never runs and -1 comes
  // back at once, without looking at the child.
  for (int i = 0; i < ASeconds * 20; ++i) {
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop never blocks. A
    // return equal to APid means the child has been reaped and Status holds its wait status.
    if (::waitpid(APid, &Status, WNOHANG) == APid) return Status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// The string's characters are read as unsigned bytes, so any binary content (such as a PNG header
// with zero bytes) is encoded as it is, for the BRANDSET logo field.
std::string Base64Of(const std::string& AData) {
  return Base64Encode(TByteView(reinterpret_cast<const std::uint8_t*>(AData.data()), AData.size()));
}

// Returns the text after "AKey=" on the first line that starts with it, after dropping a trailing
// CR of a CR LF line. Because Prefix ends in "=", asking for "port" never matches a "ports=" line.
// "<missing>" stands in for an absent key, so an EXPECT_EQ fails with a readable value. For
// example, "port=47800\r\nlistening=True" with "port" gives "47800".
std::string Value(const std::string& AStatus, const std::string& AKey) {
  const std::string Prefix = AKey + "=";
  std::istringstream In(AStatus);
  for (std::string L; std::getline(In, L);) {
    if (!L.empty() && L.back() == '\r') L.pop_back();
    if (L.rfind(Prefix, 0) == 0) return L.substr(Prefix.size());
  }
  return "<missing>";
}

// Splits at each CR LF and always pushes the text after the last separator. So "" gives one empty
// line, and "a\r\nb\r\n" gives {"a", "b", ""}.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> Out;
  std::size_t Start = 0;
  for (std::size_t End; (End = AText.find("\r\n", Start)) != std::string::npos; Start = End + 2)
    Out.push_back(AText.substr(Start, End - Start));
  Out.push_back(AText.substr(Start));
  return Out;
}

// A console relay without a terminal (standard input on the null device).
class TConsoleRelay {
 public:
  // Forks and execs KelvoRelay in console mode on a free UDP port, with KELVO_RELAY_DATA pointing
  // at a fresh temporary folder. It does not wait for readiness, so each test calls WaitAnswers
  // before its first request.
  TConsoleRelay() {
    char Tmpl[] = "/tmp/kelvo-pipe-console-XXXXXX";
    FDir = ::mkdtemp(Tmpl);
    // An empty TcpPort leaves the relay without a TCP port; the STATUS test expects tcpport=0 for
    // the same setting.
    std::ofstream(FDir + "/KelvoRelay.ini") << "[Relay]\r\nTcpPort=\r\n";
    const std::string Exe = test::BinDir() + "/KelvoRelay";
    const std::string Port = std::to_string(test::FreePort(SOCK_DGRAM));
    FPid = ::fork();
    if (FPid == 0) {
      ::setenv("KELVO_RELAY_DATA", FDir.c_str(), 1);
      // The null device is opened read-write because it replaces both standard input (0) and
      // standard output (1). Standard error stays on the test's own. If exec fails, the child ends
      // with 127.
      int Null = ::open("/dev/null", O_RDWR);
      ::dup2(Null, 0);
      ::dup2(Null, 1);
      ::execl(Exe.c_str(), "KelvoRelay", "console", Port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TConsoleRelay() {
    // FPid is still positive only when the test did not call Ended. WaitExit with 0 seconds
    // returns -1 without polling, so such a child is always sent SIGKILL and then reaped.
    if (FPid > 0 && WaitExit(FPid, 0) == -1) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    // This also deletes KelvoRelay.log, so a test must read the log before the object goes out of
    // scope.
    std::filesystem::remove_all(FDir);
  }
  const std::string& Dir() const { return FDir; }
  pid_t Pid() const { return FPid; }
  // Called after the test has reaped the child itself, so that the destructor does not signal or
  // wait on a pid it no longer owns.
  void Ended() { FPid = -1; }

 private:
  std::string FDir;
  pid_t FPid = -1;
};

// Each case goes over its own connection. Request names match in any case, and extra tab fields
// after NOOP are ignored. A lone tab splits into an empty name, hence "Unknown request " with
// nothing after it. QUIT is refused because this relay runs as a service, not as the console.
TEST(RelayPipeProcess, EnvelopeNamesInAnyCaseAndErrorTexts) {
  test::TRelayProcess Relay(false);
  ASSERT_TRUE(WaitAnswers(Relay.DataDir()));
  struct TCase {
    const char* Request;
    const char* Reply;  // the whole reply, or its start when it ends with "*"
  } Cases[] = {
      {"noop", "OK"},
      {"NoOp\textra\t", "OK"},
      {"status", "version=1.4\r\n*"},
      {"\t", "ERR\tUnknown request "},
      {"frobnicate\t1", "ERR\tUnknown request FROBNICATE"},
      {"mailget", "ERR\tMAILGET is not available in this relay yet"},
      {"quit", "ERR\tOnly the console can be closed this way"},
  };
  for (const TCase& C : Cases) {
    const std::string Reply = Call(Relay.DataDir(), C.Request);
    const std::string Want = C.Reply;
    // A trailing "*" asks for a prefix match. For "version=1.4\r\n*", Want has 14 characters, so
    // only the first 13 characters of the reply are compared.
    if (Want.back() == '*')
      EXPECT_EQ(Reply.substr(0, Want.size() - 1), Want.substr(0, Want.size() - 1)) << C.Request;
    else
      EXPECT_EQ(Reply, Want) << C.Request;
  }
  // QUIT was refused: the service still answers.
  EXPECT_EQ(Call(Relay.DataDir(), "NOOP"), "OK");
  struct stat St {};
  ASSERT_EQ(::stat(RelayControlPath(Relay.DataDir()).c_str(), &St), 0);
  // Every group and other permission bit (mask 0077) must be clear on the socket file.
  EXPECT_EQ(St.st_mode & 0077, 0u) << "the socket is private to its owner";
}

// EVENTS without an argument returns "NEXT\t<n>" and then all events so far. The test requires n
// to equal the number of event lines, so n works as the cursor for the next call. Asking from n
// when nothing new has happened gives only the NEXT line.
TEST(RelayPipeProcess, EventsAfterTheLastNextAndStatusRows) {
  test::TRelayProcess Relay(false);
  ASSERT_TRUE(WaitAnswers(Relay.DataDir()));
  std::vector<std::string> First = Lines(Call(Relay.DataDir(), "EVENTS"));
  ASSERT_EQ(First[0].rfind("NEXT\t", 0), 0u) << First[0];
  // substr(5) drops the "NEXT\t" prefix and leaves the cursor digits.
  const std::string Next = First[0].substr(5);
  EXPECT_EQ(std::to_string(First.size() - 1), Next) << "every event of this run, oldest first";
  EXPECT_TRUE(std::any_of(First.begin() + 1, First.end(),
                          [](const std::string& L) { return L.find("started on UDP") != std::string::npos; }));
  EXPECT_EQ(Call(Relay.DataDir(), "EVENTS\t" + Next), "NEXT\t" + Next);

  // Registering a client makes the relay log at least one new event after the cursor.
  auto Client = TRelayTestClient::Udp(Relay.UdpPort(), test::UniqueLoopback());
  const std::string Id = Client->Register();
  ASSERT_EQ(Id.size(), 9u);
  std::vector<std::string> Later = Lines(Call(Relay.DataDir(), "events\t" + Next));
  ASSERT_GE(Later.size(), 2u);
  // The cursor moves by exactly the number of lines returned. For example, Next 5 with three new
  // lines gives NEXT 8.
  EXPECT_EQ(std::stoull(Later[0].substr(5)), std::stoull(Next) + Later.size() - 1);
  const std::vector<std::string> AllNow = Lines(Call(Relay.DataDir(), "EVENTS"));
  // The lines after the cursor must equal the tail of the full list, in the same order.
  EXPECT_TRUE(std::equal(Later.begin() + 1, Later.end(), AllNow.end() - static_cast<long>(Later.size() - 1)))
      << "the newer events, as the full list ends";

  const std::string Status = Call(Relay.DataDir(), "STATUS");
  EXPECT_EQ(Value(Status, "online"), "1");
  EXPECT_EQ(Value(Status, "port"), std::to_string(Relay.UdpPort()));
  EXPECT_EQ(Value(Status, "listening"), "True");
  EXPECT_EQ(Value(Status, "tcpport"), "0");
  EXPECT_EQ(Value(Status, "console"), "False");
  EXPECT_EQ(Value(Status, "datadir"), Relay.DataDir());
  EXPECT_NE(Value(Status, "memory").find("B"), std::string::npos);
  std::vector<std::string> All = Lines(Status);
  auto Clients = std::find(All.begin(), All.end(), "[clients]");
  ASSERT_NE(Clients, All.end());
  // Rows are found by the ID as FormatID prints it, in groups of three digits (an ID of 100000000
  // shows as "100 000 000"). The search starts at the [clients] header.
  auto Row = std::find_if(Clients, All.end(), [&](const std::string& L) { return L.rfind(FormatID(Id), 0) == 0; });
  ASSERT_NE(Row, All.end()) << Status;
  // The row is split like a request, so it must have seven tab-separated fields. Just after
  // registering, Fields[4] (time since last seen) is "0 s" and Fields[5] (the state) is "waiting".
  std::vector<std::string> Fields = SplitControlRequest(*Row);
  ASSERT_EQ(Fields.size(), 7u) << *Row;
  EXPECT_EQ(Fields[5], "waiting");
  EXPECT_EQ(Fields[4], "0 s");
  EXPECT_NE(std::find(All.begin(), All.end(), "[sessions]"), All.end());
  EXPECT_NE(std::find(All.begin(), All.end(), "[warnings]"), All.end());
}

// A console relay is needed here, because QUIT is accepted only by the console.
TEST(RelayPipeProcess, OverLongRequestIsRefusedAndNotCarriedOut) {
  TConsoleRelay Relay;
  ASSERT_TRUE(WaitAnswers(Relay.Dir()));
  // Cut to 64 KiB this would still read as QUIT and close the console.
  const std::string Long = "QUIT\t" + std::string(70000 - 5, 'x');
  EXPECT_EQ(Call(Relay.Dir(), Long), "ERR\tThe request is too long");
  EXPECT_EQ(Call(Relay.Dir(), "NOOP"), "OK");
  // console=True after the refusal shows the refused QUIT was not carried out.
  EXPECT_EQ(Value(Call(Relay.Dir(), "STATUS"), "console"), "True");

  // QUIT itself closes the console relay.
  EXPECT_EQ(Call(Relay.Dir(), "quit"), "OK");
  // Waits up to 20 s for the relay to end after QUIT.
  const int Status = WaitExit(Relay.Pid(), 20);
  ASSERT_NE(Status, -1) << "the console relay did not end after QUIT";
  // Marked as ended before the next assertions, so the destructor does not kill or wait on an
  // already reaped pid.
  Relay.Ended();
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  // The log is read while the folder still exists; the destructor removes it.
  std::ifstream Log(Relay.Dir() + "/KelvoRelay.log");
  std::string Text((std::istreambuf_iterator<char>(Log)), std::istreambuf_iterator<char>());
  EXPECT_NE(Text.find("Closed from Kelvo Out Relay server Manager"), std::string::npos);
  EXPECT_FALSE(RelayPipeExists(RelayControlPath(Relay.Dir()))) << "the socket is removed at the end";
}

TEST(RelayPipeProcess, IdleClientDelaysNeitherOtherRequestsNorTheStop) {
  test::TRelayProcess Relay(false);
  ASSERT_TRUE(WaitAnswers(Relay.DataDir()));
  // Opens a raw connection and never sends anything on it, unlike RelayPipeCall. The caller closes
  // the returned descriptor.
  auto Idle = [&] {
    int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::strcpy(A.sun_path, RelayControlPath(Relay.DataDir()).c_str());
    EXPECT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    return Fd;
  };
  // A client that never sends holds the relay only until its receive time runs out.
  int First = Idle();
  // NOOP has 10 s to get through while First holds a silent connection open. That works only if
  // the relay gives up on the idle client within its own receive time.
  EXPECT_EQ(Call(Relay.DataDir(), "NOOP", 10000), "OK");
  ::close(First);

  // A stop while a client sits idle on the socket ends the relay by itself (no SIGKILL needed).
  int Second = Idle();
  // The pause lets the relay accept Second before the stop arrives, so the stop happens while a
  // client is connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the relay take the connection
  // Stop sends SIGTERM and polls for 5 s before using SIGKILL. An exit status of 0 shows the relay
  // ended by itself.
  const int Status = Relay.Stop();
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "wait status " << Status;
  char Byte = 0;
  // recv gives 0 on an orderly close or -1 on an error; either means the relay dropped the
  // connection.
  EXPECT_LE(::recv(Second, &Byte, 1, 0), 0) << "the idle connection was closed";
  ::close(Second);
}

// The socket is opened to everyone on the file system for this test, so that only the relay's
// own check stands between another user and the relay.
TEST(RelayPipeProcess, ClientUnderAnotherUserIsRefused) {
  // Changing to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  test::TRelayProcess Relay(false);
  ASSERT_TRUE(WaitAnswers(Relay.DataDir()));
  const std::string Path = RelayControlPath(Relay.DataDir());
  ::chmod(Relay.DataDir().c_str(), 0755);
  ::chmod(Path.c_str(), 0666);
  // The child cannot report through gtest, so it passes the relay's reply back to the parent
  // through this pipe.
  int Out[2];
  ASSERT_EQ(::pipe(Out), 0);
  pid_t Child = ::fork();
  if (Child == 0) {
    // Only system calls from here on.
    ::close(Out[0]);
    // The group is changed before the user, because once the user is no longer root the group
    // change would fail. Exit codes 2 and 3 mark which step failed, and the status check below
    // then fails.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    // Copies the path with its terminating zero; the path must fit in sun_path.
    std::memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) ::_exit(3);
    ::send(Fd, "QUIT", 4, MSG_NOSIGNAL);
    ::shutdown(Fd, SHUT_WR);
    char Buf[512];
    ssize_t N;
    while ((N = ::recv(Fd, Buf, sizeof Buf, 0)) > 0) ::write(Out[1], Buf, static_cast<std::size_t>(N));
    ::_exit(0);
  }
  ::close(Out[1]);
  std::string Reply;
  char Buf[512];
  // Reads until end of file. That comes when the child exits, because the parent has already
  // closed its own copy of the write end.
  for (ssize_t N; (N = ::read(Out[0], Buf, sizeof Buf)) > 0;) Reply.append(Buf, static_cast<std::size_t>(N));
  ::close(Out[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "child status " << Status;
  EXPECT_EQ(Reply, "ERR\tOnly root or the relay's own user may use the control socket");
  // The relay still answers, so the refused QUIT from user 65534 did not stop it.
  EXPECT_EQ(Call(Relay.DataDir(), "NOOP"), "OK");
  EXPECT_NE(Relay.ReadFile("KelvoRelay.log").find("refused a client running as user 65534"), std::string::npos);
}

// The manager's side: a socket served by a third user is not sent anything.
TEST(RelayPipeProcess, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  char Tmpl[] = "/tmp/kelvo-pipe-foreign-XXXXXX";
  // The folder is opened to everyone so that the child, running as user 65534, can create its
  // socket there.
  const std::string Dir = ::mkdtemp(Tmpl);
  ::chmod(Dir.c_str(), 0777);
  const std::string Path = RelayControlPath(Dir);
  // The child writes "R" once it listens. The parent waits for it so that the call below finds the
  // socket in place.
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  pid_t Child = ::fork();
  if (Child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, 4) != 0) ::_exit(3);
    ::write(Ready[1], "R", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(Ready[1]);
  char Byte = 0;
  // Blocks until "R" arrives. If the child exits first, read returns 0 and the assertion fails.
  ASSERT_EQ(::read(Ready[0], &Byte, 1), 1);
  ::close(Ready[0]);
  // The client checks who owns the listening socket before sending. A server run by user 65534,
  // while the test runs as root, must make the call throw ERelayPipe with that reason.
  try {
    Call(Dir, "STATUS");
    ADD_FAILURE() << "the call went through";
  } catch (const ERelayPipe& E) {
    EXPECT_NE(std::string(E.what()).find("neither root nor the owner"), std::string::npos) << E.what();
  }
  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  std::filesystem::remove_all(Dir);
}

TEST(RelayPipeProcess, MissingRelayGivesTheNotAnsweringText) {
  char Tmpl[] = "/tmp/kelvo-pipe-none-XXXXXX";
  // The empty folder has no socket, so the call must fail within its 300 ms limit with exactly
  // KControlNotAnswering.
  const std::string Dir = ::mkdtemp(Tmpl);
  try {
    Call(Dir, "NOOP", 300);
    ADD_FAILURE() << "the call went through";
  } catch (const ERelayPipe& E) {
    EXPECT_STREQ(E.what(), KControlNotAnswering);
  }
  std::filesystem::remove_all(Dir);
}

// The brand store is served by its own unit; until the relay has it, the request says so.
TEST(RelayPipeProcess, BrandRoundTripWithItsLimits) {
  test::TRelayProcess Relay(false);
  ASSERT_TRUE(WaitAnswers(Relay.DataDir()));
  const std::string Probe = Call(Relay.DataDir(), "BRANDGET");
  // A relay that answers BRANDGET with the not-available text has no brand store, and the rest of
  // the test is skipped.
  if (Probe == ControlNotAvailable("BRANDGET")) GTEST_SKIP() << "this relay has no brand store yet";
  // The eight-byte PNG signature followed by 100 zero bytes is enough to pass the picture-type
  // check.
  const std::string Png = "\x89PNG\r\n\x1a\n" + std::string(100, '\0');
  const std::string Logo = Base64Of(Png);
  EXPECT_EQ(Call(Relay.DataDir(), "brandset\tAcme Support\t" + Logo), "OK");
  // The BRANDGET reply has no request name in front, so "-\t" is added to let SplitControlRequest
  // produce fields 1 to 3: the name, a non-empty middle field, and the logo as Base64.
  std::vector<std::string> Got = SplitControlRequest("-\t" + Call(Relay.DataDir(), "BRANDGET"));
  ASSERT_EQ(Got.size(), 4u);
  EXPECT_EQ(Got[1], "Acme Support");
  EXPECT_FALSE(Got[2].empty());
  EXPECT_EQ(Got[3], Logo);
  EXPECT_EQ(Value(Call(Relay.DataDir(), "STATUS"), "brand.name"), "Acme Support");

  // A 40000-byte PNG is over the 32 KB limit named in the expected error.
  const std::string Big = "\x89PNG\r\n\x1a\n" + std::string(40000 - 8, 'p');
  EXPECT_EQ(Call(Relay.DataDir(), "BRANDSET\tAcme\t" + Base64Of(Big)),
            "ERR\tThe logo must be at most 32 KB");
  const std::string Gif = "GIF89a" + std::string(50, 'g');
  EXPECT_EQ(Call(Relay.DataDir(), "BRANDSET\tAcme\t" + Base64Of(Gif)),
            "ERR\tThe logo must be a PNG or JPEG picture");
  // Both refused BRANDSET calls must leave the stored name as it was.
  EXPECT_EQ(SplitControlRequest("-\t" + Call(Relay.DataDir(), "BRANDGET"))[1], "Acme Support") << "nothing changed";
}

}  // namespace
}  // namespace kelvo
