// The GUI's desktop probe: a login or lock screen in front of the GUI's own session is not the
// normal desktop; the answer is re-read after a quarter of a second, not on every capture tick.
#include <gtest/gtest.h>

#include "client/broker/BrokerHandOver.h"

namespace kelvo {
namespace {

TLoginSession Login(const std::string& AId, const std::string& AClass, const std::string& AState) {
  TLoginSession s;
  s.Id = AId;
  s.Class = AClass;
  s.Type = "x11";
  s.State = AState;
  return s;
}

class TSeat : public ILoginSessions {
 public:
  std::optional<TLoginSession> ActiveSession() override {
    ++Reads;
    return Active;
  }
  std::optional<TLoginSession> Session(const std::string& AId) override {
    if (Own && Own->Id == AId) return Own;
    return std::nullopt;
  }
  std::optional<TLoginSession> Active;
  std::optional<TLoginSession> Own = Login("c1", "user", "online");
  int Reads = 0;
};

TEST(DesktopProbe, LoginAndLockScreensAreNotTheNormalDesktop) {
  auto sessions = std::make_shared<TSeat>();
  TManualTickClock clock;
  TLogindDesktopProbe probe(sessions, "c1", clock);
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {"user", true}, {"greeter", false}, {"lock-screen", false}, {std::nullopt, true}, {"user", true}};
  for (const auto& [cls, normal] : cases) {
    sessions->Active = std::nullopt;
    if (cls) {
      sessions->Active = TLoginSession{};
      sessions->Active->Class = *cls;
    }
    clock.Advance(250);
    EXPECT_EQ(probe.IsNormalDesktop(), normal) << cls.value_or("none");
  }
  const int reads = sessions->Reads;
  sessions->Active->Class = "greeter";
  clock.Advance(249);
  EXPECT_TRUE(probe.IsNormalDesktop());
  EXPECT_EQ(sessions->Reads, reads);
  clock.Advance(1);
  EXPECT_FALSE(probe.IsNormalDesktop());
}

// The seat's login screen hides only the sessions of that seat: a GUI whose own session stays
// active (a remote one), or is not known at all, keeps its own desktop.
TEST(DesktopProbe, ALoginScreenHidesOnlyTheSeatsOwnSessions) {
  auto sessions = std::make_shared<TSeat>();
  sessions->Active = Login("c9", "greeter", "active");
  TManualTickClock clock;
  struct TCase {
    const char* Name;
    std::string OwnId;
    std::optional<TLoginSession> Own;
    bool Normal;
  };
  const std::vector<TCase> cases{
      {"own session behind the login screen", "c1", Login("c1", "user", "online"), false},
      {"own session still active (no seat)", "c1", Login("c1", "user", "active"), true},
      {"own session gone", "c1", std::nullopt, true},
      {"no session id", "", Login("c1", "user", "online"), true},
  };
  for (const TCase& c : cases) {
    sessions->Own = c.Own;
    TLogindDesktopProbe probe(sessions, c.OwnId, clock);
    EXPECT_EQ(probe.IsNormalDesktop(), c.Normal) << c.Name;
  }
}

}  // namespace
}  // namespace kelvo
