// The GUI's desktop probe: a login or lock screen in front of the seat is not the normal
// desktop; the answer is re-read after a quarter of a second, not on every capture tick.
#include <gtest/gtest.h>

#include "client/broker/BrokerHandOver.h"

namespace kelvo {
namespace {

class TOneSession : public ILoginSessions {
 public:
  std::optional<TLoginSession> ActiveSession() override {
    ++Reads;
    return Active;
  }
  std::optional<TLoginSession> Session(const std::string&) override { return std::nullopt; }
  std::optional<TLoginSession> Active;
  int Reads = 0;
};

TEST(DesktopProbe, LoginAndLockScreensAreNotTheNormalDesktop) {
  auto sessions = std::make_shared<TOneSession>();
  TManualTickClock clock;
  TLogindDesktopProbe probe(sessions, clock);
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

}  // namespace
}  // namespace kelvo
