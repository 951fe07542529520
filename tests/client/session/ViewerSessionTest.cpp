// The viewer in a real session: the Kelvo GUI helps from one Xvfb display, kelvo-cli is the
// helped PC on another with the x11-probe covering it. The helper clicks the viewer's tool bar as
// a person would: the three view modes and full screen (window geometry checked), typed keys
// arriving at the probe as keysyms, and an MP4 recording checked with ffprobe. Screenshots go to
// the build's screenshots folder.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/base/TempDir.h"
#include "tests/client/media/capture/support/XvfbServer.h"
#include "tests/client/net/LineProcess.h"
#include "tests/support/X11Session.h"

namespace kelvo::test {
namespace {

using kelvo::testing::TTestProcess;
using kelvo::testing::TX11Session;
using kelvo::testing::TXvfbServer;

constexpr int kHelpedW = 640, kHelpedH = 400;  // the probe's quadrants: red, green / blue, white
constexpr int kScreenW = 1400, kScreenH = 900;

bool Near(QRgb AColor, QRgb AWant, int ATolerance = 48) {
  return std::abs(qRed(AColor) - qRed(AWant)) <= ATolerance && std::abs(qGreen(AColor) - qGreen(AWant)) <= ATolerance &&
         std::abs(qBlue(AColor) - qBlue(AWant)) <= ATolerance;
}

struct TWindow {
  int X = 0, Y = 0, W = 0, H = 0;
};

// The runs of the tool bar's trays along one row above the buttons: [left, right) in window x.
std::vector<std::pair<int, int>> Trays(const QImage& AShot, const TWindow& AWin) {
  const int y = AWin.Y + 10;
  const QRgb bar = AShot.pixel(AWin.X + 2, y);
  std::vector<std::pair<int, int>> runs;
  int start = -1;
  QRgb colour = 0;
  for (int x = 0; x <= AWin.W; ++x) {
    const QRgb c = x < AWin.W ? AShot.pixel(AWin.X + x, y) : bar;
    if (start >= 0 && c != colour) {
      if (x - start >= 60) runs.emplace_back(start, x);
      start = -1;
    }
    if (start < 0 && c != bar) {
      start = x;
      colour = c;
    }
  }
  return runs;
}

class ViewerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TRelayRun::Available()) GTEST_SKIP() << "KelvoRelay is not built";
    std::string error;
    Helped = TXvfbServer::Start(kHelpedW, kHelpedH, {}, error);
    ASSERT_TRUE(Helped) << error;
    Probe = std::make_unique<TLineProcess>(std::vector<std::string>{BinDir() + "/x11-probe", "--display", Helped->Display()});
    ASSERT_TRUE(Probe->WaitLine("READY", 10)) << Probe->Output();
    const std::uint16_t port = FreePort(SOCK_DGRAM);
    Relay = std::make_unique<TRelayRun>(port, "0");
    HelpedCli = std::make_unique<TLineProcess>(
        std::vector<std::string>{BinDir() + "/kelvo-cli", "--session", "helped", "--relay", "127.0.0.1:" + std::to_string(port),
                                 "--tcp-ports", "0", "--consent", "control", "--inject"},
        std::vector<std::string>{"DISPLAY=" + Helped->Display()});
    auto id = HelpedCli->WaitLine("ID ", 20);
    ASSERT_TRUE(id) << HelpedCli->Output();
    ID = id->substr(3);

