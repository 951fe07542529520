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
#include <thread>

#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoButtons.h"
#include "tests/support/GuiSessionRig.h"
#include "tests/support/QtTestApp.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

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

// A GUI of the rig with the window steps of these tests.
struct TGui {
  TKelvoGui* Gui = nullptr;
  TKelvoGui* operator->() const { return Gui; }
  TX11Session* Display() const { return &Gui->Display(); }
  std::string Events() const { return Gui->Events(); }
  bool Window(const std::string& APattern, QRect& ARect) const {
    int x = 0, y = 0, w = 0, h = 0;
    if (!Gui->FindWindow(APattern, x, y, w, h)) return false;
    ARect = QRect(x, y, w, h);
    return true;
  }
  bool WaitWindow(const std::string& APattern, QRect& ARect, int AMs = 15000) const {
    return TX11Session::WaitFor([&] { return Window(APattern, ARect); }, AMs);
  }
  bool ClickAt(QPoint AAt) const { return Display()->Click(AAt.x(), AAt.y()); }
  // Types a line into the input field at the bottom of the chat-and-files window.
  bool Chat(const std::string& AText) const {
    QRect tools;
    if (!WaitWindow("^Kelvo Out - chat and files with", tools)) return false;
    return ClickAt(QPoint(tools.x() + 80, tools.bottom() - 20)) && Display()->Type(AText) && Display()->Key("Return");
  }
};

class SessionToolsGuiTest : public ::testing::Test {
 protected:
  // The test's own windows live on B's display, which ends with the rig.
  void TearDown() override { ReleaseQtApp(); }
  void SetUp() override {
    std::string error;
    // A private bus with the fake logind: the program's restart must never reach this machine.
    Bus = "unix:path=" + (Rig.Folder() / "bus").string();
    ASSERT_TRUE(BusDaemon.Start({"dbus-daemon", "--session", "--nofork", "--address=" + Bus}, {},
                                Rig.Folder() / "dbus.txt", error))
        << error;
    ASSERT_TRUE(TX11Session::WaitFor([&] { return fs::exists(Rig.Folder() / "bus"); }, 10000)) << BusDaemon.Output();
    ASSERT_TRUE(Logind.Start({BinPath("fake-logind"), Bus, Reboots().string()}, {}, Rig.Folder() / "logind.txt", error))
        << error;
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(Logind.Output(), "READY"); }, 10000)) << Logind.Output();
  }

  void Start(TGui& AGui, const std::string& AName, const std::string& AIni) {
    TKelvoGui::TOptions options;
    options.Display.Width = 1600;
    options.Display.Height = 1000;
    options.Ini = AIni;
    options.Env = {{"XDG_DOWNLOAD_DIR", (Rig.Folder() / AName / "Downloads").string()},
                   {"DBUS_SYSTEM_BUS_ADDRESS", Bus}};
    std::string error;
    AGui.Gui = Rig.Start(AName, options, error);
    ASSERT_NE(AGui.Gui, nullptr) << error;
  }

  fs::path Reboots() const { return Rig.Folder() / "reboots.txt"; }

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

  TGuiSessionRig Rig;
  std::string Bus;
  TTestProcess BusDaemon, Logind;
  TGui A, B;  // A is helped, B helps
};

