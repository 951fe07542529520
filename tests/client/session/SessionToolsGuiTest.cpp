// The session tools between two real Kelvo GUIs on their own X displays, with the real relay on
// loopback: B helps A. Chat lines typed in both chat-and-files windows show on both sides; text
// copied on A reaches B's clipboard and is not sent back; a file dragged onto B's viewer from a
// small drag source (pressed, moved and released with XTest) arrives in A's download folder;
// "Restart PC" on B's viewer makes A call the reboot method of a fake logind on a private bus
// once and leave the one start after sign-in.
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/session/KelvoViewer.h"
#include "tests/base/TempDir.h"
#include "tests/relay/RelayProcess.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/X11Session.h"
#include "client/shell/KelvoButtons.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

int CountOf(const std::string& AText, const std::string& APart) {
  int n = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
  return n;
}

std::string BinPath(const std::string& AName) {
  const char* bin = std::getenv("KELVO_BIN_DIR");
  return std::string(bin ? bin : "bin") + "/" + AName;
}

struct TGui {
  std::unique_ptr<TX11Session> Display;
  fs::path Home;
  TTestProcess Process;
  std::string Events() const { return ReadText(Home / "events.txt"); }
  std::string Log() const { return ReadText(Home / "config/kelvo/Kelvo.log"); }
  std::string ID() const {
    const std::string e = Events();
    auto at = e.find("ID ");
    return at == std::string::npos || e.size() < at + 12 ? std::string() : e.substr(at + 3, 9);
  }
  // The first visible window whose name matches, in root coordinates.
  bool Window(const std::string& APattern, QRect& ARect) const {
    for (unsigned long id : Display->FindWindows(APattern)) {
      int x = 0, y = 0, w = 0, h = 0;
      if (!Display->WindowVisible(id) || !Display->WindowGeometry(id, x, y, w, h)) continue;
      ARect = QRect(x, y, w, h);
      return true;
    }
    return false;
  }
  bool WaitWindow(const std::string& APattern, QRect& ARect, int AMs = 15000) const {
    return TX11Session::WaitFor([&] { return Window(APattern, ARect); }, AMs);
  }
  bool ClickAt(QPoint AAt) const { return Display->Click(AAt.x(), AAt.y()); }
  // Types a line into the input field at the bottom of the chat-and-files window.
  bool Chat(const std::string& AText) const {
    QRect tools;
    if (!WaitWindow("^Kelvo Out - chat and files with", tools)) return false;
    return ClickAt(QPoint(tools.x() + 80, tools.bottom() - 20)) && Display->Type(AText) && Display->Key("Return");
  }
};

class SessionToolsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A private bus with the fake logind: the program's restart must never reach this machine.
    Bus = "unix:path=" + (Dir.Path() / "bus").string();
    ASSERT_TRUE(BusDaemon.Start({"dbus-daemon", "--session", "--nofork", "--address=" + Bus}, {},
                                Dir.Path() / "dbus.txt", error))
        << error;
    ASSERT_TRUE(TX11Session::WaitFor([&] { return fs::exists(Dir.Path() / "bus"); }, 10000)) << BusDaemon.Output();
    ASSERT_TRUE(Logind.Start({BinPath("fake-logind"), Bus, (Dir.Path() / "reboots.txt").string()}, {},
                             Dir.Path() / "logind.txt", error))
        << error;
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(Logind.Output(), "READY"); }, 10000)) << Logind.Output();
  }

  void Start(TGui& AGui, const std::string& AName, const std::string& AIni) {
    std::string error;
    TX11Session::TOptions options;
    options.Width = 1600;
    options.Height = 1000;
    AGui.Display = TX11Session::Start(options, error);
    ASSERT_NE(AGui.Display, nullptr) << error;
    AGui.Home = Dir.Path() / AName;
    fs::create_directories(AGui.Home / "config/kelvo");
    std::ofstream(AGui.Home / "config/kelvo/Kelvo.ini")
        << "[Relay]\r\nHost=127.0.0.1\r\nPort=" << Relay.UdpPort() << "\r\n[UI]\r\nTheme=1\r\n" << AIni;
    auto env = AGui.Display->Environment();
    env.emplace_back("XDG_CONFIG_HOME", (AGui.Home / "config").string());
    env.emplace_back("XDG_RUNTIME_DIR", AGui.Home.string());
    env.emplace_back("XDG_DOWNLOAD_DIR", (AGui.Home / "Downloads").string());
    env.emplace_back("HOME", AGui.Home.string());
    env.emplace_back("KELVO_EVENT_LOG", (AGui.Home / "events.txt").string());
    env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", Bus);
    env.emplace_back("-QT_QPA_PLATFORM", "");
    ASSERT_TRUE(AGui.Process.Start({BinPath("Kelvo")}, env, AGui.Home / "out.txt", error)) << error;
  }

  // Where a button of the viewer's bar lies on screen: the same bar laid out by this process on
  // the helper's display, at the width of the helper's viewer window.
  QPoint BarButton(const QRect& AViewer, const QString& ACaption) {
    TViewerForm probe(QStringLiteral("probe"));
    probe.setAttribute(Qt::WA_DontShowOnScreen);
    probe.resize(AViewer.size());
    probe.show();
    ProcessEventsFor(50);
    probe.LayoutBar();
    ui::TBarButton* b = probe.BarButton(ACaption);
    if (!b) return {};
    return AViewer.topLeft() + b->mapTo(&probe, b->rect().center());
  }

  test::TTempDir Dir;
  std::string Bus;
  TTestProcess BusDaemon, Logind;
  test::TRelayProcess Relay{false};
  TGui A, B;  // A is helped, B helps
};