    Screen = TX11Session::Start({kScreenW, kScreenH, false}, error);
    ASSERT_TRUE(Screen) << error;
    Home = Dir.Path() / "helper";
    std::filesystem::create_directories(Home / "config/kelvo");
    std::ofstream(Home / "config/kelvo/Kelvo.ini") << "[Relay]\r\nHost=127.0.0.1\r\nPort=" << port << "\r\n[UI]\r\nTabbedSessions=0\r\n";
    auto env = Screen->Environment();
    env.emplace_back("XDG_CONFIG_HOME", (Home / "config").string());
    env.emplace_back("XDG_RUNTIME_DIR", Home.string());
    env.emplace_back("HOME", Home.string());
    env.emplace_back("KELVO_EVENT_LOG", (Home / "events.txt").string());
    env.emplace_back("-QT_QPA_PLATFORM", "");
    ASSERT_TRUE(Gui.Start({BinDir() + "/Kelvo"}, env, Home / "out.txt", error)) << error;
  }

  std::string Events() const {
    std::ifstream in(Home / "events.txt");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool MainWindowPoint(int AX, int AY, int& ASx, int& ASy) const {
    for (unsigned long id : Screen->FindWindows("^Kelvo Out - Remote assistance")) {
      int x = 0, y = 0, w = 0, h = 0;
      if (!Screen->WindowVisible(id) || !Screen->WindowGeometry(id, x, y, w, h)) continue;
      ASx = x + AX;
      ASy = y + 22 + AY;  // below the menu bar
      return true;
    }
    return false;
  }

  bool Viewer(TWindow& AWin) const {
    for (unsigned long id : Screen->FindWindows("^Kelvo Out - [0-9]{3} [0-9]{3} [0-9]{3}"))
      if (Screen->WindowVisible(id) && Screen->WindowGeometry(id, AWin.X, AWin.Y, AWin.W, AWin.H)) return true;
    return false;
  }

  // Clicks a point of the viewer's tool bar row; AX in window pixels.
  bool ClickBar(const TWindow& AWin, int AX) const { return Screen->Click(AWin.X + AX, AWin.Y + 28); }

  TTempDir Dir;
  std::unique_ptr<TXvfbServer> Helped;
  std::unique_ptr<TLineProcess> Probe;
  std::unique_ptr<TRelayRun> Relay;
  std::unique_ptr<TLineProcess> HelpedCli;
  std::string ID;
  std::unique_ptr<TX11Session> Screen;
  std::filesystem::path Home;
  TTestProcess Gui;
};

