// Agent mode on a virtual clock: when the console counts as changed, the thread checks and the
// log lines; and the display helpers that need no X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/broker/BrokerDisplay.h"
#include "client/broker/DesktopBrokerAgent.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

// Builds a login session with only Id, Class and State set; the state defaults to "active", which
// the cases below treat as a session in front of the seat.
TLoginSession Session(const std::string& AId, const std::string& AClass, const std::string& AState = "active") {
  TLoginSession s;
  s.Id = AId;
  s.Class = AClass;
  s.State = AState;
  return s;
}

// ConsoleChange answers for agent session "3": no value means the agent stays, otherwise it names
// the session that now holds the console. A greeter, a lock screen or an empty gap between
// sessions leave it in place. Another user's session "5" gives "5". When its own session is gone,
// the greeter "c1" in front is named. When its own session is closing and nothing is active, the
// result is "-1".
TEST(DesktopBrokerAgent, ConsoleChangesOnlyForAnotherUserSessionOrTheOwnEnding) {
  const auto own = Session("3", "user");
  struct TCase {
    const char* Name;
    std::optional<TLoginSession> Own;
    std::optional<TLoginSession> Active;
    std::optional<std::string> Change;
  };
  const std::vector<TCase> cases{
      {"own active", own, own, std::nullopt},
      {"greeter in front", own, Session("c1", "greeter"), std::nullopt},
      {"lock screen in front", own, Session("c2", "lock-screen"), std::nullopt},
      {"nothing active while switching", own, std::nullopt, std::nullopt},
      {"another user", own, Session("5", "user"), "5"},
      {"own session gone", std::nullopt, Session("c1", "greeter"), "c1"},
      {"own session closing", Session("3", "user", "closing"), std::nullopt, "-1"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ConsoleChange("3", c.Own, c.Active), c.Change) << c.Name;
}

// A scripted world for RunAgentLoop. Each Sleep advances the manual clock and then calls At with
// the time since the loop began. The 1000 subtracted there and in StartBrokerThread makes the
// first start log as "start at 0", as the expected logs show.
struct TAgentWorld {
  TManualTickClock Clock;
  std::optional<TLoginSession> Own = Session("3", "user");
  std::optional<TLoginSession> Active = Session("3", "user");
  std::vector<std::string> Log;
  int Starts = 0;
  int Stops = 0;
  // Each Sleep counts this down and returns false once it reaches zero, which the loop takes as
  // its stop signal. The default of 1000 only bounds a test that should end some other way.
  int SleepsLeft = 1000;
  // Runs something at a given time (ms since start).
  std::function<void(std::uint64_t)> At;
  // Makes ActiveSession throw, to drive the loop's error path.
  bool Throw = false;

  TAgentActions Actions() {
    TAgentActions a;
    a.ActiveSession = [this] {
      if (Throw) throw std::runtime_error("bus gone");
      return Active;
    };
    // Ignores the id it is asked about and returns whatever Own holds.
    a.Session = [this](const std::string&) { return Own; };
    a.StartBrokerThread = [this] {
      ++Starts;
      Log.push_back("start at " + std::to_string(Clock.TickMs() - 1000));
    };
    a.StopBrokerThread = [this] { ++Stops; };
    a.Log = [this](const std::string& AText) { Log.push_back(AText); };
    a.Sleep = [this](int AMs) {
      Clock.Advance(static_cast<std::uint64_t>(AMs));
      if (At) At(Clock.TickMs() - 1000);
      // With SleepsLeft at 3, the first two sleeps return true and the third returns false.
      return --SleepsLeft > 0;
    };
    return a;
  }
};

// The greeter that comes to the front at 4000 ms changes nothing, so the thread is started again
// at 5000 and 10000 and never stopped in between. At 12000 user 7 takes the console, the loop logs
// its exit, stops the thread once and returns 0.
TEST(DesktopBrokerAgent, LeavesWhenAnotherUserTakesTheConsoleAndKeepsItsThreadMeanwhile) {
  TAgentWorld w;
  w.At = [&w](std::uint64_t ANow) {
    if (ANow == 4000) w.Active = Session("c1", "greeter");
    if (ANow == 12000) w.Active = Session("7", "user");
  };
  EXPECT_EQ(RunAgentLoop("3", w.Clock, w.Actions()), 0);
  const std::vector<std::string> expected{"Desktop broker started in session 3", "start at 0", "start at 5000",
                                          "start at 10000", "Desktop broker in session 3 exiting (console now 7)"};
  EXPECT_EQ(w.Log, expected);
  EXPECT_EQ(w.Stops, 1);
}

// The stop signal leaves with the console still at 3. A throwing bus logs the error just before
// the exit line and still stops the thread and returns 0. A bad session id returns 1 after a
// single log line, without starting anything.
TEST(DesktopBrokerAgent, StopSignalErrorsAndAMissingSessionId) {
  TAgentWorld stopped;
  stopped.SleepsLeft = 3;
  EXPECT_EQ(RunAgentLoop("3", stopped.Clock, stopped.Actions()), 0);
  EXPECT_EQ(stopped.Log.back(), "Desktop broker in session 3 exiting (console now 3)");
  EXPECT_EQ(stopped.Stops, 1);

  TAgentWorld failing;
  failing.Throw = true;
  EXPECT_EQ(RunAgentLoop("3", failing.Clock, failing.Actions()), 0);
  EXPECT_EQ(failing.Log[failing.Log.size() - 2], "Desktop broker error: bus gone");
  EXPECT_EQ(failing.Stops, 1);

  // An empty id, a path, a space and a slash are all refused before any thread starts.
  for (const char* id : {"", "../x", "3 4", "a/b"}) {
    TAgentWorld none;
    EXPECT_EQ(RunAgentLoop(id, none.Clock, none.Actions()), 1) << id;
    EXPECT_EQ(none.Log, std::vector<std::string>{"Agent could not read its session id"});
    EXPECT_EQ(none.Starts, 0);
  }
}

// ":N" and ":N.S" both yield N. A missing colon, a host or "unix" prefix, non-digits, a dangling
// dot and a number too large for an int are refused.
TEST(BrokerDisplay, LocalDisplayNumbers) {
  const std::vector<std::pair<std::string, int>> good{{":0", 0}, {":12", 12}, {":1.0", 1}};
  for (const auto& [name, number] : good) {
    int n = -1;
    EXPECT_TRUE(LocalDisplayNumber(name, n)) << name;
    EXPECT_EQ(n, number) << name;
  }
  for (const char* bad : {"", ":", "0", "host:0", ":a", ":1.", ":1.x", ":99999999999", "unix:0"}) {
    int n = -1;
    EXPECT_FALSE(LocalDisplayNumber(bad, n)) << bad;
  }
}

// The cookie for display 7 is found past display 4's entry. It is refused for a display with no
// entry, for an owner other than the expected uid, through a symlink, and from a file cut short.
TEST(BrokerDisplay, CookieOnlyFromAPlainAuthorityFileOfTheServersUser) {
  test::TTempFolder dir;
  const TBytes cookie{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Another display's entry first, then ours.
  TBytes file = AuthorityEntry(4, TBytes(16, 0xEE));
  const TBytes ours = AuthorityEntry(7, cookie);
  file.insert(file.end(), ours.begin(), ours.end());
  test::WriteText(dir / "auth", std::string(file.begin(), file.end()));
  TBytes got;
  std::string why;
  ASSERT_TRUE(ReadDisplayCookie(dir / "auth", geteuid(), 7, got, &why)) << why;
  EXPECT_EQ(got, cookie);
  EXPECT_FALSE(ReadDisplayCookie(dir / "auth", geteuid(), 9, got, &why));
  EXPECT_EQ(why, "its authority file has no cookie for display :9");
  EXPECT_FALSE(ReadDisplayCookie(dir / "auth", geteuid() + 1, 7, got, &why));
  std::filesystem::create_symlink(dir / "auth", dir / "link");
  EXPECT_FALSE(ReadDisplayCookie(dir / "link", geteuid(), 7, got, &why));
  // Keeps only the first 20 bytes, which the test expects too short to give even display 4's
  // cookie.
  test::WriteText(dir / "cut", std::string(file.begin(), file.begin() + 20));
  EXPECT_FALSE(ReadDisplayCookie(dir / "cut", geteuid(), 4, got, &why));
}

}  // namespace
}  // namespace kelvo
