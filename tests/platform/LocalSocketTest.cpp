// Local sockets between real processes: credentials on both ends, time-outs, waking a blocked
// accept, the one-shot exchange, and the folder and path rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/LocalSocket.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

using test::TTempFolder;

// The view covers strlen bytes, so the terminating zero is not sent: "ping" is 4 bytes.
std::span<const std::uint8_t> Bytes(const char* AText) {
  return {reinterpret_cast<const std::uint8_t*>(AText), std::strlen(AText)};
}

// A forked process that runs AWork and ends with its result as exit code.
template <typename F>
pid_t Fork(F AWork) {
  // The child leaves through _exit with AWork's result as exit code (0 to 255), so it never runs
  // the parent's copy of gtest or its exit handlers.
  const pid_t pid = fork();
  if (pid == 0) _exit(AWork());
  return pid;
}

// Blocks until the child ends. A child killed by a signal gives -1, so it can never match a code
// that AWork returns.
int ExitCodeOf(pid_t APid) {
  int status = 0;
  waitpid(APid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalSocket, BothEndsSeeTheOtherProcessAndBytesMoveBothWays) {
  TTempFolder dir;
  const std::string path = dir / "sock";
  TLocalListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen(path, 0600, static_cast<uid_t>(-1), &error)) << error;
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket file carries exactly the mode passed to Listen.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const pid_t server = getpid();
  // The child's exit code names the step that failed: 2 for connect or credentials, 3 for the
  // write, 4 for the read or a wrong reply.
  const pid_t child = Fork([&] {
    TLocalSocket s = ConnectLocal(path, 1000);
    TPeerCredentials cred;
    if (!s.Valid() || !s.PeerCredentials(cred) || cred.Pid != server || cred.Uid != geteuid()) return 2;
    if (!s.WriteAll(Bytes("ping"), 2000)) return 3;
    std::array<std::uint8_t, 4> reply{};
    if (!s.ReadAll(reply, 2000) || std::memcmp(reply.data(), "pong", 4) != 0) return 4;
    return 0;
  });
  TLocalSocket conn = listener.Accept(5000);
  ASSERT_TRUE(conn.Valid());
  TPeerCredentials cred;
  ASSERT_TRUE(conn.PeerCredentials(cred));
  // The credentials show the connecting process, not the one that created the listener.
  EXPECT_EQ(cred.Pid, child);
  EXPECT_EQ(cred.Uid, geteuid());
  std::array<std::uint8_t, 4> got{};
  ASSERT_TRUE(conn.ReadAll(got, 2000));
  EXPECT_EQ(std::memcmp(got.data(), "ping", 4), 0);
  ASSERT_TRUE(conn.WriteAll(Bytes("pong"), 2000));
  EXPECT_EQ(ExitCodeOf(child), 0);
  // The peer has gone: a read sees the end instead of waiting out its time.
  std::array<std::uint8_t, 1> more{};
  // If the end of the stream were not seen, this read would block for a full minute before
  // failing.
  EXPECT_FALSE(conn.ReadAll(more, 60000));

  listener.Close();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is removed with the listener";
}

TEST(LocalSocket, SilentPeerAndMissingServerFailInsteadOfHanging) {
  TTempFolder dir;
  std::string error;
  int code = 0;
  // A missing socket file fails at once: the error text mentions connect and code receives ENOENT.
  EXPECT_FALSE(ConnectLocal(dir / "none", 1000, &error, &code).Valid());
  EXPECT_NE(error.find("connect"), std::string::npos);
  EXPECT_EQ(code, ENOENT);

  TLocalListener listener;
  ASSERT_TRUE(listener.Listen(dir / "sock", 0600, static_cast<uid_t>(-1), &error)) << error;
  TLocalSocket client = ConnectLocal(dir / "sock", 1000);
  ASSERT_TRUE(client.Valid());
  TLocalSocket server = listener.Accept(1000);
  ASSERT_TRUE(server.Valid());
  std::array<std::uint8_t, 5> header{};
  // The server accepted but writes nothing, so the 5-byte read fails after 100 ms instead of
  // blocking.
  EXPECT_FALSE(client.ReadAll(header, 100));
  // A server that never accepts: once its queue is full a connect gives up within its time.
  std::vector<TLocalSocket> queued;
  bool refused = false;
  // Every socket stays open in queued, so the listen queue fills up. The loop stops at the first
  // refused connect, with at most 64 tries of 100 ms each.
  for (int i = 0; i < 64 && !refused; ++i) {
    TLocalSocket s = ConnectLocal(dir / "sock", 100);
    refused = !s.Valid();
    queued.push_back(std::move(s));
  }
  EXPECT_TRUE(refused);
}

