// A session between two Kelvo GUIs while the helped seat switches to its login screen and back.
// Root only, on a private machine: hand-written login sessions (the helped user's session c1 on
// its own X display, a greeter session c9 on another X server run by root with a root-only
// authority file), the installed Kelvo run by an unprivileged user as the helped GUI, and the
// real desktop broker (`Kelvo /agent`, root, with the session's environment as the service
// gives it). The helper's viewer shows the user's picture as H.264, the greeter's as exact tiles
// through the broker, then the user's again as H.264 starting with a key frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/Bytes.h"
#include "client/session/UnattendedPassword.h"
#include "tests/client/broker/BrokerTestSupport.h"
#include "tests/client/net/LineProcess.h"
#include "tests/support/GuiSessionRig.h"
#include "tests/support/LogindFixture.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using TPattern = std::function<QRgb(int, int)>;

constexpr int KW = 640, KH = 480;               // the user's display
constexpr int KGreeterW = 800, KGreeterH = 600;  // the login screen's: a size of its own
constexpr int KHelperW = 1600, KHelperH = 1000;
constexpr const char* KConsentTitle = "someone wants to help you$";
constexpr const char* KViewerTitle = "^Kelvo Out - .* - check number";
constexpr int KViewerBar = 56;
constexpr int KPointerX = 600, KPointerY = 440;
constexpr int KPointerBox = 24;  // the helped pointer is drawn into the picture: skipped around it

// What the x11-probe shows on the user's display.
QRgb UserPicture(int AX, int AY) {
  const bool right = AX >= KW / 2, bottom = AY >= KH / 2;
  return bottom ? (right ? qRgb(255, 255, 255) : qRgb(0, 0, 255)) : (right ? qRgb(0, 255, 0) : qRgb(255, 0, 0));
}

