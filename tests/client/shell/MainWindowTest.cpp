// The main window driven by a stand-in relay client: texts, refusals, session card, reconnect on
// a virtual clock, keep-ID and unattended toggles, the event log, screenshots.
#include <QApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/TickClock.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoUi.h"
#include "client/shell/KelvoUnattendedAccess.h"
#include "client/shell/Unit2.h"
#include "tests/base/TempDir.h"
#include "tests/client/shell/MainWindowFixture.h"
#include "tests/support/QtTestApp.h"

namespace kelvo {
namespace {

using namespace kelvo::mainwindow_test;

// Before Register, the window refuses to connect and shows dashes for its ID. After Register, each
// bad entry is refused with a notice in the same hint colour and no ConnectTo call. An entry with
// dashes is cut to its nine digits. It is then saved as the first recent PC, both in the list and
// as Id0 in the user INI, and logged as a CONNECTING event.
TEST_F(MainWindowTest, ConnectRefusesWhatCannotWorkAndConnectsToTheDigits) {
  Open();
  ASSERT_TRUE(Link->Started);
  EXPECT_EQ(Form->IDText(), "--- --- ---");
  Form->SetPartnerText("123456789");
  Form->ConnectClicked();
  EXPECT_EQ(Form->HintText(), "Still connecting to the server. Try again in a moment.");
  Link->Register("555666777");
  EXPECT_EQ(Form->IDText(), "555 666 777");
  EXPECT_EQ(Form->StatusText(), "Online, secure connection");
  // Eight digits and an empty field get the same notice; the window's own ID is recognised even
  // when typed with spaces.
  const struct {
    const char* Typed;
    const char* Notice;
  } refused[] = {{"12345678", "Enter the 9-digit ID of the other PC."},
                 {"", "Enter the 9-digit ID of the other PC."},
                 {"555 666 777", "That is your own ID."}};
  for (const auto& r : refused) {
    Form->SetPartnerText(QString::fromLatin1(r.Typed));
    Form->ConnectClicked();
    EXPECT_EQ(Form->HintText().toStdString(), r.Notice) << r.Typed;
    EXPECT_EQ(Form->HintColor(), ui::Rgb(0xDC2626));
  }
  EXPECT_TRUE(Link->Connects.empty());
  Form->SetPartnerText("123-456-789");
  Form->ConnectClicked();
  ASSERT_EQ(Link->Connects, (std::vector<std::string>{"123456789"}));
  EXPECT_EQ(Form->SessTitle(), "Connecting to 123 456 789...");
  EXPECT_EQ(Form->SessDetail(), "Setting up the encrypted direct link");
  EXPECT_EQ(Form->SavedPCs().Items().front().ID, "123456789");
  // Reload reads the INI from disk again, so this shows the recent entry was written out and not
  // just held in memory.
  Config->Reload();
  EXPECT_EQ(Config->ReadUserString("Recent", "Id0", ""), "123456789");
  Form->ConnectClicked();
  EXPECT_EQ(Link->Connects.size(), 1u) << "while punching a second press does nothing";
  // The notice goes back to the default hint after a minute.
  Clock.Advance(60000);
  // Advancing the clock alone changes nothing; the default hint returns only when UiTick runs and
  // finds 60000 ms have passed.
  Form->UiTick();
  EXPECT_EQ(Form->HintText(), "Type the ID of the PC you want to help, or pick a saved PC.");
  const std::string events = Events();
  EXPECT_NE(events.find("ID 555666777\n"), std::string::npos) << events;
  EXPECT_NE(events.find("CONNECTING 123456789\n"), std::string::npos) << events;
  EXPECT_NE(ReadAll(Log->Path()).find("That is your own ID."), std::string::npos) << "error notices are logged";
}

// Each case opens a session from one side, checks the session card, then ends the session with
// Lost so the next case starts idle. When Viewer is true, Connect is pressed first, so the window
// takes the helper's role.
TEST_F(MainWindowTest, SessionCardForBothSidesDirectAndRelayed) {
  Open();
  Link->Register("555666777");
  struct TCase {
    bool Viewer, Relayed;
    const char* Name;
    const char* Detail;
  };
  // The last case's name carries three extra bytes that the expected detail drops, while the
  // markup is kept as plain text.
  const TCase cases[] = {
      {true, false, "", "You are helping this PC. Direct link, AES-256 encrypted."},
      {true, true, "", "You are helping this PC. Link through the server, AES-256 encrypted."},
      {false, false, "Ann", "Ann wants to help this PC. Direct link, AES-256 encrypted."},
      {false, true, "", "This PC is being helped. Link through the server, AES-256 encrypted."},
      {false, false, "Eve\xE2\x80\xAE<b>x</b>", "Eve<b>x</b> wants to help this PC. Direct link, AES-256 encrypted."},
  };
  for (const TCase& c : cases) {
    if (c.Viewer) {
      Form->SetPartnerText("123456789");
      Form->ConnectClicked();
    }
    // Connected fires the window's handler, which builds the session through the fixture's
    // factory; LastParams then shows which role the window chose.
    Link->Connected("123456789", "123 456", c.Relayed, c.Name);
    EXPECT_EQ(Form->SessTitle(), "Connected to 123 456 789  |  Check number 123 456");
    EXPECT_EQ(Form->SessDetail().toStdString(),
              std::string(c.Detail) + " Both PCs must show the same check number.");
    EXPECT_EQ(Form->SessColor(), ui::Rgb(0x16A34A));
    // A helper in tabbed mode keeps "Connect" for a further PC.
    EXPECT_EQ(Form->ConnectCaption(), c.Viewer ? "Connect" : "Disconnect");
    EXPECT_EQ(LastParams.Viewer, c.Viewer);
    // The window greets the partner through SendText, giving its own ID in groups of three.
    EXPECT_EQ(Link->Texts.back(), "Hello from 555 666 777");
    Link->Lost();
    EXPECT_EQ(Form->SessTitle(), "No active session");
    EXPECT_EQ(Form->SessDetail(), "The last session has ended");
    EXPECT_EQ(Form->ConnectCaption(), "Connect");
  }
  const std::string events = Events();
  EXPECT_NE(events.find("CONNECTED direct CHECK 123 456\n"), std::string::npos) << events;
  EXPECT_NE(events.find("CONNECTED relay CHECK 123 456\n"), std::string::npos) << events;
  EXPECT_NE(events.find("DISCONNECTED\n"), std::string::npos);
  // Fail is checked after the loop: with no session open, the card shows "Could not connect" and
  // the reason exactly as given.
  Link->Fail("No answer");
  EXPECT_EQ(Form->SessTitle(), "Could not connect");
  EXPECT_EQ(Form->SessDetail(), "No answer");
  EXPECT_NE(Events().find("FAILED No answer\n"), std::string::npos);
}

// With Restart true, every session answers AskedRestart with yes, so losing the link starts a
// reconnect wait. The first retry comes 30 s after the loss (29000 + 1000 ms). Each later retry
// comes 15 s after the previous failure (14000 + 1000 ms). Any Connect press ends the wait.
TEST_F(MainWindowTest, ReconnectsAfterARemoteRestartOnTheClock) {
  Restart = true;
  Open();
  Link->Register("555666777");
  Form->SetPartnerText("123456789");
  Form->ConnectClicked();
  Link->Connected("123456789", "123 456", false);
  Link->Lost();
  ASSERT_TRUE(Form->ReconnectPending());
  EXPECT_EQ(Form->SessTitle(), "Waiting for 123 456 789 to restart");
  // 29000 ms is 1 s short of the 30 s wait, so the next tick must not retry.
  Clock.Advance(29000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 1u) << "not before 30 s";
  Clock.Advance(1000);
  Form->UiTick();
  ASSERT_EQ(Link->Connects.size(), 2u);
  // A failed retry keeps the wait going and quotes the failure reason in the detail line.
  Link->Fail("No answer");
  EXPECT_EQ(Form->SessDetail(), "Not back yet (No answer). Trying again shortly.");
  Clock.Advance(14000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 2u);
  Clock.Advance(1000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 3u) << "then every 15 s";
  Link->Fail("No answer");
  // An empty field is refused as an entry, but the press still ends the reconnect wait.
  Form->SetPartnerText("");
  Form->ConnectClicked();  // the user takes over: the wait ends
  EXPECT_FALSE(Form->ReconnectPending());
  // A full minute later, still no further ConnectTo has been sent.
  Clock.Advance(60000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 3u);
}

// Keep-ID makes a new secret of 64 hex digits, stores it under [ID] and sends "ID/secret" to the
// server through PinID. A refusal through OnPin removes that section and shows the server's
// reason. Unattended access is switched on only when EnsureUnattendedPassword answers yes.
TEST_F(MainWindowTest, KeepIDAndUnattendedToggles) {
  TForm2Options options;
  bool allowPassword = false;
  options.HasUnattendedPassword = [] { return false; };
  options.EnsureUnattendedPassword = [&](QWidget*) { return allowPassword; };
  Open(options);
  Link->Register("555666777");
  Form->SetKeepID(true);
  Config->Reload();
  const std::string secret = Config->ReadUserString("ID", "Secret", "");
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  ASSERT_EQ(Link->Pins, (std::vector<std::string>{"555666777/" + secret}));
  EXPECT_EQ(Form->StateLine(), "Asking the server to keep this ID...");
  // Calls the link's pin-result hook directly, the way the server's answer would arrive.
  Link->OnPin(false, "The server keeps no IDs");
  Config->Reload();
  EXPECT_FALSE(Config->UserIni().SectionExists("ID"));
  EXPECT_EQ(Form->StateLine(), "The server keeps no IDs");

  // Unattended access needs a password: cancelled, it stays off.
  Form->SetUnattended(true);
  EXPECT_FALSE(Link->Unattended);
  Config->Reload();
  EXPECT_FALSE(Config->ReadUserBool("Session", "Unattended", false));
  allowPassword = true;
  Form->SetUnattended(true);
  EXPECT_TRUE(Link->Unattended);
  Config->Reload();
  EXPECT_TRUE(Config->ReadUserBool("Session", "Unattended", false));
  // An incoming session while unattended access is on passes Unattended to the session and writes
  // the partner ID and check number to the program log.
  Link->Connected("123456789", "654 321", false);
  EXPECT_TRUE(LastParams.Unattended);
  EXPECT_NE(ReadAll(Log->Path()).find("Unattended session with 123 456 789, check number 654 321"), std::string::npos);
}

// WireUnattendedPassword ties the option hooks to the real stored record. The lambda returns the
// typed answers in order, and answers.at() throws if the window asks more than three times.
TEST_F(MainWindowTest, UnattendedPasswordRecord) {
  // The window's hooks on the real record: only the salted record reaches the settings file.
  const std::vector<std::optional<std::string>> answers{std::nullopt, "short", "correct horse"};
  std::size_t asked = 0;
  TForm2Options options;
  WireUnattendedPassword(options, *Config, [&](QWidget*) { return answers.at(asked++); });
  Open(options);
  Link->Register("555666777");
  Form->SetUnattended(true);  // cancelled
  EXPECT_FALSE(Link->Unattended);
  Form->SetUnattended(true);  // too short: nothing is stored
  EXPECT_FALSE(Link->Unattended);
  // A too-short answer leaves no record behind, so the next attempt asks again.
  EXPECT_FALSE(options.HasUnattendedPassword());
  Form->SetUnattended(true);
  EXPECT_TRUE(Link->Unattended);
  EXPECT_EQ(asked, 3u);
  Config->Reload();
  EXPECT_TRUE(Config->ReadUserBool("Session", "Unattended", false));
  // The stored record must verify the accepted password and be built with KMinIterations rounds.
  std::optional<TUnattendedPassword> record = StoredUnattendedPassword(*Config);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->Check("correct horse"));
  EXPECT_EQ(record->Iterations(), TUnattendedPassword::KMinIterations);
  // Neither the settings file nor the program log may contain the plain password.
  for (const std::filesystem::path& file : {std::filesystem::path(Config->Paths().UserIni), std::filesystem::path(Log->Path())})
    EXPECT_EQ(ReadAll(file).find("correct horse"), std::string::npos) << file;

