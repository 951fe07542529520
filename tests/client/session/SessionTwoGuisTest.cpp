// Two Kelvo GUIs on their own X displays with the real relay on loopback, driven as people would:
// the helper types the partner's ID and presses Enter, the person at the helped PC answers the
// consent dialog with a click or a key, and the helper's viewer shows the helped display, where
// the x11-probe covers the screen with four coloured quadrants and reports the input it gets.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/session/UnattendedPassword.h"
#include "tests/client/net/LineProcess.h"
#include "tests/support/GuiSessionRig.h"

namespace kelvo::testing {
namespace {

using test::TLineProcess;

constexpr int KHelpedW = 640, KHelpedH = 480;
// Large enough for the viewer's 1280x760 window, so the picture is shown at its own size.
constexpr int KHelperW = 1600, KHelperH = 1000;
constexpr const char* KConsentTitle = "someone wants to help you$";
constexpr const char* KViewerTitle = "^Kelvo Out - .* - check number";
constexpr int KViewerBar = 56;
constexpr int KPointerBox = 24;  // the helped pointer is drawn into the picture: skipped around it

QRgb Quadrant(int AX, int AY) {
  const bool right = AX >= KHelpedW / 2, bottom = AY >= KHelpedH / 2;
  return bottom ? (right ? qRgb(255, 255, 255) : qRgb(0, 0, 255)) : (right ? qRgb(0, 255, 0) : qRgb(255, 0, 0));
}

class SessionTwoGuis : public ::testing::Test {
 protected:
  // Starts both GUIs (AHelpedIni: more settings for the helped one), covers the helped display
  // with the probe and lets the helper connect to the helped PC's ID.
  void Connect(const std::string& AHelpedIni = {}) {
    std::string error;
    Helped = Rig->Start("helped", {{KHelpedW, KHelpedH, false}, AHelpedIni, {}}, error);
    ASSERT_NE(Helped, nullptr) << error;
    Helper = Rig->Start("helper", {{KHelperW, KHelperH, false}, "[Viewer]\r\nScale=2\r\n", {}}, error);
    ASSERT_NE(Helper, nullptr) << error;
    ASSERT_TRUE(Rig->WaitRegistered(30000)) << Helped->Log() << Helper->Log();
    Probe = std::make_unique<TLineProcess>(std::vector<std::string>{test::BinDir() + "/x11-probe", "--display",
                                                                    Helped->Display().Display()});
    ASSERT_TRUE(Probe->WaitLine("READY", 10)) << Probe->Output();
    // The helped pointer rests in a known place, away from the quadrant borders.
    ASSERT_TRUE(Helped->Display().MoveTo(KPointerX, KPointerY));
    ASSERT_TRUE(Helper->ConnectTo(Helped->ID()));
  }

  // The consent dialog on the helped display; false when it did not come within AMs.
  bool ConsentShown(int AMs, int& AX, int& AY) const {
    int w = 0, h = 0;
    return TX11Session::WaitFor([&] { return Helped->FindWindow(KConsentTitle, AX, AY, w, h); }, AMs);
  }

  // Clicks one of the dialog's three buttons (left to right: 0 Deny, 1 View only, 2 Allow control).
  void Answer(int AButton) {
    int x = 0, y = 0;
    ASSERT_TRUE(ConsentShown(20000, x, y)) << Helped->Log();
    ASSERT_TRUE(Helped->Display().Click(x + 24 + AButton * 166 + 70, y + 196 + 24));
    ASSERT_TRUE(Helped->Display().MoveTo(KPointerX, KPointerY));
  }

  // Where the viewer draws the remote picture on the helper's screen.
  bool PictureOrigin(int& AX, int& AY) const {
    int x = 0, y = 0, w = 0, h = 0;
    if (!Helper->FindWindow(KViewerTitle, x, y, w, h)) return false;
    AX = x + (w - KHelpedW) / 2;
    AY = y + KViewerBar + (h - KViewerBar - KHelpedH) / 2;
    return true;
  }

  // Pixels of the viewer's picture more than ATolerance off the quadrants in any channel (the
  // box around the helped pointer aside); -1 while there is no viewer.
  long Mismatches(int ATolerance) const {
    int ox = 0, oy = 0;
    if (!PictureOrigin(ox, oy)) return -1;
    const QImage shot = Helper->Display().Screenshot();
    long bad = 0;
    for (int y = 0; y < KHelpedH; ++y)
      for (int x = 0; x < KHelpedW; ++x) {
        if (std::abs(x - KPointerX) < KPointerBox && std::abs(y - KPointerY) < KPointerBox) continue;
        if (!shot.valid(ox + x, oy + y)) return -1;
        const QRgb got = shot.pixel(ox + x, oy + y), want = Quadrant(x, y);
        if (std::abs(qRed(got) - qRed(want)) > ATolerance || std::abs(qGreen(got) - qGreen(want)) > ATolerance ||
            std::abs(qBlue(got) - qBlue(want)) > ATolerance)
          ++bad;
      }
    return bad;
  }

  // The helped side sends H.264 once its encoder is made; tiles are exact.
  int Tolerance() const { return Helped->Log().find("[sess] H.264 encoder: ") != std::string::npos ? 16 : 0; }

  // Waits until the helper's viewer shows the helped display.
  bool PictureArrives(int AMs, long& AMismatches) const {
    return TX11Session::WaitFor([&] { return (AMismatches = Mismatches(Tolerance())) == 0; }, AMs);
  }

