// The service loop on a virtual clock with stand-in sessions, broker and window launches.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "client/host/KelvoServiceHostLoop.h"

namespace kelvo {
namespace {

class TFakeSessions final : public ILoginSessions {
 public:
  std::map<std::string, TLoginSession> Sessions;
  std::string Active;
  void Add(const std::string& AId, const std::string& AClass, uid_t AUid, const std::string& AState = "online") {
    Sessions[AId] = TLoginSession{AId, AClass, "x11", AState, AUid, ":0", 0};
  }
  std::optional<TLoginSession> ActiveSession() override { return Session(Active); }
  std::optional<TLoginSession> Session(const std::string& AId) override {
    auto it = Sessions.find(AId);
    if (it == Sessions.end()) return std::nullopt;
    return it->second;
  }
};

struct TWorld {
  TManualTickClock Clock{0};
  TFakeSessions Sessions;
  bool ServiceMode = true;
  bool Safe = true;
  TMarkerState Window = TMarkerState::msFree;
  TLaunchResult::TKind WindowLaunch = TLaunchResult::lkStarted;
  std::set<pid_t> LiveBrokers;
  pid_t NextPid = 100;
  std::vector<std::string> Log;
  std::vector<std::string> Events;  // "broker 2", "window 2", "kill 100"
  std::vector<std::uint64_t> WindowTicks;
  bool RestartAsked = false;
  std::unique_ptr<TServiceLoopCore> Core;