  // With a record stored, turning it on again asks nothing.
  Form->SetUnattended(false);
  Form->SetUnattended(true);
  EXPECT_TRUE(Link->Unattended);
  EXPECT_EQ(asked, 3u);

  // The settings dialog's new password replaces the record (fresh salt).
  const TKelvoSettings before = Form->SettingsRecord();
  Form->ApplySettings(before, before, "another password");
  Config->Reload();
  std::optional<TUnattendedPassword> replaced = StoredUnattendedPassword(*Config);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->Check("another password"));
  EXPECT_FALSE(replaced->Check("correct horse"));
  // A different salt shows the record was rebuilt rather than updated in place.
  EXPECT_NE(replaced->Salt(), record->Salt());
  EXPECT_EQ(ReadAll(Config->Paths().UserIni).find("another password"), std::string::npos);

  // A value that is no record (written by hand) counts as none.
  Config->WriteString("Session", "UnattendedPassword", "correct horse");
  // WriteString writes the value straight into the config; a value that does not parse as a record
  // makes HasUnattendedPassword answer false.
  EXPECT_FALSE(options.HasUnattendedPassword());
}

// Each case builds a fresh dialog and calls accept(), which checks the two fields. Fewer than 8
// characters, or two entries that differ, keep the dialog open and show the problem. Only an
// accepted dialog hands out the password, and it clears both edits.
TEST_F(MainWindowTest, UnattendedPasswordDialog) {
  struct TCase {
    const char *Password, *Repeat;
    bool Accepted;
    const char* Problem;
  };
  const TCase cases[] = {
      {"", "", false, "The unattended-access password needs at least 8 characters."},
      {"1234567", "1234567", false, "The unattended-access password needs at least 8 characters."},
      {"12345678", "12345679", false, "The two passwords are not the same."},
      {"12345678", "12345678", true, ""},
  };
  for (const TCase& c : cases) {
    TUnattendedPasswordDialog dialog(nullptr);
    dialog.PasswordEdit->setText(QString::fromUtf8(c.Password));
    dialog.RepeatEdit->setText(QString::fromUtf8(c.Repeat));
    dialog.accept();
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.Accepted) << c.Password << "/" << c.Repeat;
    // A hidden problem label counts as no problem, whatever text it still holds.
    EXPECT_EQ(dialog.Problem->isHidden() ? "" : dialog.Problem->text().toStdString(), c.Problem);
    EXPECT_EQ(dialog.Password(), c.Accepted ? c.Password : "");
    if (c.Accepted) {
      EXPECT_TRUE(dialog.PasswordEdit->text().isEmpty() && dialog.RepeatEdit->text().isEmpty());
    }
  }
}

