// The broker's view of the seat against two real X servers, a "user" display and a "greeter"
// display, both requiring a cookie: pictures and input follow the session the seat shows, and a
// server that is not trusted for its session, or a Wayland session, is refused with a reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "client/broker/BrokerDisplay.h"
#include "client/broker/SeatDesktop.h"
#include "platform/LocalSocket.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/client/broker/BrokerTestSupport.h"

namespace kelvo {
namespace {

using testing::TX11Painter;
using testing::TXvfbServer;

class TFakeSessions : public ILoginSessions {
 public:
  std::optional<TLoginSession> ActiveSession() override {
    std::lock_guard<std::mutex> lock(FLock);
    return FActive.empty() ? std::nullopt : Session(FActive);
  }
  std::optional<TLoginSession> Session(const std::string& AId) override {
    auto it = FSessions.find(AId);
    if (it == FSessions.end()) return std::nullopt;
    return it->second;
  }
  void Add(const TLoginSession& ASession) { FSessions[ASession.Id] = ASession; }
  void Activate(const std::string& AId) {
    std::lock_guard<std::mutex> lock(FLock);
    FActive = AId;
  }

 private:
  std::mutex FLock;
  std::map<std::string, TLoginSession> FSessions;
  std::string FActive;
};

TLoginSession XSession(const std::string& AId, const std::string& AClass, const std::string& ADisplay) {
  TLoginSession s;
  s.Id = AId;
  s.Class = AClass;
  s.Type = "x11";
  s.State = "active";
  s.Uid = geteuid();
  s.Display = ADisplay;
  return s;
}

// The colour at a point of the picture a full update paints, as 0xRRGGBB.
std::uint32_t ColourAt(const TBytes& AUpdate, int AX, int AY) {
  TBitmap32 picture;
  ApplyScreenUpdate(picture, AUpdate);
  const std::uint8_t* p = picture.Row(AY) + AX * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST(SeatDesktop, ServesTheDisplayTheSeatShowsAndRefusesUntrustedOnes) {
  test::TTempFolder dir;
  const TBytes cookie{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  test::WriteServerAuthority(dir / "server.auth", cookie);

  std::string error;
  auto greeter = TXvfbServer::Start(320, 240, {"-auth", dir / "server.auth"}, error);
  ASSERT_TRUE(greeter) << error;
  auto user = TXvfbServer::Start(320, 240, {"-auth", dir / "server.auth"}, error);
  ASSERT_TRUE(user) << error;
  int greeterNumber = 0, userNumber = 0;
  ASSERT_TRUE(LocalDisplayNumber(greeter->Display(), greeterNumber));
  ASSERT_TRUE(LocalDisplayNumber(user->Display(), userNumber));

  // This process's clients (the painters, then the broker's own) read the broker's file.
  TBytes both = AuthorityEntry(greeterNumber, cookie);
  const TBytes second = AuthorityEntry(userNumber, cookie);
  both.insert(both.end(), second.begin(), second.end());
  test::WriteText(dir / "broker.auth", std::string(both.begin(), both.end()));
  setenv("XAUTHORITY", (dir / "broker.auth").c_str(), 1);
  TX11Painter greeterPaint(greeter->Display());
  TX11Painter userPaint(user->Display());
  ASSERT_TRUE(greeterPaint.Ok() && userPaint.Ok());
  greeterPaint.Fill(0, 0, 320, 240, 0xC00000);
  userPaint.Fill(0, 0, 320, 240, 0x0000C0);
  greeterPaint.Sync();
  userPaint.Sync();

  auto sessions = std::make_shared<TFakeSessions>();
  sessions->Add(XSession("3", "user", user->Display()));
  sessions->Add(XSession("c1", "greeter", greeter->Display()));
  std::vector<std::string> log;
  TManualTickClock clock;
  TSeatDesktopSetup setup;
  setup.Clock = &clock;
  setup.SessionId = "3";
  setup.Sessions = sessions;
  setup.AuthorityFile = dir / "broker.auth";
  setup.Log = [&log](const std::string& AText) { log.push_back(AText); };
  TSeatDesktop desktop(setup);

  sessions->Activate("c1");
  TBytes update;
  ASSERT_TRUE(desktop.Capture(true, {}, update)) << (log.empty() ? "" : log.back());
  EXPECT_EQ(ColourAt(update, 10, 10), 0xC00000u);
  EXPECT_EQ(log.back(), "Desktop broker serves display " + greeter->Display() + " of session c1");
  struct stat st{};
  ASSERT_EQ(stat((dir / "broker.auth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(desktop.Inject(TInputEvent{1, 1, 100, 50, 0}, {}));
  // The move travels on the injector's own connection: the pointer gets there a moment later.
  int px = -1, py = -1;
  for (int i = 0; i < 200 && !(px == 100 && py == 50); ++i) {
    if (i) usleep(10000);
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(
        greeterPaint.Conn(), xcb_query_pointer(greeterPaint.Conn(), greeterPaint.Root()), nullptr);
    ASSERT_NE(pointer, nullptr);
    px = pointer->root_x;
    py = pointer->root_y;
    free(pointer);
  }
  EXPECT_EQ(px, 100);
  EXPECT_EQ(py, 50);

  // Back to the user's session: its server runs as this test's user, which only a login screen
  // may do. As root the test's "user" server is root's and is served.
  sessions->Activate("3");
  const bool served = desktop.Capture(true, {}, update);
  if (geteuid() == 0) {
    ASSERT_TRUE(served);
    EXPECT_EQ(ColourAt(update, 10, 10), 0x0000C0u);
  } else {
    EXPECT_FALSE(served);
    EXPECT_EQ(log.back(), "Desktop broker cannot serve the screen: the X server of display " + user->Display() +
                              " runs as user " + std::to_string(geteuid()));
    EXPECT_FALSE(desktop.Inject(TInputEvent{2, 1, 5, 5, 0}, {}));
  }

  TLoginSession wayland = XSession("c2", "greeter", "");
  wayland.Type = "wayland";
  sessions->Add(wayland);
  sessions->Activate("c2");
  EXPECT_FALSE(desktop.Capture(true, {}, update));
  EXPECT_EQ(log.back(),
            "Desktop broker cannot serve the screen: session c2 is a Wayland session, which cannot be captured "
            "through X11");

  // A server that has gone is noticed at the next check of the server, within a second.
  sessions->Activate("c1");
  ASSERT_TRUE(desktop.Capture(true, {}, update));
  greeter.reset();
  clock.Advance(1000);
  EXPECT_FALSE(desktop.Capture(true, {}, update));
  EXPECT_NE(log.back().find("no X server answers on"), std::string::npos) << log.back();
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Something that listens where an X server would, run by an ordinary user (nobody when the
// test runs as root, else the test's own user).
class TFakeServer {
 public:
  explicit TFakeServer(const std::string& AFolder) {
    int ready[2];
    if (pipe(ready) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(ready[0]);
      if (geteuid() == 0 && setuid(65534) != 0) _exit(1);
      TLocalListener listener;
      if (!listener.Listen(AFolder + "/X77", 0777, static_cast<uid_t>(-1), nullptr)) _exit(2);
      const char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(3);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char got = 0;
    FReady = read(ready[0], &got, 1) == 1;
    close(ready[0]);
  }
  ~TFakeServer() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  bool Ready() const { return FReady; }
  uid_t Uid() const { return geteuid() == 0 ? 65534 : geteuid(); }

 private:
  pid_t FPid = -1;
  bool FReady = false;
};

TEST(SeatDesktop, OnlyRootOrTheLoginScreensOwnUserMayRunTheServer) {
  test::TTempFolder dir;
  chmod(dir.Path().c_str(), 0777);
  TFakeServer server(dir.Path());
  ASSERT_TRUE(server.Ready());
  struct TCase {
    const char* Class;
    uid_t SessionUid;
    std::string Why;
  };
  const std::vector<TCase> cases{
      {"greeter", server.Uid() + 1, "the X server of display :77 runs as user " + std::to_string(server.Uid())},
      {"user", server.Uid(), "the X server of display :77 runs as user " + std::to_string(server.Uid())},
      {"greeter", server.Uid(), "the X server of display :77 names no authority file"},
  };
  for (const TCase& c : cases) {
    TLoginSession session = XSession("c5", c.Class, ":77");
    session.Uid = c.SessionUid;
    TTrustedServer trusted;
    std::string why;
    EXPECT_FALSE(CheckSessionServer(session, dir.Path(), trusted, &why));
    EXPECT_EQ(why, c.Why) << c.Class;
  }
}

}  // namespace
}  // namespace kelvo