  TWorld() {
    TServiceLoopActions a;
    a.ServiceMode = [this] { return ServiceMode; };
    a.ProgramSafe = [this](std::string* AWhy) {
      *AWhy = "/opt/kelvo is writable by group or others";
      return Safe;
    };
    a.LaunchBroker = [this](const TLoginSession& S) {
      Events.push_back("broker " + S.Id);
      LiveBrokers.insert(NextPid);
      return TLaunchResult{TLaunchResult::lkStarted, NextPid++, ""};
    };
    a.BrokerAlive = [this](pid_t P) { return LiveBrokers.count(P) != 0; };
    a.TerminateBroker = [this](pid_t P) {
      Events.push_back("kill " + std::to_string(P));
      LiveBrokers.erase(P);
    };
    a.WindowState = [this](const TLoginSession&) { return Window; };
    a.LaunchWindow = [this](const TLoginSession& S) {
      Events.push_back("window " + S.Id);
      WindowTicks.push_back(Clock.TickMs());
      if (WindowLaunch != TLaunchResult::lkStarted) return TLaunchResult{WindowLaunch, 0, "no X display"};
      return TLaunchResult{TLaunchResult::lkStarted, 500, ""};
    };
    a.UpdaterStep = [this] { return RestartAsked; };
    a.Log = [this](const std::string& T) { Log.push_back(T); };
    Core = std::make_unique<TServiceLoopCore>(Clock, Sessions, a);
  }
  // Turns the loop every 2 s for AMs of virtual time.
  void Run(std::uint64_t AMs) {
    for (std::uint64_t t = 0; t < AMs; t += KServiceTurnMs) {
      Core->Turn();
      Clock.Advance(KServiceTurnMs);
    }
  }
  std::vector<std::string> Take(std::vector<std::string>& AList) { return std::exchange(AList, {}); }
};

TEST(ServiceLoop, OneTurnTable) {
  struct TCase {
    const char* Name;
    const char* ActiveClass;  // null: no active session
    bool ServiceMode;
    TMarkerState Window;
    bool Safe;
    TLaunchResult::TKind WindowLaunch;
    std::vector<std::string> Events;
    std::vector<std::string> Log;
  };
  using M = TMarkerState;
  const auto ok = TLaunchResult::lkStarted;
  const std::vector<TCase> cases = {
      {"signed in, service mode", "user", true, M::msFree, true, ok, {"broker 2", "window 2"},
       {"Launched agent (pid 100) in session 2", "Service mode: started Kelvo Out (pid 500) for the user in session 2"}},
      {"service mode off", "user", false, M::msFree, true, ok, {"broker 2"}, {"Launched agent (pid 100) in session 2"}},
      {"window running", "user", true, M::msHeld, true, ok, {"broker 2"}, {"Launched agent (pid 100) in session 2"}},
      {"cannot tell", "user", true, M::msUnknown, true, ok, {"broker 2"}, {"Launched agent (pid 100) in session 2"}},
      {"nobody signed in", "greeter", true, M::msFree, true, ok, {"broker 2"}, {"Launched agent (pid 100) in session 2"}},
      {"no active session", nullptr, true, M::msFree, true, ok, {}, {}},
      {"program not safe", "user", true, M::msFree, false, ok, {},
       {"Program file is not safe to run as root, staying idle: /opt/kelvo is writable by group or others"}},
      {"no display", "user", true, M::msFree, true, TLaunchResult::lkNoEnvironment, {"broker 2", "window 2"},
       {"Launched agent (pid 100) in session 2", "Starting Kelvo Out for the user in session 2 failed: no X display"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWorld w;
    w.Clock.Advance(KFirstTrayLaunchMs);
    if (c.ActiveClass) {
      w.Sessions.Add("2", c.ActiveClass, 1000);
      w.Sessions.Active = "2";
    }
    w.ServiceMode = c.ServiceMode;
    w.Window = c.Window;
    w.Safe = c.Safe;
    w.WindowLaunch = c.WindowLaunch;
    EXPECT_TRUE(w.Core->Turn());
    EXPECT_EQ(w.Events, c.Events);
    EXPECT_EQ(w.Log, c.Log);
  }
}

TEST(ServiceLoop, TrayLaunchTimingAndRetry) {
  TWorld w;
  w.Sessions.Add("2", "user", 1000);
  w.Sessions.Active = "2";
  w.Run(60000);  // the window never shows up as running, so every chance is taken
  ASSERT_GE(w.WindowTicks.size(), 3u);
  EXPECT_GE(w.WindowTicks[0], KFirstTrayLaunchMs);
  EXPECT_LT(w.WindowTicks[0], KFirstTrayLaunchMs + KServiceTurnMs);
  for (std::size_t i = 1; i < w.WindowTicks.size(); ++i) {
    EXPECT_GE(w.WindowTicks[i] - w.WindowTicks[i - 1], KTrayLaunchSpacingMs);
    EXPECT_LT(w.WindowTicks[i] - w.WindowTicks[i - 1], KTrayLaunchSpacingMs + KServiceTurnMs);
  }
  // A window that runs is left alone.
  w.Window = TMarkerState::msHeld;
  w.Take(w.Events);
  w.Run(60000);
  EXPECT_EQ(w.Events, std::vector<std::string>{});

  // Without a display the launch is not made, and the reason is logged once only.
  TWorld dark;
  dark.Sessions.Add("2", "user", 1000);
  dark.Sessions.Active = "2";
  dark.WindowLaunch = TLaunchResult::lkNoEnvironment;
  dark.Run(60000);
  EXPECT_GE(dark.WindowTicks.size(), 3u);
  EXPECT_EQ(std::count(dark.Log.begin(), dark.Log.end(),
                       "Starting Kelvo Out for the user in session 2 failed: no X display"),
            1);
}

TEST(ServiceLoop, BrokerFollowsTheConsoleSession) {
  TWorld w;
  w.ServiceMode = false;
  w.Sessions.Add("2", "user", 1000);
  w.Sessions.Add("5", "greeter", 110);
  w.Sessions.Add("3", "user", 1001);
  w.Sessions.Active = "2";
  w.Run(2000);
  EXPECT_EQ(w.Take(w.Events), std::vector<std::string>{"broker 2"});

  // A lock screen or greeter in front keeps the user's session and its broker.
  w.Sessions.Active = "5";
  w.Run(10000);
  EXPECT_EQ(w.Take(w.Events), std::vector<std::string>{});

  // The broker that ends is started again on the next turn.
  w.LiveBrokers.clear();
  w.Run(2000);
  EXPECT_EQ(w.Take(w.Events), std::vector<std::string>{"broker 2"});

  // Another user's session becomes active: the old broker goes, a new one starts there.
  w.Sessions.Active = "3";
  w.Take(w.Log);
  w.Run(2000);
  EXPECT_EQ(w.Take(w.Events), (std::vector<std::string>{"kill 101", "broker 3"}));
  EXPECT_EQ(w.Log, (std::vector<std::string>{"Console session changed to 3; relaunching agent",
                                             "Launched agent (pid 102) in session 3"}));

  // The user's session closes behind the greeter: the greeter is the console session.
  w.Sessions.Active = "5";
  w.Sessions.Sessions["3"].State = "closing";
  w.Run(2000);
  EXPECT_EQ(w.Take(w.Events), (std::vector<std::string>{"kill 102", "broker 5"}));

  // No active session while sessions switch: the broker is kept.
  w.Sessions.Active = "";
  w.Run(4000);
  EXPECT_EQ(w.Take(w.Events), std::vector<std::string>{});

  // Leaving the loop ends the broker; the updater's restart request leaves it.
  w.RestartAsked = true;
  EXPECT_FALSE(w.Core->Turn());
  w.Core->Leave();
  EXPECT_EQ(w.Take(w.Events), std::vector<std::string>{"kill 103"});
}

}  // namespace
}  // namespace kelvo