// CopyID puts the bare digits on the clipboard. A partner message with a line break must still be
// written as one log line, so its second part cannot pass for a separate log entry.
TEST_F(MainWindowTest, CopyAndPartnerTextsInTheLog) {
  Open();
  Link->Register("555666777");
  Form->CopyID();
  EXPECT_EQ(QApplication::clipboard()->text(), "555666777");
  EXPECT_EQ(Form->HintText(), "ID copied to the clipboard.");
  Link->OnMessage("hi\r\n2026-01-01 00:00:00  Unattended access turned on");
  const std::string log = ReadAll(Log->Path());
  // The CR LF pair becomes two spaces, joining both parts after the "Partner says:" prefix.
  EXPECT_NE(log.find("Partner says: hi  2026-01-01"), std::string::npos);
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00  Unattended"), std::string::npos) << "no forged line";
}

// Segment index and stored Theme value differ: segment 0 stores 1, segment 1 stores 0 and segment
// 2 stores 2. Starting from the INI's Theme=1, each case in this order changes the stored choice.
TEST_F(MainWindowTest, ThemeSwitchStoresTheChoiceAndExplainsItInABubble) {
  Open();
  ui::TUiSegmented* themes = Form->ThemeSwitch();
  const struct {
    int Segment;
    int Stored;
    bool Night;
    const char* Bubble;
  } cases[] = {{2, 2, true, "Night: always the dark look"},
               {0, 1, false, "Day: always the light look"},
               {1, 0, false, "Auto: follows the desktop (light now)"}};
  for (const auto& c : cases) {
    // A real mouse press at the segment's centre goes through the widget's own event handling
    // rather than a setter.
    QMouseEvent press(QEvent::MouseButtonPress, themes->SegmentRect(c.Segment).center(),
                      themes->mapToGlobal(themes->SegmentRect(c.Segment).center()), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(themes, &press);
    // The bubble text may change only after the event returns, so events are processed until it
    // matches, for at most 5 s.
    ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return Form->Bubble()->Text() == c.Bubble; }, 5000))
        << c.Bubble;
    EXPECT_EQ(ui::IsNight(), c.Night);
    EXPECT_EQ(Form->Bubble()->DismissAfterMs(), 3500);
    Config->Reload();
    EXPECT_EQ(Config->ReadUserInteger("UI", "Theme", -1), c.Stored);
  }
}