TEST_F(ViewerSession, ViewModesFullScreenKeysAndRecording) {
  // Connect from the main window: the partner box, the ID, Enter.
  int x = 0, y = 0;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return MainWindowPoint(0, 0, x, y); }, 20000)) << Gui.Output();
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Events().find("ID ") != std::string::npos; }, 20000)) << Events();
  ASSERT_TRUE(MainWindowPoint(72 + 316 + 24 + 126, 132 + 120 + 22, x, y));
  ASSERT_TRUE(Screen->Click(x, y));
  ASSERT_TRUE(Screen->Type(ID));
  ASSERT_TRUE(Screen->Key("Return"));

  // The viewer opens at 1280 x 760 and shows the helped display fitted: 640 x 400 scaled by
  // 704 / 400 into 1126 x 704 at x = 77 below the 56-pixel bar.
  TWindow win;
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Viewer(win); }, 30000)) << Events() << HelpedCli->Output();
  EXPECT_EQ(win.W, 1280);
  EXPECT_EQ(win.H, 760);
  auto at = [&](int AX, int AY) { return Screen->Pixel(win.X + AX, win.Y + AY); };
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Near(at(77 + 100, 56 + 100), qRgb(255, 0, 0)); }, 30000))
      << std::hex << at(77 + 100, 56 + 100) << "\n" << HelpedCli->Output();
  EXPECT_TRUE(Near(at(77 + 1000, 56 + 600), qRgb(255, 255, 255)));
  EXPECT_TRUE(Near(at(40, 400), qRgb(0x20, 0x20, 0x24), 8)) << "background left of the picture";
  Screen->SaveScreenshot("viewer-session-fit");

  // The tool bar: trays of [chat, files], [screens, view, full screen], [mute ... record].
  const auto trays = Trays(Screen->Screenshot(), win);
  ASSERT_EQ(trays.size(), 3u);
  const int viewX = trays[1].first + 4 + 124 + 4 + 10;  // past the screen list
  const int fullX = trays[1].second - 14;
  const int recordX = trays[2].second - 14;

  // View menu: sharp (second item), then 1:1 (third): the picture at its own size, centred.
  ASSERT_TRUE(ClickBar(win, viewX));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Screen->ViewableTopLevels() >= 3; }, 5000));
  for (const char* key : {"Down", "Down", "Return"}) ASSERT_TRUE(Screen->Key(key));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Screen->ViewableTopLevels() == 2; }, 5000));
  EXPECT_TRUE(Near(at(77 + 100, 56 + 100), qRgb(255, 0, 0)));
  Screen->SaveScreenshot("viewer-session-sharp");
  ASSERT_TRUE(ClickBar(win, viewX));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Screen->ViewableTopLevels() >= 3; }, 5000));
  for (const char* key : {"Down", "Down", "Down", "Return"}) ASSERT_TRUE(Screen->Key(key));
  const int left = (1280 - kHelpedW) / 2, top = 56 + (704 - kHelpedH) / 2;
  EXPECT_TRUE(TX11Session::WaitFor([&] { return Near(at(left + 4, top + 4), qRgb(255, 0, 0)) && Near(at(left - 4, top + 4), qRgb(0x20, 0x20, 0x24), 8); }, 5000))
      << std::hex << at(left + 4, top + 4) << " " << at(left - 4, top + 4);
  EXPECT_TRUE(Near(at(left + kHelpedW - 4, top + kHelpedH - 4), qRgb(255, 255, 255)));
  Screen->SaveScreenshot("viewer-session-original");

  // Typed keys reach the helped display as keysyms; Tab stays in the viewer.
  ASSERT_TRUE(Screen->Click(win.X + left + 300, win.Y + top + 300));
  ASSERT_TRUE(Screen->Type("kelvo"));
  ASSERT_TRUE(Screen->Key("Tab"));
  for (const char* want : {"KEY press k", "KEY press e", "KEY press l", "KEY press v", "KEY press o", "KEY press Tab"})
    EXPECT_TRUE(Probe->WaitLine(want, 10)) << want << "\n" << Probe->Output();

  // Full screen covers the monitor; F11 (never sent) brings the window back.
  ASSERT_TRUE(ClickBar(win, fullX));
  TWindow full;
  EXPECT_TRUE(TX11Session::WaitFor([&] { return Viewer(full) && full.W == kScreenW && full.H == kScreenH; }, 5000))
      << full.X << "," << full.Y << " " << full.W << "x" << full.H;
  EXPECT_EQ(full.X, 0);
  EXPECT_EQ(full.Y, 0);
  Screen->SaveScreenshot("viewer-session-fullscreen");
  ASSERT_TRUE(Screen->Key("F11"));
  EXPECT_TRUE(TX11Session::WaitFor([&] { return Viewer(full) && full.W == 1280 && full.H == 760; }, 5000))
      << full.W << "x" << full.H;
  EXPECT_FALSE(Probe->WaitLine("KEY press F11", 0)) << "F11 is never sent";

  // Record two seconds; Stop shows where the file went (Enter closes the message).
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Viewer(win); }, 5000));
  ASSERT_TRUE(ClickBar(win, recordX));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(ClickBar(win, recordX));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !Screen->FindWindows("^Kelvo Out$").empty(); }, 5000));
  Screen->SaveScreenshot("viewer-session-recording-saved");
  ASSERT_TRUE(Screen->Key("Return"));
  const std::filesystem::path folder = Home / "Videos/Kelvo Out";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex("Kelvo Out [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.mp4")))
      << files[0];
  TLineProcess probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_frames,duration", "-of", "default=noprint_wrappers=1",
                      files[0].string()});
  EXPECT_EQ(probe.Wait(20), 0) << probe.Output();
  std::map<std::string, std::string> got;
  for (const std::string& line : probe.Lines())
    if (auto eq = line.find('='); eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  EXPECT_EQ(got["codec_name"], "h264") << probe.Output();
  // Pictures are stamped with the time they were taken: about 15 a second over the file.
  double num = 0, den = 0;
  char slash = 0;
  std::istringstream(got["avg_frame_rate"]) >> num >> slash >> den;
  ASSERT_GT(den, 0) << probe.Output();
  EXPECT_NEAR(num / den, 15.0, 1.5) << probe.Output();
  EXPECT_GE(std::stoi(got["nb_frames"]), 20) << probe.Output();
  EXPECT_EQ(got["width"], std::to_string(kHelpedW)) << "even sizes, the picture's own";
  EXPECT_EQ(got["height"], std::to_string(kHelpedH));
  EXPECT_EQ(Gui.Stop(), 0);
}

}  // namespace
}  // namespace kelvo::test
