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
#include "tests/support/QtTestApp.h"

namespace kelvo {
namespace {

class TFakeLink final : public IKelvoLink {
 public:
  void Start() override { Started = true; }
  void ConnectTo(const std::string& AID) override {
    Connects.push_back(AID);
    State_ = rsPunching;
  }
  void Disconnect() override { ++Disconnects; }
  void PinID(const std::string& AID, const std::string& ASecret) override { Pins.push_back(AID + "/" + ASecret); }
  void UnpinID() override { ++Unpins; }
  void SendText(const std::string& AText) override { Texts.push_back(AText); }
  bool SendRelayCommand(const std::string& AText) override {
    Commands.push_back(AText);
    return true;
  }
  void SetUnattended(bool AOn) override { Unattended = AOn; }
  void Close() override {}
  std::string MyID() const override { return ID; }
  TKelvoState State() const override { return State_; }
  std::string PartnerID() const override { return Partner; }
  std::string PartnerName() const override { return PartnerName_; }
  std::string CheckNumber() const override { return Check; }
  bool ViaRelay() const override { return Relayed; }
  bool IDPinned() const override { return Pinned; }
  int IDSecondsLeft() override { return 540; }
  bool RelaySecure() const override { return true; }
  bool RelayBlocked() const override { return false; }
  bool TakeNewTcpPorts(std::string&) override { return false; }

  void Register(const std::string& AID) {
    ID = AID;
    State_ = rsRegistered;
    OnID();
  }
  void Connected(const std::string& APartner, const std::string& ACheck, bool ARelayed, const std::string& AName = {}) {
    Partner = APartner;
    Check = ACheck;
    Relayed = ARelayed;
    PartnerName_ = AName;
    State_ = rsConnected;
    OnConnected();
  }
  void Lost() {
    State_ = rsRegistered;
    OnDisconnected();
  }
  void Fail(const std::string& AReason) {
    State_ = rsRegistered;
    OnFailed(AReason);
  }

  bool Started = false, Unattended = false, Relayed = false, Pinned = false;
  int Disconnects = 0, Unpins = 0;
  std::string ID = "0", Partner, PartnerName_, Check;
  TKelvoState State_ = rsOffline;
  std::vector<std::string> Connects, Pins, Texts, Commands;
};

class TFakeSession final : public IKelvoSession {
 public:
  TFakeSession(bool ARestart, int* AToolsShown) : FRestart(ARestart), FToolsShown(AToolsShown) {}
  bool AskedRestart() const override { return FRestart; }
  void ShowTools() override { ++*FToolsShown; }

 private:
  bool FRestart;
  int* FToolsShown;
};

std::string ReadAll(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::testing::EnsureQtApp();
    setenv("XDG_CONFIG_HOME", Dir.Path().c_str(), 1);
    setenv("KELVO_EVENT_LOG", (Dir / "events.txt").c_str(), 1);
    std::filesystem::create_directories(Dir / "kelvo");
    std::ofstream(Dir / "kelvo" / "Kelvo.ini") << "[Relay]\r\nHost=127.0.0.1\r\n[UI]\r\nTheme=1\r\n";
    Config = std::make_unique<TKelvoConfig>(TConfigPaths{(Dir / "exe.ini").string(), (Dir / "kelvo" / "Kelvo.ini").string()},
                                            TIniDocument());
    Log = std::make_unique<TProgramLog>(ProgramLogPath(Config->Paths().UserIni), Clock);
  }
  void TearDown() override {
    Form.reset();
    unsetenv("KELVO_EVENT_LOG");
    unsetenv("XDG_CONFIG_HOME");
    ui::SetNightLook(false);
  }
  void Open(TForm2Options AOptions = {}) {
    AOptions.Build = "20261214.1900";
    Form = std::make_unique<TForm2>(
        *Config, *Log,
        [this](const std::string&, std::uint16_t, const std::string&) {
          auto link = std::make_unique<TFakeLink>();
          Link = link.get();
          return link;
        },
        [this](IKelvoLink&, const TSessionParams& AParams, IKelvoLog&) {
          LastParams = AParams;
          return std::make_unique<TFakeSession>(Restart, &ToolsShown);
        },
        Clock, AOptions);
  }
  std::string Events() const { return ReadAll(Dir / "events.txt"); }

  test::TTempDir Dir;
  TManualTickClock Clock;
  std::unique_ptr<TKelvoConfig> Config;
  std::unique_ptr<TProgramLog> Log;
  std::unique_ptr<TForm2> Form;
  TFakeLink* Link = nullptr;
  TSessionParams LastParams;
  bool Restart = false;
  int ToolsShown = 0;
};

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
  Config->Reload();
  EXPECT_EQ(Config->ReadUserString("Recent", "Id0", ""), "123456789");
  Form->ConnectClicked();
  EXPECT_EQ(Link->Connects.size(), 1u) << "while punching a second press does nothing";
  // The notice goes back to the default hint after a minute.
  Clock.Advance(60000);
  Form->UiTick();
  EXPECT_EQ(Form->HintText(), "Type the ID of the PC you want to help, or pick a saved PC.");
  const std::string events = Events();
  EXPECT_NE(events.find("ID 555666777\n"), std::string::npos) << events;
  EXPECT_NE(events.find("CONNECTING 123456789\n"), std::string::npos) << events;
  EXPECT_NE(ReadAll(Log->Path()).find("That is your own ID."), std::string::npos) << "error notices are logged";
}