// The login screen: 80 x 60 cells in three colours, borders off the 64-pixel tile grid.
constexpr std::uint32_t KGreeterColours[] = {0x808080, 0x00C8C8, 0xFF8000};
std::uint32_t GreeterCell(int ACol, int ARow) { return KGreeterColours[(ACol + 2 * ARow) % 3]; }
QRgb GreeterPicture(int AX, int AY) {
  const std::uint32_t c = GreeterCell(AX / 80, AY / 60);
  return qRgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

class BrokerTwoGuis : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    Logind = TLogindFixture::Enter(reason);
    if (!Logind) GTEST_SKIP() << reason;
  }

  // Where the viewer draws a remote picture of AW x AH on the helper's screen.
  bool PictureOrigin(int& AX, int& AY, int AW = KW, int AH = KH) const {
    int x = 0, y = 0, w = 0, h = 0;
    if (!Helper->FindWindow(KViewerTitle, x, y, w, h)) return false;
    AX = x + (w - AW) / 2;
    AY = y + KViewerBar + (h - KViewerBar - AH) / 2;
    return true;
  }

  // Pixels of the viewer's picture more than ATolerance off APattern in any channel (the box
  // around the helped pointer aside); -1 while there is no viewer.
  long Mismatches(const TPattern& APattern, int AW, int AH, int ATolerance) const {
    int ox = 0, oy = 0;
    if (!PictureOrigin(ox, oy, AW, AH)) return -1;
    const QImage shot = Helper->Display().Screenshot();
    long bad = 0;
    for (int y = 0; y < AH; ++y)
      for (int x = 0; x < AW; ++x) {
        if (std::abs(x - KPointerX) < KPointerBox && std::abs(y - KPointerY) < KPointerBox) continue;
        if (!shot.valid(ox + x, oy + y)) return -1;
        const QRgb got = shot.pixel(ox + x, oy + y), want = APattern(x, y);
        if (std::abs(qRed(got) - qRed(want)) > ATolerance || std::abs(qGreen(got) - qGreen(want)) > ATolerance ||
            std::abs(qBlue(got) - qBlue(want)) > ATolerance)
          ++bad;
      }
    return bad;
  }

  // The user's picture (H.264: 16 off per channel at most), or the login screen's (tiles: exact).
  bool UserPictureArrives(long& AMismatches) const {
    return TX11Session::WaitFor([&] { return (AMismatches = Mismatches(UserPicture, KW, KH, 16)) == 0; }, 30000);
  }
  bool GreeterPictureArrives(long& AMismatches) const {
    return TX11Session::WaitFor(
        [&] { return (AMismatches = Mismatches(GreeterPicture, KGreeterW, KGreeterH, 0)) == 0; }, 30000);
  }

  // Moves the helper's pointer to (AX, AY) of the remote picture, clicks there when ATyped is
  // not empty and types it.
  bool UseViewer(int AX, int AY, const std::string& ATyped, int AW = KW, int AH = KH) const {
    int ox = 0, oy = 0;
    if (!PictureOrigin(ox, oy, AW, AH)) return false;
    if (ATyped.empty()) return Helper->Display().MoveTo(ox + AX, oy + AY);
    return Helper->Display().Click(ox + AX, oy + AY) && Helper->Display().Type(ATyped);
  }

  // Where the login screen's pointer is.
  std::pair<int, int> GreeterPointer() const {
    xcb_query_pointer_reply_t* p =
        xcb_query_pointer_reply(GreeterPaint->Conn(), xcb_query_pointer(GreeterPaint->Conn(), GreeterPaint->Root()), nullptr);
    if (!p) return {-1, -1};
    const std::pair<int, int> at{p->root_x, p->root_y};
    free(p);
    return at;
  }

  // How many lines of the helped side's log hold AText.
  int HelpedLines(const std::string& AText) const {
    const std::string log = Helped->Log();
    int n = 0;
    for (std::size_t at = log.find(AText); at != std::string::npos; at = log.find(AText, at + 1)) ++n;
    return n;
  }
  // Waits until the helped side has logged ALine ACount times.
  bool HelpedLogs(const std::string& ALine, int ACount = 1) const {
    return TX11Session::WaitFor([&] { return HelpedLines(ALine) >= ACount; }, 20000);
  }

  std::string Diagnosis() const {
    return "\n--- helped\n" + Helped->Log() + "\n--- helper\n" + Helper->Log() + "\n--- broker\n" +
           ReadWholeFile(Root + "/var/log/kelvo/KelvoService.log") + "\n--- broker client\n" +
           ReadWholeFile(Helped->Home() / ".local/state/kelvo/KelvoBroker.log");
  }

  void StartAll(const std::string& AHelpedIni, const std::string& AActive);

  // Declared in the order of their set-up: everything ends before the private machine goes.
  std::unique_ptr<TLogindFixture> Logind;
  std::string Root;  // the service's folders (KELVO_SERVICE_ROOT) and the installed program
  std::unique_ptr<TXvfbServer> GreeterX;
  std::unique_ptr<TX11Painter> GreeterPaint;
  std::unique_ptr<TGuiSessionRig> Rig;
  TTestProcess Agent;  // the desktop broker
  std::unique_ptr<test::TLineProcess> Probe;
  TKelvoGui* Helped = nullptr;
  TKelvoGui* Helper = nullptr;
  TFakeSession User;  // the helped user's session, c1
};