// Renders the window in both looks, before and after Register, and saves each picture. After
// Register, the pixel 5 px in from the left edge at half height must be near the expected
// background for that look.
TEST_F(MainWindowTest, ScreenshotsByDayAndNightBeforeAndAfterRegistration) {
  Open();
  for (bool night : {false, true}) {
    ui::SetNightLook(night);
    const std::string look = night ? "night" : "day";
    EXPECT_FALSE(kelvo::testing::SaveScreenshot(kelvo::testing::Render(Form.get()), "main-" + look + "-connecting").empty());
  }
  Link->Register("555666777");
  for (bool night : {false, true}) {
    ui::SetNightLook(night);
    const QImage shot = kelvo::testing::Render(Form.get());
    const std::string look = night ? "night" : "day";
    EXPECT_FALSE(kelvo::testing::SaveScreenshot(shot, "main-" + look + "-online").empty());
    EXPECT_TRUE(kelvo::testing::Near(shot.pixel(5, shot.height() / 2), night ? 0x202020 : 0xEEF1F6))
        << kelvo::testing::Hex(shot.pixel(5, shot.height() / 2));
  }
}

}  // namespace
}  // namespace kelvo

#include <QCheckBox>
#include <QLineEdit>

#include "client/shell/KelvoAutostart.h"
#include "client/shell/KelvoSettingsForm.h"

namespace kelvo {
namespace {

// TryAccept validates in order and stops at the first problem: it shows one warning and switches
// to the page holding the bad field. On success it writes the fields into the record given to the
// dialog, hands out the new password and empties the password field.
TEST_F(MainWindowTest, SettingsDialogValidatesAndKeepsThePageOpen) {
  Open();
  TKelvoSettings record = Form->SettingsRecord();
  EXPECT_EQ(record.RelayHost, "127.0.0.1");
  TSettingsForm dialog(Form.get(), *Config, record, false);
  std::vector<std::string> warnings;
  dialog.ShowWarning = [&](const QString& T) { warnings.push_back(T.toStdString()); };
  const struct {
    const char* Server;
    const char* Port;
    const char* Password;
    const char* Repeat;
    const char* Warning;
    const char* Page;
  } cases[] = {
      {"", "47800", "", "", "Enter the server name, or click Default server.", "Network"},
      {"relay.example", "70000", "", "", "The port must be a number from 1 to 65535.", "Network"},
      {"relay.example", "0", "", "", "The port must be a number from 1 to 65535.", "Network"},
      {"relay.example", "47800", "short", "short", "The unattended-access password needs at least 8 characters.",
       "General"},
      {"relay.example", "47800", "long enough", "long enouhg", "The two passwords are not the same.", "General"},
  };
  // Each case is valid up to one field: an empty server, the ports 70000 and 0 outside 1 to 65535,
  // a 5-character password, then two passwords that differ.
  for (const auto& c : cases) {
    // Cleared each round, so exactly one warning per attempt is checked.
    warnings.clear();
    dialog.Server->setText(c.Server);
    dialog.Port->setText(c.Port);
    dialog.Password->setText(c.Password);
    dialog.PasswordRepeat->setText(c.Repeat);
    EXPECT_FALSE(dialog.TryAccept()) << c.Warning;
    EXPECT_EQ(warnings, (std::vector<std::string>{c.Warning}));
    EXPECT_EQ(dialog.CurrentPage().toStdString(), c.Page);
  }
  dialog.Password->setText("long enough");
  dialog.PasswordRepeat->setText("long enough");
  // Checking StartWithWindows also turns Unattended on in the record, which is checked below.
  dialog.StartWithWindows->setChecked(true);
  ASSERT_TRUE(dialog.TryAccept());
  EXPECT_EQ(dialog.NewPassword(), "long enough");
  EXPECT_TRUE(dialog.Password->text().isEmpty()) << "the password does not stay in the dialog";
  EXPECT_EQ(record.RelayHost, "relay.example");
  EXPECT_TRUE(record.Unattended) << "start with the desktop turns unattended access on";
}

// The option hooks capture the test's locals, so they record the stored password, the restarts and
// the warnings. The program path contains a blank, quotes and a dollar sign, yet the autostart
// command must give it back as a single argument followed by /tray.
TEST_F(MainWindowTest, ApplyingTheSettings) {
  std::string stored;
  std::vector<std::string> warnings;
  int restarts = 0;
  TForm2Options options;
  options.ProgramPath = (Dir / "with blank/Kelvo \"x\" $y").string();
  options.HasUnattendedPassword = [&] { return !stored.empty(); };
  options.EnsureUnattendedPassword = [&](QWidget*) { return !stored.empty(); };
  options.StoreUnattendedPassword = [&](const std::string& P) {
    stored = P;
    return true;
  };
  options.AskRestart = [](QWidget*) { return true; };
  options.Restart = [&] { ++restarts; };
  options.ShowWarning = [&](QWidget*, const QString& T) { warnings.push_back(T.toStdString()); };
  Open(options);
  Link->Register("555666777");
  // A pinned relay key of 128 characters, used to see whether a settings change keeps it or
  // empties it.
  Config->WriteString("Relay", "Key", std::string(128, 'A'));

  // Start with the desktop: the entry, the kept ID and unattended access (with its password).
  TKelvoSettings before = Form->SettingsRecord();
  TKelvoSettings after = before;
  after.StartWithWindows = true;
  after.Unattended = true;
  after.RelayPort = 47801;
  // A single apply turns on autostart and unattended access with the new password, and changes the
  // port. As a result, the ID is pinned, the key is kept because the host is unchanged, and a
  // restart is asked for and run once.
  Form->ApplySettings(before, after, "long enough");
  EXPECT_EQ(stored, "long enough");
  EXPECT_EQ(AutostartCommand(), (std::vector<std::string>{options.ProgramPath, "/tray"}));
  EXPECT_EQ(Link->Pins.size(), 1u) << "the ID is kept";
  EXPECT_TRUE(Link->Unattended);
  Config->Reload();
  EXPECT_EQ(Config->ReadUserInteger("Relay", "Port", 0), 47801);
  EXPECT_EQ(Config->ReadUserString("Relay", "Key", "").size(), 128u) << "only the port changed: the key stays";
  EXPECT_EQ(restarts, 1) << "a new port needs a restart";
  EXPECT_TRUE(warnings.empty());

  // A new host empties the pinned key; removing the autostart entry fails visibly.
  Open(options);
  // A fresh window with the same options reads back the settings applied above, so its before
  // record already has autostart on.
  before = Form->SettingsRecord();
  after = before;
  after.RelayHost = "relay.example";
  after.StartWithWindows = false;
  // An entry that cannot be removed (a folder with something in it, even for root).
  std::filesystem::remove(AutostartPath());
  std::filesystem::create_directories(AutostartPath() / "x");
  Form->ApplySettings(before, after, "");
  Config->Reload();
  EXPECT_EQ(Config->ReadUserString("Relay", "Host", ""), "relay.example");
  // Reading with the default "x" shows the key is present but empty, not missing.
  EXPECT_EQ(Config->ReadUserString("Relay", "Key", "x"), "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Could not remove"), std::string::npos) << warnings[0];
}

// The chat-and-files button is found by its object name and is visible only while a session is
// connected. Pressing it calls the session's ShowTools, which ToolsShown counts.
TEST_F(MainWindowTest, ChatAndFilesOnlyDuringASession) {
  Open();
  Link->Register("555666777");
  auto* chat = Form->findChild<ui::TUiButton*>(QStringLiteral("ChatAndFiles"));
  ASSERT_NE(chat, nullptr);
  EXPECT_FALSE(chat->isVisibleTo(Form.get()));
  Link->Connected("123456789", "123 456", false, "Ann");
  EXPECT_TRUE(chat->isVisibleTo(Form.get()));
  kelvo::testing::SaveScreenshot(kelvo::testing::Render(Form.get()), "main-session-chat");
  chat->OnClick();
  EXPECT_EQ(ToolsShown, 1);
  Link->Lost();
  EXPECT_FALSE(chat->isVisibleTo(Form.get()));
}

}  // namespace
}  // namespace kelvo

