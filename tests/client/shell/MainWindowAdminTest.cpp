// Admin support in the main window: the "Get help" card's button against a real desktop broker
// thread at a test socket, its looks per state, and the click paths up to a relaunch through a
// stand-in pkexec first on PATH.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/broker/BrokerClient.h"
#include "client/broker/PrivilegedDesktopThread.h"
#include "client/shell/KelvoAdminSupport.h"
#include "client/shell/KelvoUi.h"
#include "tests/client/shell/MainWindowFixture.h"
#include "tests/platform/TestSupport.h"
#include "tests/support/QtTestApp.h"

namespace kelvo {
namespace {

using namespace kelvo::mainwindow_test;

// These texts must match the window's captions and messages exactly, because the tests compare
// whole strings.
const char* KNotReadyCaption = "Allow admin tasks";
const char* KReadyCaption = "Admin support ready";
const char* KPlainHint = "Give this ID to the person who helps you";
const char* KReadyHint = "Admin support is on automatically. Allow the session when Kelvo asks";
const char* KNotRestarted = "Kelvo was not restarted as administrator.";
const QColor KGreen = ui::Rgb(0x16A34A);

// This desktop refuses every capture and every input. The tests use the broker only to answer
// pings.
struct TNoDesktop : IBrokerDesktop {
  bool Capture(bool, const TRect&, TBytes&) override { return false; }
  bool Inject(const TInputEvent&, const TRect&) override { return false; }
};

class MainWindowAdmin : public MainWindowTest {
 protected:
  // The client's socket path comes from Dir/run and session "c7", the same folder and session
  // StartBroker gives the thread, so the client finds the thread's socket.
  void SetUp() override {
    MainWindowTest::SetUp();
    TBrokerClientSetup setup;
    setup.SocketPath = BrokerSocketPath(Dir / "run", "c7");
    setup.LogPath = Dir / "state/kelvo/KelvoBroker.log";
    Broker = std::make_unique<TBrokerClient>(setup);
  }
  // The window is closed before the broker stops. PATH is restored only when FakePkexec or a test
  // saved it in OldPath.
  void TearDown() override {
    MainWindowTest::TearDown();
    StopBroker();
    if (!OldPath.empty()) setenv("PATH", OldPath.c_str(), 1);
  }
  // The session's desktop broker, serving this test program as the installed one.
  void StartBroker() {
    TBrokerThreadSetup setup;
    setup.SessionId = "c7";
    setup.SessionUid = geteuid();
    setup.SocketFolder = Dir / "run";
    // The installed program is this test binary itself, read through /proc/self/exe.
    setup.Program = std::filesystem::read_symlink("/proc/self/exe").string();
    setup.CreateDesktop = [] { return std::make_unique<TNoDesktop>(); };
    setup.Log = [](const std::string&) {};
    Thread = std::make_unique<TPrivilegedDesktopThread>(std::move(setup));
    Thread->Start();
    // The call waits until the socket file exists, so a ping made right after StartBroker can
    // reach the broker.
    ASSERT_TRUE(kelvo::testing::ProcessEventsUntil(
        [&] { return std::filesystem::exists(BrokerSocketPath(Dir / "run", "c7")); }, 5000));
  }
  // This does nothing when no thread was started, so TearDown can always call it.
  void StopBroker() {
    if (Thread) Thread->Stop();
    Thread.reset();
  }
  // The window with the broker's ping (counted) and the questions and warnings recorded.
  void OpenAdmin(TForm2Options AOptions = {}) {
    // A ping passed in by the caller is kept. Otherwise each ping is counted and goes to the real
    // broker client.
    if (!AOptions.BrokerPing)
      AOptions.BrokerPing = [this] {
        ++Pings;
        return Broker->BrokerPing();
      };
    // The questions and warnings are recorded instead of shown, so no modal dialog blocks the
    // test. Answer decides what every question returns.
    AOptions.AskYesNo = [this](QWidget*, const QString& AText) {
      Questions.push_back(AText.toStdString());
      return Answer;
    };
    AOptions.ShowWarning = [this](QWidget*, const QString& AText) { Warnings.push_back(AText.toStdString()); };
    Open(std::move(AOptions));
    // The window checks the broker once when it opens, so the call waits for that answer before
    // the test goes on.
    WaitAnswer();
  }
  void WaitAnswer() {
    // AdminChecking is true while a ping is in flight; the wait allows up to 15 s.
    ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return !Form->AdminChecking(); }, 15000));
  }
  // The next due check: nothing at ABefore - 1 ms, a ping at ABefore.
  void TickUntilCheck(std::uint64_t ABefore) {
    const int pings = Pings;
    Clock.Advance(ABefore - 1);
    Form->UiTick();
    EXPECT_FALSE(Form->AdminChecking());
    EXPECT_EQ(Pings, pings) << "a check before it was due";
    Clock.Advance(1);
    Form->UiTick();
    WaitAnswer();
    EXPECT_EQ(Pings, pings + 1);
  }
  std::string Caption() const { return Form->AdminButton()->Caption().toStdString(); }
  std::string ProgramLog() const { return ReadAll(Dir / "kelvo/Kelvo.log"); }
  // A stand-in pkexec first on PATH: it writes its arguments to "calls", then acts as AScript says.
  void FakePkexec(const std::string& AScript) {
    std::filesystem::create_directories(Dir / "bin");
    test::WriteText(Dir / "bin/pkexec", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> \"" +
                                            (Dir / "calls").string() + "\"\n" + AScript + "\n");
    chmod((Dir / "bin/pkexec").c_str(), 0755);
    OldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((Dir / "bin").string() + ":" + OldPath).c_str(), 1);
  }

  std::unique_ptr<TBrokerClient> Broker;
  std::unique_ptr<TPrivilegedDesktopThread> Thread;
  std::atomic<int> Pings{0};
  bool Answer = false;
  std::vector<std::string> Questions, Warnings;
  std::string OldPath;
};