  // Clicks at (AX, AY) of the remote picture in the viewer and types ATyped there.
  void UseViewer(int AX, int AY, const std::string& ATyped) {
    int ox = 0, oy = 0;
    ASSERT_TRUE(PictureOrigin(ox, oy));
    ASSERT_TRUE(Helper->Display().Click(ox + AX, oy + AY));
    ASSERT_TRUE(Helper->Display().Type(ATyped));
  }

  bool ProbeGot(const std::string& ALine, double ASeconds) { return Probe->WaitLine(ALine, ASeconds).has_value(); }

  static constexpr int KPointerX = 600, KPointerY = 440;
  std::unique_ptr<TGuiSessionRig> Rig = std::make_unique<TGuiSessionRig>();
  TKelvoGui* Helped = nullptr;
  TKelvoGui* Helper = nullptr;
  std::unique_ptr<TLineProcess> Probe;
};

TEST_F(SessionTwoGuis, AllowControlShowsThePictureAndTakesInput) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  int x = 0, y = 0;
  ASSERT_TRUE(ConsentShown(20000, x, y)) << Helped->Log() << Helper->Events();
  Helped->Display().SaveScreenshot("session-consent-dialog");
  ASSERT_NO_FATAL_FAILURE(Answer(2));
  long bad = 0;
  ASSERT_TRUE(PictureArrives(20000, bad)) << bad << " pixels off (tolerance " << Tolerance() << ")\n"
                                          << Helper->Log() << Helped->Log();
  Helper->Display().SaveScreenshot("session-viewer-remote-picture");
  EXPECT_NE(Helped->Log().find("[sess] consent: control"), std::string::npos) << Helped->Log();
  int w = 0, h = 0;
  EXPECT_TRUE(Helper->FindWindow(" - you have control", x, y, w, h));

  ASSERT_NO_FATAL_FAILURE(UseViewer(100, 50, "ab"));
  for (const char* want : {"BUTTON press 1 100 50", "BUTTON release 1 100 50", "KEY press a", "KEY release a",
                           "KEY press b", "KEY release b"})
    EXPECT_TRUE(ProbeGot(want, 10)) << want << "\n" << Probe->Output() << Helped->Log();
}

TEST_F(SessionTwoGuis, ViewOnlyShowsThePictureAndTakesNoInput) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Answer(1));
  long bad = 0;
  ASSERT_TRUE(PictureArrives(20000, bad)) << bad << " pixels off\n" << Helper->Log() << Helped->Log();
  ASSERT_NO_FATAL_FAILURE(UseViewer(100, 50, "ab"));
  // The same input reaches the probe within a moment in control mode.
  EXPECT_FALSE(ProbeGot("BUTTON", 2)) << Probe->Output();
  EXPECT_FALSE(ProbeGot("KEY", 0)) << Probe->Output();
  EXPECT_NE(Helped->Log().find("[sess] consent: view"), std::string::npos) << Helped->Log();
  int x = 0, y = 0, w = 0, h = 0;
  // As root the helped PC can drive admin windows, and the caption says so after the mode.
  EXPECT_TRUE(Helper->FindWindow(" - view only( \\(admin windows available\\))?$", x, y, w, h));
}

TEST_F(SessionTwoGuis, EscapeDeniesAndNoPictureComes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  int x = 0, y = 0;
  ASSERT_TRUE(ConsentShown(20000, x, y)) << Helped->Log();
  ASSERT_TRUE(Helped->Display().MoveTo(x + 260, y + 40));
  ASSERT_TRUE(Helped->Display().Key("Escape"));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Helper->Events().find("DISCONNECTED") != std::string::npos; }, 20000))
      << Helper->Events() << Helped->Log();
  EXPECT_NE(Helped->Log().find("[sess] consent: deny"), std::string::npos) << Helped->Log();
  EXPECT_NE(Mismatches(16), 0);
  EXPECT_EQ(Helped->Log().find("H.264 encoder"), std::string::npos) << Helped->Log();
}

// With unattended access on, the helper's viewer asks for the password: the right one gives
// control with no question on the helped PC, a wrong one puts the question there.
TEST_F(SessionTwoGuis, UnattendedPasswordDecidesWhetherToAsk) {
  const std::string record = TUnattendedPassword::Make("tulip 42").ToText();
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    Probe.reset();
    Rig = std::make_unique<TGuiSessionRig>();
    ASSERT_NO_FATAL_FAILURE(Connect("[Session]\r\nUnattended=1\r\nUnattendedPassword=" + record + "\r\n"));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Helper->FindWindow("^Unattended access$", x, y, w, h); }, 20000))
        << Helper->Log() << Helped->Log();
    ASSERT_TRUE(Helper->Display().MoveTo(x + w / 2, y + h / 2));
    ASSERT_TRUE(Helper->Display().Type(right ? "tulip 42" : "tulip 43"));
    ASSERT_TRUE(Helper->Display().Key("Return"));
    if (right) {
      long bad = 0;
      ASSERT_TRUE(PictureArrives(20000, bad)) << bad << " pixels off\n" << Helper->Log() << Helped->Log();
      EXPECT_FALSE(ConsentShown(0, x, y));
      EXPECT_NE(Helped->Log().find("[sess] unattended access: password accepted"), std::string::npos);
    } else {
      EXPECT_TRUE(ConsentShown(20000, x, y)) << Helped->Log();
      EXPECT_NE(Helped->Log().find("[sess] unattended access: wrong password"), std::string::npos) << Helped->Log();
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