#include <QBuffer>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>

#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoAbout.h"

namespace kelvo {
namespace {

// Gives the window bounds expected once the first viewer docks. Each side grows to the work area
// less 40 px, capped at 1400 x 920 but never below the old size, and the result is centred. For a
// 1920 x 1080 area at the origin and 760 x 540: width max(760, min(1880, 1400)) = 1400, height
// max(540, min(1040, 920)) = 920, x (1920 - 1400) / 2 = 260, y (1080 - 920) / 2 = 80.
QRect GrownBounds(const QRect& AWork, const QSize& AOld) {
  const QSize size(std::max(AOld.width(), std::min(AWork.width() - 40, 1400)),
                   std::max(AOld.height(), std::min(AWork.height() - 40, 920)));
  return QRect(AWork.x() + (AWork.width() - size.width()) / 2, AWork.y() + (AWork.height() - size.height()) / 2,
               size.width(), size.height());
}

// Sends a press with the given button to the centre of one tab, the way a user click would arrive.
void PressOnTab(QTabBar* ABar, int AIndex, Qt::MouseButton AButton) {
  const QPoint at = ABar->tabRect(AIndex).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, ABar->mapToGlobal(at), AButton, AButton, Qt::NoModifier);
  QApplication::sendEvent(ABar, &press);
}

// A saved PC named Ann is appended to the INI before the window opens, so the first viewer's tab
// shows that name. The test goes from the first docked viewer, through refused and accepted
// further PCs and closing from the tabs, to the end of both sessions.
TEST_F(MainWindowTest, ViewerTabsAndAdditionalSessions) {
  std::ofstream(Dir / "kelvo" / "Kelvo.ini", std::ios::app) << "[Recent]\r\nCount=1\r\nId0=123456789\r\nName0=Ann\r\n";
  Config->Reload();
  Open();
  Form->setGeometry(100, 100, 760, 540);
  Form->show();
  QTabWidget* pages = Form->Pages();
  EXPECT_TRUE(pages->tabBar()->isHidden()) << "no home tab without viewer tabs";
  Link->Register("555666777");
  Form->SetPartnerText("123456789");
  Form->ConnectClicked();
  Link->Connected("123456789", "123 456", false);

  // The first viewer: its tab with the saved name, the home tab, the window grown and centred.
  ASSERT_EQ(Form->Tabs()->Count(), 1);
  EXPECT_FALSE(pages->tabBar()->isHidden());
  ASSERT_EQ(pages->count(), 2);
  // Index 0 is the home tab and viewer tabs follow; each tab text is padded with two spaces on
  // both sides.
  EXPECT_EQ(pages->tabText(0).toStdString(), "  Kelvo Out  ");
  EXPECT_EQ(pages->tabText(1).toStdString(), "  Ann (Kelvo Out - 123 456 789)  ");
  EXPECT_EQ(pages->currentIndex(), 1);
  const QRect work = Form->screen()->availableGeometry();
  const QRect grown = GrownBounds(work, QSize(760, 540));
  // CTest gives the offscreen screen 1920 x 1080, where both limits of the rule count.
  if (work.size() == QSize(1920, 1080)) {
    EXPECT_EQ(grown, QRect(260, 80, 1400, 920));
  }
  EXPECT_EQ(Form->geometry(), grown) << "work area " << work.width() << "x" << work.height();
  QWidget* sheet = pages->widget(1);
  const auto docked = sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(docked.size(), 1);
  EXPECT_FALSE(docked[0]->isWindow()) << "a docked viewer has no frame of its own";
  // Layout happens on the event loop, so the docked viewer fills its sheet only after events have
  // run.
  kelvo::testing::ProcessEventsFor(20);
  EXPECT_EQ(docked[0]->geometry(), sheet->rect());
  // The tab follows the viewer's caption.
  docked[0]->setWindowTitle("Kelvo Out - 123 456 789 - allowed");
  EXPECT_EQ(pages->tabText(1).toStdString(), "  Ann (Kelvo Out - 123 456 789 - allowed)  ");
  docked[0]->setWindowTitle("Kelvo Out - 123 456 789");

  // A further PC: refusals first, then a session of its own in a second tab.
  const struct {
    const char* Typed;
    const char* Notice;
  } refused[] = {{"123x456789", "Enter the 9-digit ID of the other PC."},
                 {"12345678", "Enter the 9-digit ID of the other PC."},
                 {"555 666 777", "That is your own ID."},
                 {"123-456-789", "You are already helping that PC."}};
  // None of these may open a link: text with a letter, eight digits, the window's own ID, and the
  // PC already being helped, even when typed with dashes.
  for (const auto& r : refused) {
    Form->SetPartnerText(QString::fromLatin1(r.Typed));
    Form->ConnectClicked();
    EXPECT_EQ(Form->HintText().toStdString(), r.Notice) << r.Typed;
  }
  EXPECT_EQ(Links.size(), 1u);
  EXPECT_EQ(Link->Disconnects, 0);
  Form->SetPartnerText("222-333-444");
  Form->ConnectClicked();
  // A further PC gets a link of its own from the factory; the window's first link stays connected
  // and is never disconnected.
  ASSERT_EQ(Links.size(), 2u);
  EXPECT_TRUE(Links[1]->Started);
  EXPECT_TRUE(Links[1]->Connects.empty()) << "it connects once its own client has an ID";
  Links[1]->Register("999888777");
  EXPECT_EQ(Links[1]->Connects, (std::vector<std::string>{"222333444"}));
  // The field still holds 222-333-444, so a second press is refused while that link is still only
  // connecting.
  Form->ConnectClicked();
  EXPECT_EQ(Form->HintText(), "You are already helping that PC.");
  Links[1]->Connected("222333444", "654 321", true);
  ASSERT_EQ(Form->Tabs()->Count(), 2);
  EXPECT_EQ(pages->tabText(2).toStdString(), "  Kelvo Out - 222 333 444  ");
  EXPECT_EQ(pages->currentIndex(), 2);
  EXPECT_EQ(Form->geometry(), grown) << "the window grows once";
  // KMaxTabWidth caps every viewer tab.
  for (int i = 1; i <= 2; ++i) EXPECT_LE(pages->tabBar()->tabRect(i).width(), TSessionPages::KMaxTabWidth);
  // The most recently helped PC moves to the front of the saved list.
  EXPECT_EQ(Form->SavedPCs().Items().front().ID, "222333444");

  // Closing from the tabs: a middle click on a tab, the menu on the active one, nothing on home.
  PressOnTab(pages->tabBar(), 2, Qt::MiddleButton);
  PressOnTab(pages->tabBar(), 1, Qt::RightButton);
  EXPECT_EQ(pages->currentIndex(), 1) << "a right click activates its tab";
  Form->Tabs()->CloseItem()->trigger();
  pages->setCurrentIndex(0);
  Form->Tabs()->CloseActive();
  // The fixture's close hook only records the request, so both tabs stay until their sessions end.
  EXPECT_EQ(CloseRequests, (std::vector<std::string>{"Kelvo Out - 222 333 444", "Kelvo Out - 123 456 789"}));

  // Sessions end: their tabs go; with the last one the home tab hides and the bounds come back.
  Links[1]->Lost();
  // The tab goes away only after Lost has been handled on the event loop, so events run until no
  // further link target remains.
  ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return Form->LinkTargets().empty(); }, 2000));
  EXPECT_EQ(Form->Tabs()->Count(), 1);
  EXPECT_EQ(pages->count(), 2);
  Link->Lost();
  kelvo::testing::ProcessEventsFor(20);
  EXPECT_EQ(Form->Tabs()->Count(), 0);
  EXPECT_EQ(pages->count(), 1);
  EXPECT_TRUE(pages->tabBar()->isHidden());
  EXPECT_EQ(pages->currentWidget(), Form->HomePage());
  // With no viewer left, the window returns to the bounds it had before the first viewer grew it.
  EXPECT_EQ(Form->geometry(), QRect(100, 100, 760, 540));
  const std::string log = ReadAll(Log->Path());
  EXPECT_NE(log.find("Opening a second session to 222 333 444"), std::string::npos) << log;
  EXPECT_NE(log.find("Help 222333444: Connecting"), std::string::npos) << log;
}