// Sequence of the test: one ping at open finds no broker, and the next check at the not-ready
// interval finds the started one. Checks then wait the ready interval. After the broker stops, the
// next check turns the button back, and the client logs the failure.
TEST_F(MainWindowAdmin, FollowsTheBrokerOnItsCadence) {
  OpenAdmin();
  EXPECT_EQ(Pings, 1) << "the window checks once at start";
  EXPECT_EQ(Caption(), KNotReadyCaption);
  StartBroker();
  // Not ready: the next check a second later finds the broker.
  TickUntilCheck(KAdminCheckNotReadyMs);
  EXPECT_EQ(Caption(), KReadyCaption);
  EXPECT_EQ(Form->GetHelpHint().toStdString(), KReadyHint);
  // Ready: five seconds until the next one.
  TickUntilCheck(KAdminCheckReadyMs);
  EXPECT_EQ(Caption(), KReadyCaption);
  StopBroker();
  TickUntilCheck(KAdminCheckReadyMs);
  EXPECT_EQ(Caption(), KNotReadyCaption);
  EXPECT_EQ(Form->GetHelpHint().toStdString(), KPlainHint);
  EXPECT_TRUE(Form->AdminButton()->Clickable());
  EXPECT_NE(ReadAll(Dir / "state/kelvo/KelvoBroker.log").find("No available broker pipe"), std::string::npos);
}

TEST_F(MainWindowAdmin, LooksPerState) {
  const struct {
    const char* Name;
    bool Elevated, Ready;
    const char* Caption;
    ui::TUiButtonKind Kind;
    const char* Tip;
    const char* Hint;
    bool Clickable;
  } cases[] = {
      {"not ready", false, false, KNotReadyCaption, ui::TUiButtonKind::ubSecondary,
       "Restart Kelvo with administrator rights, so your helper can work in admin windows", KPlainHint, true},
      {"ready", false, true, KReadyCaption, ui::TUiButtonKind::ubSuccess,
       "Kelvo Support Agent is ready. After you allow a session, your helper can work with administrator prompts.",
       KReadyHint, false},
      {"elevated", true, false, "Admin mode on", ui::TUiButtonKind::ubSuccess,
       "Kelvo Out runs as administrator, so your helper can also work in admin windows",
       "Your helper can also work in admin windows", false},
  };
  // Pings is reset and a new window opened for each case, because the ping count below is per
  // window.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Pings = 0;
    TForm2Options options;
    options.IsElevated = [&c] { return c.Elevated; };
    options.BrokerPing = [this, &c] {
      ++Pings;
      return c.Ready;
    };
    OpenAdmin(options);
    EXPECT_EQ(Caption(), c.Caption);
    EXPECT_EQ(Form->AdminButton()->Kind(), c.Kind);
    EXPECT_EQ(Form->AdminButton()->toolTip().toStdString(), c.Tip);
    EXPECT_EQ(Form->GetHelpHint().toStdString(), c.Hint);
    EXPECT_EQ(Form->AdminButton()->Clickable(), c.Clickable);
    EXPECT_EQ(Form->windowTitle().endsWith(" (administrator)"), c.Elevated) << Form->windowTitle().toStdString();
    // The whole caption shows, inside the card, between the title and the hint.
    const QRect button = Form->AdminButton()->geometry();
    EXPECT_GE(button.width(), Form->AdminButton()->IdealWidth());
    EXPECT_LE(button.right(), Form->GetHelpCard()->width() - 16);
    for (const QLabel* label : Form->GetHelpCard()->findChildren<QLabel*>())
      if (label->text() == "Get help" || label->text() == Form->GetHelpHint()) {
        EXPECT_FALSE(label->geometry().intersects(button)) << label->text().toStdString();
      }
    // An administrator window asks no broker, now or later.
    Clock.Advance(KAdminCheckReadyMs);
    Form->UiTick();
    WaitAnswer();
    EXPECT_EQ(Pings, c.Elevated ? 0 : 2);
    if (c.Elevated) {
      // A click in an administrator window must neither ask nor warn.
      Form->AdminClicked();
      WaitAnswer();
      EXPECT_TRUE(Questions.empty());
      EXPECT_TRUE(Warnings.empty());
    }
    Form.reset();
  }
}