TEST(LocalSocket, WakeEndsABlockedAccept) {
  TTempFolder dir;
  TLocalListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen(dir / "sock", 0600, static_cast<uid_t>(-1), &error)) << error;
  bool woken = false;
  // A timeout of -1 waits without limit. Only Wake can end this Accept, and it reports that
  // through woken.
  std::thread waiter([&] { EXPECT_FALSE(listener.Accept(-1, &woken).Valid()); });
  listener.Wake();
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(LocalSocket, ExchangeSendsUntilTheHalfCloseAndReadsUntilTheEnd) {
  TTempFolder dir;
  const std::string path = dir / "sock";
  TLocalListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen(path, 0600, static_cast<uid_t>(-1), &error)) << error;
  // The forked child inherits the listening socket and accepts on it. It reads one byte at a time
  // until ReadAll fails at the client's half-close, then answers.
  const pid_t child = Fork([&] {
    TLocalSocket s = listener.Accept(5000);
    std::string request;
    std::uint8_t c = 0;
    while (s.ReadAll({&c, 1}, 2000)) request.push_back(static_cast<char>(c));
    const std::string answer = "got " + request;
    return s.WriteAll(Bytes(answer.c_str()), 2000) ? 0 : 1;
  });
  std::string reply;
  EXPECT_TRUE(ExchangeLocal(path, Bytes("status"), reply, 100, 5000, &error)) << error;
  EXPECT_EQ(reply, "got status");
  EXPECT_EQ(ExitCodeOf(child), 0);

  const pid_t chatty = Fork([&] {
    TLocalSocket s = listener.Accept(5000);
    const std::string big(1000, 'x');
    return s.WriteAll(Bytes(big.c_str()), 2000) ? 0 : 1;
  });
  // The 1000-byte answer is more than this exchange accepts, so it fails with a fixed message
  // rather than cutting the reply short.
  EXPECT_FALSE(ExchangeLocal(path, Bytes("?"), reply, 100, 5000, &error));
  EXPECT_EQ(error, "the answer is too long");
  // Only reaped here: the child's exit code is not checked.
  ExitCodeOf(chatty);
}

TEST(LocalSocket, PathAndFolderRules) {
  TTempFolder dir;
  TLocalListener listener;
  std::string error;
  test::WriteText(dir / "file", "keep");
  // A regular file at the path is refused, and its content stays as it was.
  EXPECT_FALSE(listener.Listen(dir / "file", 0600, static_cast<uid_t>(-1), &error));
  EXPECT_EQ(test::ReadText(dir / "file"), "keep") << "a plain file is never replaced";
  EXPECT_FALSE(listener.Listen("relative/sock", 0600, static_cast<uid_t>(-1), &error));
  EXPECT_FALSE(listener.Listen("", 0600, static_cast<uid_t>(-1), &error));
  // A 201-character path does not fit in sun_path, which holds 108 bytes on Linux.
  EXPECT_FALSE(listener.Listen("/" + std::string(200, 'a'), 0600, static_cast<uid_t>(-1), &error));

  // A socket left behind by an earlier run is replaced.
  ASSERT_TRUE(listener.Listen(dir / "sock", 0600, static_cast<uid_t>(-1), &error)) << error;
  TLocalListener again;
  // A second listener takes over the path although the first one still holds it.
  EXPECT_TRUE(again.Listen(dir / "sock", 0600, static_cast<uid_t>(-1), &error)) << error;

  EXPECT_TRUE(PrepareSocketFolder(dir / "run", &error)) << error;
  struct stat st{};
  ASSERT_EQ(stat((dir / "run").c_str(), &st), 0);
  // The folder is created with mode 0755. Once it is made world-writable, the next call refuses it
  // and names the mode in the error.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(chmod((dir / "run").c_str(), 0777), 0);
  EXPECT_FALSE(PrepareSocketFolder(dir / "run", &error));
  EXPECT_NE(error.find("0777"), std::string::npos) << error;
}

}  // namespace
}  // namespace kelvo