// A further session that gets no answer within 45 s, or that fails, is dropped and reported
// through ShowWarning with the ID in groups, while the first session carries on.
TEST_F(MainWindowTest, AdditionalSessionThatFailsIsReported) {
  std::vector<std::string> warnings;
  TForm2Options options;
  options.ShowWarning = [&](QWidget*, const QString& T) { warnings.push_back(T.toStdString()); };
  Open(options);
  Link->Register("555666777");
  Form->SetPartnerText("123456789");
  Form->ConnectClicked();
  Link->Connected("123456789", "123 456", false);
  // No answer within 45 s.
  Form->SetPartnerText("333444555");
  Form->ConnectClicked();
  ASSERT_EQ(Form->LinkTargets(), (std::vector<std::string>{"333444555"}));
  Links[1]->Register("999888777");
  // 44999 ms is 1 ms short of the limit. Events are processed for 700 ms so that any pending check
  // can run, and still no warning may appear.
  Clock.Advance(44999);
  kelvo::testing::ProcessEventsFor(700);
  EXPECT_TRUE(warnings.empty());
  // The last millisecond reaches 45 s, and the warning must follow.
  Clock.Advance(1);
  ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return !warnings.empty(); }, 3000));
  EXPECT_EQ(warnings.front(), "Could not help 333 444 555: That PC did not answer. Check the ID and that it is online.");
  EXPECT_TRUE(Form->LinkTargets().empty());
  // The partner refuses.
  warnings.clear();
  Form->SetPartnerText("444555666");
  Form->ConnectClicked();
  ASSERT_EQ(Links.size(), 3u);
  Links[2]->Register("999888777");
  // The partner's refusal reason is passed into the warning exactly as given.
  Links[2]->Fail("Busy");
  ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return !warnings.empty(); }, 3000));
  EXPECT_EQ(warnings.front(), "Could not help 444 555 666: Busy");
  EXPECT_TRUE(Form->LinkTargets().empty());
  EXPECT_EQ(Form->Tabs()->Count(), 1) << "the first session goes on";
}