// With the broker already up, a click only re-checks and shows the green hint. No question is
// asked and nothing is relaunched.
TEST_F(MainWindowAdmin, ClickFindsTheBrokerReady) {
  OpenAdmin();
  ASSERT_EQ(Caption(), KNotReadyCaption);
  StartBroker();
  Form->AdminClicked();
  WaitAnswer();
  EXPECT_EQ(Form->HintText().toStdString(),
            "Admin support is ready. Give your Kelvo ID to your helper and allow the session when Kelvo asks.");
  EXPECT_EQ(Form->HintColor(), KGreen);
  EXPECT_EQ(Caption(), KReadyCaption);
  EXPECT_TRUE(Questions.empty());
}

TEST_F(MainWindowAdmin, ClickDuringASessionIsRefused) {
  OpenAdmin();
  Link->Register("555666777");
  Form->SetPartnerText("123456789");
  // Register and ConnectClicked put the window into punching. The loop then repeats the click once
  // connected, so both states are refused.
  Form->ConnectClicked();  // punching
  for (bool connected : {false, true}) {
    if (connected) Link->Connected("123456789", "123 456", false);
    Warnings.clear();
    Form->AdminClicked();
    WaitAnswer();
    EXPECT_EQ(Warnings, std::vector<std::string>{"End the session first, then allow admin tasks."}) << connected;
  }
  EXPECT_TRUE(Questions.empty());
  // The warning is also written to the program log, indented by two spaces and ending in CRLF.
  EXPECT_NE(ProgramLog().find("  End the session first, then allow admin tasks.\r\n"), std::string::npos);
}

TEST_F(MainWindowAdmin, DeclinedQuestionDoesNothing) {
  FakePkexec("exit 0");
  OpenAdmin();
  Answer = false;
  Form->AdminClicked();
  WaitAnswer();
  ASSERT_EQ(Questions, std::vector<std::string>{
                           "Kelvo Out will restart with administrator rights, so your helper can also work in admin "
                           "windows. The system asks you for permission first.\n\nYou will get a new ID, unless you "
                           "keep this one. Continue?"});
  // After 300 ms with no calls file, pkexec was never run, because the question was declined.
  kelvo::testing::ProcessEventsFor(300);
  EXPECT_FALSE(std::filesystem::exists(Dir / "calls"));
  EXPECT_TRUE(Warnings.empty());
}

TEST_F(MainWindowAdmin, RefusedOrMissingPromptLeavesTheWindow) {
  // The first case is a pkexec that exits with 126; the second has no pkexec, because PATH points
  // at a folder that does not exist. The else branch saves OldPath as well, so the restore at the
  // end of each round works.
  for (const char* script : {"exit 126", ""}) {
    SCOPED_TRACE(script);
    if (*script) {
      FakePkexec(script);
    } else {
      OldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
      setenv("PATH", (Dir / "nothing").c_str(), 1);
    }
    TForm2Options options;
    options.ProgramPath = Dir / "Kelvo";
    OpenAdmin(options);
    Form->show();
    Answer = true;
    Form->AdminClicked();
    ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return !Warnings.empty(); }, 10000));
    EXPECT_EQ(Warnings, std::vector<std::string>{KNotRestarted});
    EXPECT_NE(ProgramLog().find(std::string("  ") + KNotRestarted + "\r\n"), std::string::npos);
    // The window stays shown when the relaunch fails.
    EXPECT_TRUE(Form->isVisible());
    Form.reset();
    Warnings.clear();
    setenv("PATH", OldPath.c_str(), 1);
  }
}