TEST_F(SessionToolsGuiTest, ChatClipboardDroppedFileAndRestart) {
  Start(A, "a", "");
  Start(B, "b", "[Profile]\r\nName=Bea Helper\r\n");
  ASSERT_TRUE(TX11Session::WaitFor([&] { return !A.ID().empty() && !B.ID().empty(); }, 30000))
      << A.Process.Output() << B.Process.Output();
  // The layout probe runs on B's display, as B's own windows do.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", B.Display->Display().c_str(), 1);
  EnsureQtApp();

  // B connects to A (partner box, Enter); A allows control in the consent dialog.
  QRect mainB;
  ASSERT_TRUE(B.WaitWindow("^Kelvo Out - Remote assistance", mainB));
  ASSERT_TRUE(B.ClickAt(mainB.topLeft() + QPoint(72 + 316 + 24 + 126, 22 + 132 + 120 + 22)));
  ASSERT_TRUE(B.Display->Type(A.ID()));
  ASSERT_TRUE(B.Display->Key("Return"));
  QRect consent;
  ASSERT_TRUE(A.WaitWindow("^Kelvo Out - someone wants to help you", consent, 30000)) << B.Events() << A.Events();
  ASSERT_TRUE(A.ClickAt(consent.topLeft() + QPoint(356 + 70, 196 + 24)));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(B.Events(), "MODE 1"); }, 20000)) << B.Events();

  // B's viewer, made large enough that the drop target is clear of the other windows.
  QRect viewer;
  ASSERT_TRUE(B.WaitWindow("check number", viewer));
  for (unsigned long id : B.Display->FindWindows("check number")) {
    B.Display->Xdotool({"windowmove", std::to_string(id), "0", "0"});
    B.Display->Xdotool({"windowsize", std::to_string(id), "1500", "900"});
  }
  ASSERT_TRUE(TX11Session::WaitFor([&] { return B.Window("check number", viewer) && viewer.width() == 1500; }, 5000));

  {
    SCOPED_TRACE("chat in both windows");
    ASSERT_TRUE(B.ClickAt(BarButton(viewer, QStringLiteral("Chat && files"))));
    ASSERT_TRUE(B.Chat("Hello from the helper"));
    // A's window comes up by itself with the line.
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(A.Events(), "TOOLS Bea Helper: Hello from the helper"); },
                                     15000))
        << A.Events();
    ASSERT_TRUE(A.Chat("Thanks, I see it"));
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(B.Events(), "TOOLS Other PC: Thanks, I see it"); }, 15000))
        << B.Events();
    EXPECT_TRUE(Has(B.Events(), "TOOLS You: Hello from the helper"));
    EXPECT_TRUE(Has(A.Events(), "TOOLS You: Thanks, I see it"));
    A.Display->SaveScreenshot("tools-chat-helped");
    B.Display->SaveScreenshot("tools-chat-helper");
  }

  {
    SCOPED_TRACE("clipboard");
    const fs::path clip = Dir.Path() / "clip.txt";
    std::ofstream(clip) << "copied on A: grüße";
    // xclip keeps the selection (in the foreground) until some other program takes it.
    TTestProcess owner;
    std::string error;
    ASSERT_TRUE(owner.Start({"xclip", "-selection", "clipboard", "-quiet", clip.string()}, A.Display->Environment(),
                            Dir.Path() / "xclip.txt", error))
        << error;
    std::string got;
    EXPECT_TRUE(TX11Session::WaitFor([&] { return (got = B.Display->Clipboard()) == "copied on A: grüße"; }, 15000))
        << got;
    // Messages arrive in order: once this later chat line is on A, an echo would have been too.
    ASSERT_TRUE(B.Chat("after the clipboard"));
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(A.Events(), "Bea Helper: after the clipboard"); }, 15000));
    EXPECT_TRUE(owner.Running()) << "A took the clipboard back: the text was echoed";
  }

  {
    SCOPED_TRACE("file dropped on the viewer");
    const fs::path file = B.Home / "report.txt";
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
    std::ofstream(file) << content;
    TTestProcess source;
    std::string error;
    ASSERT_TRUE(source.Start({BinPath("drag-source"), file.string()}, B.Display->Environment(), Dir.Path() / "drag.txt",
                             error))
        << error;
    QRect from;
    ASSERT_TRUE(B.WaitWindow("^drag-source$", from)) << source.Output();
    const QPoint to(viewer.right() - 120, viewer.bottom() - 120);
    ASSERT_TRUE(B.Display->MoveTo(from.center().x(), from.center().y()));
    ASSERT_TRUE(B.Display->Xdotool({"mousedown", "1"}));
    // Moved in steps, as a hand does, so both programs see the drag pass over the target.
    for (int step = 1; step <= 8; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      const QPoint at = from.center() + (to - from.center()) * step / 8;
      ASSERT_TRUE(B.Display->MoveTo(at.x(), at.y()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(B.Display->Xdotool({"mouseup", "1"}));
    const fs::path arrived = A.Home / "Downloads/Kelvo Out/report.txt";
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(A.Events(), "RECEIVED "); }, 20000))
        << source.Output() << B.Events() << A.Events();
    EXPECT_EQ(ReadText(arrived), content);
    B.Display->SaveScreenshot("tools-file-dropped");
  }

  {
    SCOPED_TRACE("restart");
    ASSERT_TRUE(B.ClickAt(BarButton(viewer, QStringLiteral("Restart PC"))));
    QRect ask;
    ASSERT_TRUE(B.WaitWindow("^Restart PC$", ask));
    ASSERT_TRUE(B.Display->MoveTo(ask.center().x(), ask.center().y()));
    ASSERT_TRUE(B.Display->Key("alt+y"));
    const fs::path reboots = Dir.Path() / "reboots.txt";
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(ReadText(reboots), "Reboot"); }, 15000))
        << A.Events() << Logind.Output();
    EXPECT_TRUE(Has(A.Events(), "TOOLS Your helper is restarting this PC."));
    EXPECT_TRUE(fs::exists(A.Home / "config/autostart/kelvo-out-once.desktop"));
    EXPECT_EQ(A.Process.Stop(), 0);
    EXPECT_EQ(B.Process.Stop(), 0);
    EXPECT_EQ(CountOf(ReadText(reboots), "Reboot"), 1) << ReadText(reboots);
    // The file stays for the next start, which removes it.
    EXPECT_TRUE(fs::exists(A.Home / "config/autostart/kelvo-out-once.desktop"));
  }
}

}  // namespace
}  // namespace kelvo::testing