TEST_F(SessionToolsGuiTest, ChatClipboardDroppedFileAndRestart) {
  Start(A, "a", "");
  Start(B, "b", "[Profile]\r\nName=Bea Helper\r\n");
  ASSERT_TRUE(Rig.WaitRegistered(30000)) << A->Process().Output() << B->Process().Output();
  // The layout probe runs on B's display, as B's own windows do.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", B.Display()->Display().c_str(), 1);
  EnsureQtApp();

  // B connects to A (partner box, Enter); A allows control in the consent dialog.
  ASSERT_TRUE(B->ConnectTo(A->ID()));
  QRect consent;
  ASSERT_TRUE(A.WaitWindow("^Kelvo Out - someone wants to help you", consent, 30000)) << B.Events() << A.Events();
  ASSERT_TRUE(A.ClickAt(consent.topLeft() + QPoint(356 + 70, 196 + 24)));
  ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(B.Events(), "MODE 1"); }, 20000)) << B.Events();

  // B's viewer, made large enough that the drop target is clear of the other windows.
  QRect viewer;
  ASSERT_TRUE(B.WaitWindow("check number", viewer));
  for (unsigned long id : B.Display()->FindWindows("check number")) {
    B.Display()->Xdotool({"windowmove", std::to_string(id), "0", "0"});
    B.Display()->Xdotool({"windowsize", std::to_string(id), "1500", "900"});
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
    A.Display()->SaveScreenshot("tools-chat-helped");
    B.Display()->SaveScreenshot("tools-chat-helper");
  }

  {
    SCOPED_TRACE("clipboard");
    const fs::path clip = Rig.Folder() / "clip.txt";
    std::ofstream(clip) << "copied on A: grüße";
    // xclip keeps the selection (in the foreground) until some other program takes it.
    TTestProcess owner;
    std::string error;
    ASSERT_TRUE(owner.Start({"xclip", "-selection", "clipboard", "-quiet", clip.string()}, A.Display()->Environment(),
                            Rig.Folder() / "xclip.txt", error))
        << error;
    std::string got;
    EXPECT_TRUE(TX11Session::WaitFor([&] { return (got = B.Display()->Clipboard()) == "copied on A: grüße"; }, 15000))
        << got;
    // Messages arrive in order: once this later chat line is on A, an echo would have been too.
    ASSERT_TRUE(B.Chat("after the clipboard"));
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(A.Events(), "Bea Helper: after the clipboard"); }, 15000));
    EXPECT_TRUE(owner.Running()) << "A took the clipboard back: the text was echoed";
  }

  {
    SCOPED_TRACE("file dropped on the viewer");
    const fs::path file = B->Home() / "report.txt";
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
    std::ofstream(file) << content;
    TTestProcess source;
    std::string error;
    ASSERT_TRUE(source.Start({BinPath("drag-source"), file.string()}, B.Display()->Environment(), Rig.Folder() / "drag.txt",
                             error))
        << error;
    QRect from;
    ASSERT_TRUE(B.WaitWindow("^drag-source$", from)) << source.Output();
    const QPoint to(viewer.right() - 120, viewer.bottom() - 120);
    ASSERT_TRUE(B.Display()->MoveTo(from.center().x(), from.center().y()));
    ASSERT_TRUE(B.Display()->Xdotool({"mousedown", "1"}));
    // Moved in steps, as a hand does, so both programs see the drag pass over the target.
    for (int step = 1; step <= 8; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      const QPoint at = from.center() + (to - from.center()) * step / 8;
      ASSERT_TRUE(B.Display()->MoveTo(at.x(), at.y()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(B.Display()->Xdotool({"mouseup", "1"}));
    const fs::path arrived = A->Home() / "Downloads/Kelvo Out/report.txt";
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(A.Events(), "RECEIVED "); }, 20000))
        << source.Output() << B.Events() << A.Events();
    EXPECT_EQ(ReadWholeFile(arrived), content);
    B.Display()->SaveScreenshot("tools-file-dropped");
  }

  {
    SCOPED_TRACE("restart");
    ASSERT_TRUE(B.ClickAt(BarButton(viewer, QStringLiteral("Restart PC"))));
    QRect ask;
    ASSERT_TRUE(B.WaitWindow("^Restart PC$", ask));
    ASSERT_TRUE(B.Display()->MoveTo(ask.center().x(), ask.center().y()));
    ASSERT_TRUE(B.Display()->Key("alt+y"));
    const fs::path reboots = Reboots();
    ASSERT_TRUE(TX11Session::WaitFor([&] { return Has(ReadWholeFile(reboots), "Reboot"); }, 15000))
        << A.Events() << Logind.Output();
    EXPECT_TRUE(Has(A.Events(), "TOOLS Your helper is restarting this PC."));
    EXPECT_TRUE(fs::exists(A->Home() / "config/autostart/kelvo-out-once.desktop"));
    EXPECT_EQ(TGuiSessionRig::Stop(*A.Gui), 0);
    EXPECT_EQ(TGuiSessionRig::Stop(*B.Gui), 0);
    EXPECT_EQ(CountOf(ReadWholeFile(reboots), "Reboot"), 1) << ReadWholeFile(reboots);
    // The file stays for the next start, which removes it.
    EXPECT_TRUE(fs::exists(A->Home() / "config/autostart/kelvo-out-once.desktop"));
  }
}

}  // namespace
}  // namespace kelvo::testing
