// The login sessions as sd-login reads them from the login manager's records, written by hand
// in a private mount namespace.
#include <gtest/gtest.h>

#include "platform/LoginSessions.h"
#include "tests/support/LogindFixture.h"

namespace kelvo {
namespace {

using testing::TFakeSession;
using testing::TLogindFixture;

TEST(LoginSessions, ReadsTheSeatsActiveSessionAndItsRecord) {
  std::string reason;
  // Enter returns null and fills reason when the private namespace cannot be set up; the test is
  // then skipped rather than failed.
  std::unique_ptr<TLogindFixture> logind = TLogindFixture::Enter(reason);
  if (!logind) GTEST_SKIP() << reason;
  std::unique_ptr<ILoginSessions> sessions = CreateLogindSessions();
  EXPECT_FALSE(sessions->ActiveSession()) << "no session is active yet";

  // The user session sets no Class, Type or state, so the values checked below come from the
  // fixture's defaults: "user", "x11" and "active".
  TFakeSession user;
  user.Id = "c4";
  user.User = logind->AddUser("kelvo-ann");
  user.Display = ":7";
  user.Leader = 4242;
  TFakeSession greeter;
  greeter.Id = "c9";
  greeter.User = logind->AddUser("kelvo-greeter");
  greeter.Class = "greeter";
  greeter.Type = "wayland";
  logind->WriteSession(user);
  logind->WriteSession(greeter);
  logind->SetActive("c4");

  std::optional<TLoginSession> active = sessions->ActiveSession();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Id, "c4");
  EXPECT_EQ(active->Uid, user.User.Uid);
  EXPECT_EQ(active->Class, "user");
  EXPECT_EQ(active->Type, "x11");
  EXPECT_EQ(active->State, "active");
  EXPECT_EQ(active->Display, ":7");
  EXPECT_EQ(active->Leader, 4242);

  // Once the greeter is active, c4 still exists but reports "online" instead of "active".
  logind->SetActive("c9");
  active = sessions->ActiveSession();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Class, "greeter");
  EXPECT_EQ(active->Type, "wayland");
  EXPECT_EQ(active->Display, "");
  std::optional<TLoginSession> behind = sessions->Session("c4");
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->State, "online");

  user.Closing = true;
  logind->WriteSession(user);
  EXPECT_EQ(sessions->Session("c4")->State, "closing");
  logind->RemoveSession("c4");
  // A removed session, or an id that was never written, gives an empty optional.
  EXPECT_FALSE(sessions->Session("c4"));
  EXPECT_FALSE(sessions->Session("no-such"));
  logind->SetActive("");
  EXPECT_FALSE(sessions->ActiveSession());
  // ActiveSession ran four times, so at least three reads of the seat record show the seat is read
  // again on each call.
  EXPECT_GE(logind->SeatReads(), 3);
}

}  // namespace
}  // namespace kelvo