TEST_F(MainWindowAdmin, RelaunchRunsTheProgramWithOnlyTheDisplayVariables) {
  // pkexec clears the environment before it starts /usr/bin/env, as the real one does.
  FakePkexec("exec env -i \"$@\"");
  const std::string program = Dir / "Kelvo";
  // The program writes its pid, dumps its environment to env.tmp and renames it to env, so the
  // test never reads a half-written file. It then sleeps so it is still running when checked.
  test::WriteText(program, "#!/bin/sh\necho $$ > \"" + (Dir / "pid").string() + "\"\nenv > \"" +
                               (Dir / "env.tmp").string() + "\"\nmv \"" + (Dir / "env.tmp").string() + "\" \"" +
                               (Dir / "env").string() + "\"\nexec sleep 30\n");
  chmod(program.c_str(), 0755);
  // XAUTHORITY contains a space, which checks that the value arrives as one argument.
  // KELVO_NOT_PASSED must not reach the program.
  setenv("DISPLAY", ":77", 1);
  setenv("XAUTHORITY", "/tmp/kelvo test/auth", 1);
  setenv("KELVO_NOT_PASSED", "1", 1);
  TForm2Options options;
  options.ProgramPath = program;
  OpenAdmin(options);
  Form->show();
  Answer = true;
  Form->AdminClicked();
  const bool closed = kelvo::testing::ProcessEventsUntil([&] { return !Form->isVisible(); }, 10000);
  // The variables are unset once the click has run, and the window's outcome is kept in closed for
  // later checks.
  unsetenv("DISPLAY");
  unsetenv("XAUTHORITY");
  unsetenv("KELVO_NOT_PASSED");
  ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return std::filesystem::exists(Dir / "env"); }, 10000));
  // The stand-in "elevated copy" is this process's child: end it and reap it.
  const pid_t pid = std::stoi(test::ReadText(Dir / "pid"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(closed) << "the window closes once the elevated copy runs";
  EXPECT_TRUE(Warnings.empty());
  const std::string calls = test::ReadText(Dir / "calls");
  // The arguments must start with /usr/bin/env and the two display assignments. The last line must
  // be the program path: its size plus 3 covers the brackets and the newline.
  EXPECT_EQ(calls.rfind("[/usr/bin/env]\n[DISPLAY=:77]\n[XAUTHORITY=/tmp/kelvo test/auth]\n", 0), 0u) << calls;
  EXPECT_NE(calls.find("[" + program + "]\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.substr(calls.size() - program.size() - 3), "[" + program + "]\n") << "no parameters";
  const std::string env = test::ReadText(Dir / "env");
  EXPECT_NE(env.find("DISPLAY=:77\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XAUTHORITY=/tmp/kelvo test/auth\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("KELVO_NOT_PASSED"), std::string::npos) << env;
  EXPECT_EQ(env.find("XDG_CONFIG_HOME"), std::string::npos) << env;
}

// The not-ready state is captured by day only, and the other two by day and at night.
TEST_F(MainWindowAdmin, CardScreenshotsPerState) {
  const struct {
    const char* Name;
    bool Elevated, Ready;
    std::vector<bool> Looks;
  } cases[] = {{"not-ready", false, false, {false}},
               {"ready", false, true, {false, true}},
               {"elevated", true, false, {false, true}}};
  for (const auto& c : cases) {
    TForm2Options options;
    options.IsElevated = [&c] { return c.Elevated; };
    options.BrokerPing = [&c] { return c.Ready; };
    OpenAdmin(options);
    Link->Register("555666777");
    for (bool night : c.Looks) {
      ui::SetNightLook(night);
      // The whole form is rendered first so the card is laid out and themed before it is grabbed
      // on its own.
      kelvo::testing::Render(Form.get());
      const QImage card = Form->GetHelpCard()->grab().toImage();
      const std::string name = std::string("main-admin-") + c.Name + (night ? "-night" : "-day");
      EXPECT_FALSE(kelvo::testing::SaveScreenshot(card, name).empty());
      // The button's face shows in its look, inside the card.
      const QRect b = Form->AdminButton()->geometry();
      const QColor face = Form->AdminButton()->Face();
      // The sample is 3 px below the button's top, at its centre, and compared with the button's
      // own Face() within 8, so the check follows the button's look in both themes.
      EXPECT_TRUE(kelvo::testing::Near(card.pixel(b.center().x(), b.top() + 3), face.rgb(), 8))
          << name << " " << kelvo::testing::Hex(card.pixel(b.center().x(), b.top() + 3));
    }
    ui::SetNightLook(false);
    Form.reset();
  }
}

}  // namespace
}  // namespace kelvo
