// Two Kelvo GUIs on their own X displays with a real relay on loopback: both register (the ID
// in their program logs and event logs), Copy puts the nine digits on the clipboard, and Connect
// from one to the other gives both ends CONNECTED with the same check number.
#include <gtest/gtest.h>

#include "tests/support/GuiSessionRig.h"

namespace kelvo::testing {
namespace {

TEST(KelvoTwoGuisTest, RegisterCopyAndConnect) {
  TGuiSessionRig rig;
  std::string error;
  TKelvoGui* a = rig.Start("a", {}, error);
  ASSERT_NE(a, nullptr) << error;
  TKelvoGui* b = rig.Start("b", {}, error);
  ASSERT_NE(b, nullptr) << error;
  ASSERT_TRUE(rig.WaitRegistered(30000)) << a->Process().Output() << b->Process().Output() << a->Log();
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_NE(a->Log().find("Server 127.0.0.1:" + std::to_string(rig.RelayPort())), std::string::npos) << a->Log();
  // The window shows the ID once registered.
  int x = 0, y = 0;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return a->Point(0, 0, x, y); }, 10000));
  a->Display().SaveScreenshot("kelvo-gui-registered");

  // Copy (the button under the ID): the nine digits on the CLIPBOARD selection.
  ASSERT_TRUE(a->Point(72 + 24 + 45, 132 + 134 + 16, x, y));
  ASSERT_TRUE(a->Display().Click(x, y));
  std::string clip;
  EXPECT_TRUE(TX11Session::WaitFor([&] { return (clip = a->Display().Clipboard()) == a->ID(); }, 10000)) << clip;

  // B types A's ID into the partner box and presses Enter.
  ASSERT_TRUE(b->ConnectTo(a->ID()));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !a->Check().empty() && !b->Check().empty(); }, 30000))
      << "A: " << a->Events() << "\nB: " << b->Events() << "\n" << b->Log();
  EXPECT_EQ(a->Check(), b->Check());
  EXPECT_NE(b->Events().find("CONNECTING " + a->ID()), std::string::npos);
  b->Display().SaveScreenshot("kelvo-gui-connected");
  EXPECT_EQ(TGuiSessionRig::Stop(*a), 0);
  EXPECT_EQ(TGuiSessionRig::Stop(*b), 0);
  // Both ends ran a real session and took it down cleanly.
  for (auto* gui : {a, b}) EXPECT_NE(gui->Log().find("[sess] destroy end"), std::string::npos) << gui->Log();
}

}  // namespace
}  // namespace kelvo::testing