// The menu item is found by its text, mnemonic included. Turning tabs off is saved at once but
// applies only to the next PC. So the following viewer gets its own window, and the Connect button
// turns into Disconnect.
TEST_F(MainWindowTest, TabsMenuItemAppliesToTheNextPC) {
  Open();
  QAction* item = nullptr;
  for (QAction* a : Form->findChildren<QAction*>())
    if (a->text() == "Show helped PCs as &tabs") item = a;
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isCheckable());
  EXPECT_TRUE(item->isChecked()) << "tabs are the default";
  item->trigger();
  EXPECT_FALSE(Form->Tabbed());
  EXPECT_EQ(Form->HintText(), "This applies to the next PC you help.");
  Config->Reload();
  EXPECT_FALSE(Config->ReadUserBool("UI", "TabbedSessions", true));
  Link->Register("555666777");
  Form->SetPartnerText("123456789");
  Form->ConnectClicked();
  Link->Connected("123456789", "123 456", false);
  EXPECT_EQ(Form->Tabs()->Count(), 0) << "the viewer is a window of its own";
  EXPECT_EQ(Form->ConnectCaption(), "Disconnect");
}

// Docks a real viewer in a tab. Each frame pixel is written in B, G, R, A byte order with a
// constant third byte of 0x60. Wherever the scaled picture lands, qRed of the rendered pixel must
// therefore be about 0x60 in both looks.
TEST_F(MainWindowTest, DockedViewerByDayAndNight) {
  Open();
  Form->setGeometry(100, 100, 760, 540);
  Form->show();
  TViewerForm viewer("Kelvo Out - 123 456 789 - check number 123 456");
  viewer.SetSessionInfo("123 456 789", "Control");
  std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  // VideoTarget fills in bits and stride for a 1280 x 720 frame. Rows are addressed through
  // stride, and the frame is handed back with VideoDone.
  viewer.VideoTarget(1280, 720, bits, stride);
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      std::uint8_t* px = bits + y * stride + x * 4;
      px[0] = std::uint8_t(x / 5), px[1] = std::uint8_t(y / 3), px[2] = 0x60, px[3] = 0xFF;  // B G R A
    }
  viewer.VideoDone();
  ASSERT_TRUE(Form->HostViewer(&viewer, "Kelvo Out - 123 456 789 - check number 123 456",
                               {[&viewer] { viewer.RequestClose(); }, [&viewer] { viewer.FocusPicture(); }}));
  kelvo::testing::ProcessEventsFor(50);
  // Once docked, the viewer's parent is the tab's sheet, and the viewer takes the sheet's size.
  EXPECT_EQ(viewer.parentWidget(), Form->Tabs()->SheetOf(&viewer));
  EXPECT_EQ(viewer.size(), Form->Tabs()->SheetOf(&viewer)->size());
  ASSERT_FALSE(viewer.Dest().isEmpty()) << "the picture is drawn in the tab";
  for (bool night : {false, true}) {
    ui::SetNightLook(night);
    const QImage shot = kelvo::testing::Render(Form.get());
    kelvo::testing::SaveScreenshot(shot, std::string("viewer-docked-") + (night ? "night" : "day"));
    const QPoint inside = viewer.mapTo(Form.get(), viewer.Dest().center());
    EXPECT_NEAR(qRed(shot.pixel(inside)), 0x60, 4) << kelvo::testing::Hex(shot.pixel(inside));
  }
  // Closing the docked viewer hides it and leaves the tab to the session, which frees the viewer.
  Form->Tabs()->CloseActive();
  EXPECT_TRUE(viewer.isHidden());
  EXPECT_EQ(Form->Tabs()->Count(), 1);
  // DetachAll runs while the viewer, a local of this test, is still alive.
  Form->Tabs()->DetachAll();
}

// Encodes a 40 x 40 picture of a single colour in the given format into memory, as bytes that a
// logo setting can carry.
QByteArray PictureBytes(QRgb AColour, const char* AFormat) {
  QImage image(40, 40, QImage::Format_RGB32);
  image.fill(AColour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, AFormat);
  return bytes;
}