// Everything up to the helper asking for the helped PC, with AActive in front on the seat.
void BrokerTwoGuis::StartAll(const std::string& AHelpedIni, const std::string& AActive) {
  // The program installed where the broker (started from that file) expects its clients.
  Root = Logind->Folder() + "/root";
  const std::string program = Root + "/bin/Kelvo";
  fs::create_directories(Root + "/bin");
  fs::create_directories(Root + "/run");
  fs::copy_file(test::BinDir() + "/Kelvo", program);
  chmod(program.c_str(), 0755);

  // The greeter's X server: root's, with a root-only authority file as a display manager makes.
  const TBytes cookie{2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
  const std::string greeterAuth = Logind->Folder() + "/greeter.auth";
  test::WriteServerAuthority(greeterAuth, cookie);
  std::string error;
  GreeterX = TXvfbServer::Start(KGreeterW, KGreeterH, {"-auth", greeterAuth}, error);
  ASSERT_TRUE(GreeterX) << error;
  setenv("XAUTHORITY", greeterAuth.c_str(), 1);
  GreeterPaint = std::make_unique<TX11Painter>(GreeterX->Display());
  unsetenv("XAUTHORITY");
  ASSERT_TRUE(GreeterPaint->Ok());
  for (int row = 0; row * 60 < KGreeterH; ++row)
    for (int col = 0; col * 80 < KGreeterW; ++col) GreeterPaint->Fill(col * 80, row * 60, 80, 60, GreeterCell(col, row));
  GreeterPaint->Warp(KPointerX, KPointerY);
  GreeterPaint->SetSquarePointer(0, 0);
  GreeterPaint->Sync();

  const TFakeUser ann = Logind->AddUser("kelvo-ann");
  TFakeSession greeter;
  greeter.Id = "c9";
  greeter.User = Logind->AddUser("kelvo-gdm");
  greeter.Class = "greeter";
  greeter.Display = GreeterX->Display();
  Logind->WriteSession(greeter);

  // The helped GUI: the installed program, run by the user in session c1; the helper: root's.
  Rig = std::make_unique<TGuiSessionRig>();
  TKelvoGui::TOptions helped;
  helped.Display = {KW, KH, false};
  helped.Ini = AHelpedIni;
  helped.Env = {{"XDG_SESSION_ID", "c1"}, {"KELVO_SERVICE_ROOT", Root}};
  TKelvoGui::TRunAs asAnn;
  asAnn.Program = program;
  asAnn.Uid = ann.Uid;
  asAnn.Gid = ann.Gid;
  Helped = Rig->Start("helped", helped, asAnn, error);
  ASSERT_NE(Helped, nullptr) << error;
  Helper = Rig->Start("helper", {{KHelperW, KHelperH, false}, "[Viewer]\r\nScale=2\r\n", {}}, error);
  ASSERT_NE(Helper, nullptr) << error;
  User.Id = "c1";
  User.User = ann;
  User.Display = Helped->Display().Display();
  User.Leader = Helped->Process().Pid();
  Logind->WriteSession(User);
  Logind->SetActive(AActive);

  // The broker as the service starts it: root, the session's display and identity, nothing else.
  TTestProcess::TStartOptions clean;
  clean.EmptyEnvironment = true;
  ASSERT_TRUE(Agent.Start({program, "/agent"},
                                  {{"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}, {"SHELL", "/bin/sh"},
                                   {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"DISPLAY", User.Display},
                                   {"XDG_SESSION_ID", "c1"}, {"XDG_SEAT", "seat0"}, {"XDG_SESSION_TYPE", "x11"},
                                   {"KELVO_SERVICE_ROOT", Root}},
                                  Root + "/agent.out", error, clean))
      << error;
  ASSERT_TRUE(TX11Session::WaitFor(
      [&] {
        return ReadWholeFile(Root + "/var/log/kelvo/KelvoService.log").find("Desktop broker pipe ready in session c1") !=
               std::string::npos;
      },
      20000))
      << ReadWholeFile(Root + "/var/log/kelvo/KelvoService.log") << Agent.Output();

  ASSERT_TRUE(Rig->WaitRegistered(30000)) << Diagnosis();
  Probe = std::make_unique<test::TLineProcess>(
      std::vector<std::string>{test::BinDir() + "/x11-probe", "--display", Helped->Display().Display()});
  ASSERT_TRUE(Probe->WaitLine("READY", 10)) << Probe->Output();
  ASSERT_TRUE(Helped->Display().MoveTo(KPointerX, KPointerY));
  ASSERT_TRUE(Helper->ConnectTo(Helped->ID()));
}

TEST_F(BrokerTwoGuis, LoginScreenComesAsTilesThroughTheBrokerThenVideoWithAKeyFrame) {
  ASSERT_NO_FATAL_FAILURE(StartAll({}, "c1"));
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Helped->FindWindow(KConsentTitle, x, y, w, h); }, 20000)) << Diagnosis();
  // Allow control (the right button).
  ASSERT_TRUE(Helped->Display().Click(x + 24 + 2 * 166 + 70, y + 196 + 24));
  ASSERT_TRUE(Helped->Display().MoveTo(KPointerX, KPointerY));

  long bad = 0;
  ASSERT_TRUE(UserPictureArrives(bad)) << bad << " pixels off the user's picture" << Diagnosis();
  EXPECT_TRUE(HelpedLogs("[sess] H.264 encoder: ")) << Diagnosis();
  // The unprivileged helped GUI has admin windows through the broker, which took it as its client.
  EXPECT_TRUE(TX11Session::WaitFor(
      [&] { return Helper->FindWindow(" - you have control \\(admin windows available\\)$", x, y, w, h); }, 20000))
      << Diagnosis();
  // Input for the user's own desktop is injected by the helped GUI; the broker is not asked.
  ASSERT_TRUE(UseViewer(100, 50, "a"));
  EXPECT_TRUE(Probe->WaitLine("BUTTON release 1 100 50", 10).has_value()) << Probe->Output();
  EXPECT_TRUE(Probe->WaitLine("KEY release a", 10).has_value()) << Probe->Output();
  ASSERT_TRUE(UseViewer(KPointerX, KPointerY, ""));  // the helped pointer back where the checks expect it
  const std::string rest = "MOTION " + std::to_string(KPointerX) + " " + std::to_string(KPointerY);
  EXPECT_TRUE(TX11Session::WaitFor(
      [&] {
        std::string last;
        for (const std::string& line : Probe->Lines())
          if (line.rfind("MOTION ", 0) == 0) last = line;
        return last == rest;
      },
      10000))
      << Probe->Output();
  EXPECT_EQ(ReadWholeFile(Root + "/var/log/kelvo/KelvoService.log").find("display " + User.Display), std::string::npos)
      << Diagnosis();

  // Twice: the second visit finds the broker's capturer of the first one.
  for (int visit = 1; visit <= 2; ++visit) {
    SCOPED_TRACE("visit " + std::to_string(visit));
    // The seat shows the login screen: the helper sees it, exact, as tiles from the broker.
    Logind->SetActive("c9");
    ASSERT_TRUE(GreeterPictureArrives(bad)) << bad << " pixels off the login screen" << Diagnosis();
    if (visit == 1) Helper->Display().SaveScreenshot("broker-greeter-in-viewer");
    EXPECT_TRUE(HelpedLogs("[sess] secure desktop: tiles through the support service", visit)) << Diagnosis();
    // The helper's pointer drives the login screen through the broker.
    const std::pair<int, int> at{100 + 100 * visit, 150};
    ASSERT_TRUE(UseViewer(at.first, at.second, "", KGreeterW, KGreeterH));
    EXPECT_TRUE(TX11Session::WaitFor([&] { return GreeterPointer() == at; }, 10000))
        << GreeterPointer().first << "," << GreeterPointer().second << Diagnosis();

    // Back to the user's desktop: H.264 again, starting with a key frame.
    Logind->SetActive("c1");
    ASSERT_TRUE(UserPictureArrives(bad)) << bad << " pixels off the user's picture" << Diagnosis();
    if (visit == 1) Helper->Display().SaveScreenshot("broker-back-to-user");
    EXPECT_TRUE(HelpedLogs("[sess] normal desktop again: H.264 video", visit)) << Diagnosis();
    EXPECT_TRUE(HelpedLogs("[sess] H.264 key frame: the normal desktop is back", visit)) << Diagnosis();
  }
}

