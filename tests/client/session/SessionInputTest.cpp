// The session's input port on the real injector: events given to TRealInputInjector reach a
// window on an Xvfb display (the x11-probe prints what it receives), the release-all call lets
// go of what is still down, and the own-window test asks the display about the listed windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "client/media/capture/DesktopState.h"
#include "client/media/input/KelvoInput.h"
#include "client/session/SessionAdapters.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/client/media/input/support/LineChild.h"

namespace kelvo::test {
namespace {

using kelvo::testing::TLineChild;
using kelvo::testing::TXvfbServer;

TInputEvent Ev(std::uint8_t AKind, int AX, int AY, std::int32_t AData = 0) {
  return TInputEvent{0, AKind, std::int16_t(AX), std::int16_t(AY), AData};
}

std::string ProbeBin() {
  const char* bin = std::getenv("KELVO_BIN_DIR");
  return std::string(bin ? bin : "bin") + "/x11-probe";
}

struct SessionInput : ::testing::Test {
  std::unique_ptr<TXvfbServer> Server;
  std::unique_ptr<TLineChild> Probe;
  std::uint32_t ProbeWindow = 0;

  void SetUp() override {
    std::string error;
    Server = TXvfbServer::Start(640, 480, {}, error);
    ASSERT_TRUE(Server) << error;
    Probe = std::make_unique<TLineChild>(std::vector<std::string>{ProbeBin(), "--display", Server->Display()});
    std::string ready;
    ASSERT_TRUE(Probe->WaitLine("READY", ready, 10000)) << "the probe did not start";
    std::istringstream(ready.substr(6)) >> ProbeWindow;
    SetCaptureArea(TRect{});
    SetInputInjector(std::make_shared<TInputInjector>(CreateX11InputDevice(Server->Display())));
  }
  void TearDown() override {
    SetCaptureArea(TRect{});
    SetInputInjector(nullptr);
  }

  // The probe's lines up to the marker motion the test sends last (it follows everything before).
  // A press moves the pointer to its point first; a motion to where the pointer already is
  // counts once.
  std::vector<std::string> LinesUntilMarker(IInputInjector& AInjector) {
    AInjector.Inject(Ev(ikMove, 2, 2));
    AInjector.Inject(Ev(ikMove, 3, 3));
    std::vector<std::string> out;
    std::string line, lastMotion;
    while (Probe->WaitLine("", line, 3000) && line != "MOTION 3 3") {
      if (line.rfind("MOTION", 0) == 0) {
        if (line == lastMotion || line == "MOTION 2 2") continue;
        lastMotion = line;
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(SessionInput, MoveClickAndKeyReachTheDisplay) {
  TRealInputInjector injector;
  injector.Inject(Ev(ikMove, 100, 50));
  injector.Inject(Ev(ikButtonDown, 100, 50, 0));
  injector.Inject(Ev(ikButtonUp, 100, 50, 0));
  injector.Inject(Ev(ikButtonDown, 200, 60, 1));
  injector.Inject(Ev(ikButtonUp, 200, 60, 1));
  injector.Inject(Ev(ikKeyDown, 0, 0, 0x41));
  injector.Inject(Ev(ikKeyUp, 0, 0, 0x41));
  EXPECT_EQ(LinesUntilMarker(injector),
            (std::vector<std::string>{"MOTION 100 50", "BUTTON press 1 100 50", "BUTTON release 1 100 50",
                                      "MOTION 200 60", "BUTTON press 3 200 60", "BUTTON release 3 200 60",
                                      "KEY press a", "KEY release a"}));
}

TEST_F(SessionInput, ReleaseAllLetsGoOfWhatIsDown) {
  TRealInputInjector injector;
  injector.Inject(Ev(ikMove, 40, 40));
  injector.Inject(Ev(ikButtonDown, 40, 40, 0));
  injector.Inject(Ev(ikKeyDown, 0, 0, 0x5A));
  injector.ReleaseAll();
  const auto lines = LinesUntilMarker(injector);
  for (const char* want : {"BUTTON release 1 40 40", "KEY release z"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  // Nothing is left to release a second time.
  injector.ReleaseAll();
  for (const auto& l : LinesUntilMarker(injector)) EXPECT_EQ(l.find("release"), std::string::npos) << l;
}

TEST_F(SessionInput, OwnWindowTestUsesTheListedWindows) {
  EXPECT_FALSE(TRealInputInjector().IsOwnWindowAt(10, 10));
  EXPECT_TRUE(TRealInputInjector([this] { return std::vector<std::uint32_t>{ProbeWindow}; }).IsOwnWindowAt(10, 10));
  EXPECT_FALSE(TRealInputInjector([this] { return std::vector<std::uint32_t>{ProbeWindow + 1}; }).IsOwnWindowAt(10, 10));
}

// The session asks with screen points; with a shared rectangle away from the corner the point
// must still land on the window that is there.
TEST_F(SessionInput, OwnWindowTestTakesScreenPointsInASharedRectangle) {
  TLineChild small({ProbeBin(), "--display", Server->Display(), "--rect", "100,100,100,100"});
  std::string ready;
  ASSERT_TRUE(small.WaitLine("READY", ready, 10000));
  std::uint32_t smallWindow = 0;
  std::istringstream(ready.substr(6)) >> smallWindow;
  SetCaptureArea(TRect{100, 100, 400, 400});
  TRealInputInjector injector([&] { return std::vector<std::uint32_t>{smallWindow}; });
  EXPECT_TRUE(injector.IsOwnWindowAt(150, 150));
  EXPECT_FALSE(injector.IsOwnWindowAt(250, 250));
  SetCaptureArea(TRect{});
}

}  // namespace
}  // namespace kelvo::test