// The built-in logo arrives as Base64 in the program's INI document. It is written beside the user
// settings, with an extension that matches its format. A [ServerBrand] LogoFile in the user INI is
// shown in its place. The centre of the rendered logo must be near the picture's fill colour.
TEST_F(MainWindowTest, LogoPictureReplacesTheLetterTile) {
  const QByteArray png = PictureBytes(0xFF0000, "PNG"), jpeg = PictureBytes(0x0000FF, "JPG");
  std::filesystem::create_directories(Dir / "server");
  const std::filesystem::path serverLogo = Dir / "server" / "ServerLogo.png";
  QFile file(QString::fromStdString(serverLogo.string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(PictureBytes(0x00FF00, "PNG"));
  file.close();
  const struct {
    const char* Name;
    QByteArray BuiltIn;
    bool Server;
    const char* File;  // the file shown, under the test folder
    QRgb Colour;
  } cases[] = {
      {"built-in PNG", png, false, "kelvo/BuiltInLogo.png", 0xFF0000},
      {"built-in JPEG", jpeg, false, "kelvo/BuiltInLogo.jpg", 0x0000FF},
      {"server logo first", png, true, "server/ServerLogo.png", 0x00FF00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The window is freed before the config it was built on is replaced.
    Form.reset();
    // The user INI is rewritten from scratch for each case, so one case's server logo entry does
    // not carry over to the next.
    std::ofstream(Dir / "kelvo" / "Kelvo.ini")
        << "[Relay]\r\nHost=127.0.0.1\r\n[UI]\r\nTheme=1\r\n"
        << (c.Server ? "[ServerBrand]\r\nLogoFile=" + serverLogo.string() + "\r\n" : std::string());
    Config = std::make_unique<TKelvoConfig>(
        TConfigPaths{(Dir / "exe.ini").string(), (Dir / "kelvo" / "Kelvo.ini").string()},
        TIniDocument::Parse("[Brand]\r\nLogoData=" + c.BuiltIn.toBase64().toStdString() + "\r\n"));
    Open();
    EXPECT_EQ(Form->LogoFile().toStdString(), (Dir / c.File).string());
    const QByteArray written = [&] {
      // The built-in file is written even when the server logo is the one shown.
      QFile f(QString::fromStdString((Dir / "kelvo" / (c.BuiltIn == jpeg ? "BuiltInLogo.jpg" : "BuiltInLogo.png")).string()));
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    EXPECT_EQ(written, c.BuiltIn) << "the built-in logo is written beside the user's settings";
    const QImage shot = kelvo::testing::Render(Form.get());
    // The sample point is given in home page coordinates and mapped into the window's picture. The
    // tolerance of 24 allows for JPEG's lossy encoding.
    const QPoint centre = Form->HomePage()->mapTo(Form.get(), QPoint(24 + 22, 16 + 22));
    EXPECT_TRUE(kelvo::testing::Near(shot.pixel(centre), c.Colour, 24)) << kelvo::testing::Hex(shot.pixel(centre));
    if (c.Colour == 0xFF0000) kelvo::testing::SaveScreenshot(shot, "main-day-logo");
  }
}

// Checks the about box's fixed layout in both looks. It is 500 px wide and OK is the default
// button, with its right edge at 479: QRect::right is left + width - 1, which leaves a 20 px
// margin. The description is plain text starting at 92 px or lower. The name is drawn near-white
// on the band. Without a change log there is no What's new button; with one, it sits 20 px from
// the left on the OK button's row.
TEST_F(MainWindowTest, AboutBoxLayoutByDayAndNight) {
  Open();
  QPixmap icon(48, 48);
  icon.fill(Qt::yellow);
  for (bool night : {false, true}) {
    ui::SetNightLook(night);
    TAboutForm about(Form.get(), "Kelvo Out", "20261214.1900", icon);
    EXPECT_EQ(about.windowTitle(), "About Kelvo Out");
    EXPECT_EQ(about.width(), 500);
    EXPECT_EQ(about.WhatsNewButton(), nullptr) << "no change log, no button";
    EXPECT_TRUE(about.OkButton()->isDefault());
    EXPECT_EQ(about.OkButton()->geometry().right(), 500 - 20 - 1);
    EXPECT_EQ(about.Description()->textFormat(), Qt::PlainText);
    EXPECT_GE(about.Description()->geometry().top(), 72 + 20);
    const QImage shot = kelvo::testing::Render(&about);
    EXPECT_TRUE(kelvo::testing::Near(shot.pixel(300, 66), ui::Accent().rgb())) << kelvo::testing::Hex(shot.pixel(300, 66));
    EXPECT_TRUE(kelvo::testing::Near(shot.pixel(16 + 24, 12 + 24), QColor(Qt::yellow).rgb()));
    // The name in white on the band.
    bool white = false;
    // One near-white pixel anywhere in the searched area is enough.
    for (int x = 76; x < 200 && !white; ++x)
      for (int y = 14; y < 38 && !white; ++y) white = kelvo::testing::Near(shot.pixel(x, y), 0xFFFFFF, 40);
    EXPECT_TRUE(white);
    kelvo::testing::SaveScreenshot(shot, std::string("about-") + (night ? "night" : "day"));
  }
  TAboutForm withChanges(Form.get(), "Kelvo Out", "1", icon, "Build 1: first");
  ASSERT_NE(withChanges.WhatsNewButton(), nullptr);
  EXPECT_EQ(withChanges.WhatsNewButton()->geometry().left(), 20);
  EXPECT_EQ(withChanges.WhatsNewButton()->geometry().top(), withChanges.OkButton()->geometry().top());
}

}  // namespace
}  // namespace kelvo