// Unattended access while the login screen is in front (the user's session behind it): the
// session's first picture is the login screen, the user's desktop follows as H.264 when it
// comes back.
TEST_F(BrokerTwoGuis, UnattendedSessionStartsOnTheLoginScreen) {
  const std::string record = TUnattendedPassword::Make("tulip 42").ToText();
  ASSERT_NO_FATAL_FAILURE(StartAll("[Session]\r\nUnattended=1\r\nUnattendedPassword=" + record + "\r\n", "c9"));
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Helper->FindWindow("^Unattended access$", x, y, w, h); }, 20000))
      << Diagnosis();
  ASSERT_TRUE(Helper->Display().MoveTo(x + w / 2, y + h / 2));
  ASSERT_TRUE(Helper->Display().Type("tulip 42"));
  ASSERT_TRUE(Helper->Display().Key("Return"));
  long bad = 0;
  ASSERT_TRUE(GreeterPictureArrives(bad)) << bad << " pixels off the login screen" << Diagnosis();
  EXPECT_TRUE(HelpedLogs("[sess] unattended access: password accepted")) << Diagnosis();
  EXPECT_TRUE(HelpedLogs("[sess] secure desktop: tiles through the support service")) << Diagnosis();

  Logind->SetActive("c1");
  ASSERT_TRUE(UserPictureArrives(bad)) << bad << " pixels off the user's picture" << Diagnosis();
  EXPECT_TRUE(HelpedLogs("[sess] normal desktop again: H.264 video")) << Diagnosis();
  EXPECT_TRUE(HelpedLogs("[sess] H.264 encoder: ")) << Diagnosis();
  EXPECT_TRUE(HelpedLogs("[sess] H.264 key frame: the normal desktop is back")) << Diagnosis();
}

}  // namespace
}  // namespace kelvo::testing