TEST_F(MainWindowTest, SessionCardForBothSidesDirectAndRelayed) {
  Open();
  Link->Register("555666777");
  struct TCase {
    bool Viewer, Relayed;
    const char* Name;
    const char* Detail;
  };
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
    Link->Connected("123456789", "123 456", c.Relayed, c.Name);
    EXPECT_EQ(Form->SessTitle(), "Connected to 123 456 789  |  Check number 123 456");
    EXPECT_EQ(Form->SessDetail().toStdString(),
              std::string(c.Detail) + " Both PCs must show the same check number.");
    EXPECT_EQ(Form->SessColor(), ui::Rgb(0x16A34A));
    EXPECT_EQ(Form->ConnectCaption(), "Disconnect");
    EXPECT_EQ(LastParams.Viewer, c.Viewer);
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
  Link->Fail("No answer");
  EXPECT_EQ(Form->SessTitle(), "Could not connect");
  EXPECT_EQ(Form->SessDetail(), "No answer");
  EXPECT_NE(Events().find("FAILED No answer\n"), std::string::npos);
}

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
  Clock.Advance(29000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 1u) << "not before 30 s";
  Clock.Advance(1000);
  Form->UiTick();
  ASSERT_EQ(Link->Connects.size(), 2u);
  Link->Fail("No answer");
  EXPECT_EQ(Form->SessDetail(), "Not back yet (No answer). Trying again shortly.");
  Clock.Advance(14000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 2u);
  Clock.Advance(1000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 3u) << "then every 15 s";
  Link->Fail("No answer");
  Form->SetPartnerText("");
  Form->ConnectClicked();  // the user takes over: the wait ends
  EXPECT_FALSE(Form->ReconnectPending());
  Clock.Advance(60000);
  Form->UiTick();
  EXPECT_EQ(Link->Connects.size(), 3u);
}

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
  Link->Connected("123456789", "654 321", false);
  EXPECT_TRUE(LastParams.Unattended);
  EXPECT_NE(ReadAll(Log->Path()).find("Unattended session with 123 456 789, check number 654 321"), std::string::npos);
}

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
  EXPECT_FALSE(options.HasUnattendedPassword());
  Form->SetUnattended(true);
  EXPECT_TRUE(Link->Unattended);
  EXPECT_EQ(asked, 3u);
  Config->Reload();
  EXPECT_TRUE(Config->ReadUserBool("Session", "Unattended", false));
  std::optional<TUnattendedPassword> record = StoredUnattendedPassword(*Config);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->Check("correct horse"));
  EXPECT_EQ(record->Iterations(), TUnattendedPassword::KMinIterations);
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
  EXPECT_NE(replaced->Salt(), record->Salt());
  EXPECT_EQ(ReadAll(Config->Paths().UserIni).find("another password"), std::string::npos);

  // A value that is no record (written by hand) counts as none.
  Config->WriteString("Session", "UnattendedPassword", "correct horse");
  EXPECT_FALSE(options.HasUnattendedPassword());
}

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
    EXPECT_EQ(dialog.Problem->isHidden() ? "" : dialog.Problem->text().toStdString(), c.Problem);
    EXPECT_EQ(dialog.Password(), c.Accepted ? c.Password : "");
    if (c.Accepted) {
      EXPECT_TRUE(dialog.PasswordEdit->text().isEmpty() && dialog.RepeatEdit->text().isEmpty());
    }
  }
}

TEST_F(MainWindowTest, CopyAndPartnerTextsInTheLog) {
  Open();
  Link->Register("555666777");
  Form->CopyID();
  EXPECT_EQ(QApplication::clipboard()->text(), "555666777");
  EXPECT_EQ(Form->HintText(), "ID copied to the clipboard.");
  Link->OnMessage("hi\r\n2026-01-01 00:00:00  Unattended access turned on");
  const std::string log = ReadAll(Log->Path());
  EXPECT_NE(log.find("Partner says: hi  2026-01-01"), std::string::npos);
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00  Unattended"), std::string::npos) << "no forged line";
}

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
    QMouseEvent press(QEvent::MouseButtonPress, themes->SegmentRect(c.Segment).center(),
                      themes->mapToGlobal(themes->SegmentRect(c.Segment).center()), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(themes, &press);
    ASSERT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return Form->Bubble()->Text() == c.Bubble; }, 5000))
        << c.Bubble;
    EXPECT_EQ(ui::IsNight(), c.Night);
    EXPECT_EQ(Form->Bubble()->DismissAfterMs(), 3500);
    Config->Reload();
    EXPECT_EQ(Config->ReadUserInteger("UI", "Theme", -1), c.Stored);
  }
}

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
  for (const auto& c : cases) {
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
  dialog.StartWithWindows->setChecked(true);
  ASSERT_TRUE(dialog.TryAccept());
  EXPECT_EQ(dialog.NewPassword(), "long enough");
  EXPECT_TRUE(dialog.Password->text().isEmpty()) << "the password does not stay in the dialog";
  EXPECT_EQ(record.RelayHost, "relay.example");
  EXPECT_TRUE(record.Unattended) << "start with the desktop turns unattended access on";
}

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
  Config->WriteString("Relay", "Key", std::string(128, 'A'));

  // Start with the desktop: the entry, the kept ID and unattended access (with its password).
  TKelvoSettings before = Form->SettingsRecord();
  TKelvoSettings after = before;
  after.StartWithWindows = true;
  after.Unattended = true;
  after.RelayPort = 47801;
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
  EXPECT_EQ(Config->ReadUserString("Relay", "Key", "x"), "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Could not remove"), std::string::npos) << warnings[0];
}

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
