/*
 * Tests the settings dialog's logic: checking the server and port fields, storing dialog values
 * into a settings record, saving confirmed settings to the user INI, copying the profile picture,
 * and the service page that switches service mode or installs and removes the service through
 * pkexec. SettingsSave seeds a user file with a relay host, port and key, loads it as the "before"
 * record, edits a copy, saves, and rereads through a new TKelvoConfig to see what reached disk.
 * ServicePage puts its own pkexec script first on PATH, points KELVO_SERVICE_ROOT at a temporary
 * folder, and clicks the page's controls while Qt events run until the page is no longer busy;
 * TearDown restores the environment.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>

#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoSettings.h"
#include "client/shell/KelvoSettingsFormService.h"
#include "platform/ProgramOwnership.h"
#include "tests/platform/TestSupport.h"
#include "tests/support/QtTestApp.h"

namespace kelvo {
namespace {

// Values that pass validation, so each case below changes only the field it is about.
TSettingsDialogValues GoodValues() {
  TSettingsDialogValues v;
  v.Server = "relay.example";
  v.Port = "47800";
  return v;
}

TEST(SettingsDialog, ValidationKeepsTheDialogOnTheNetworkPage) {
  struct TCase {
    std::string Server, Port;
    bool Ok;
    std::string Message;
  };
  // A server of blanks counts as empty, and the server is reported before the port. A port needs
  // decimal digits from 1 to 65535 with no sign, and the zero-padded 80 fails although its value
  // is in range, so the text is judged as well as the number.
  const TCase cases[] = {
      {"relay", "1", true, ""},
      {"relay", "65535", true, ""},
      {"  ", "47800", false, "Enter the server name, or click Default server."},
      {"", "abc", false, "Enter the server name, or click Default server."},  // the server is checked first
      {"relay", "0", false, "The port must be a number from 1 to 65535."},
      {"relay", "65536", false, "The port must be a number from 1 to 65535."},
      {"relay", "", false, "The port must be a number from 1 to 65535."},
      {"relay", "-5", false, "The port must be a number from 1 to 65535."},
      {"relay", "000000080", false, "The port must be a number from 1 to 65535."},
  };
  for (const auto& c : cases) {
    // Failures are labelled "server/port", for example "relay/0".
    SCOPED_TRACE(c.Server + "/" + c.Port);
    TSettingsDialogValues v = GoodValues();
    v.Server = c.Server;
    v.Port = c.Port;
    TSettingsProblem problem = ValidateSettingsDialog(v);
    EXPECT_EQ(problem.Ok, c.Ok);
    EXPECT_EQ(problem.Message, c.Message);
    // Every field here belongs to the Network page, so that is the page named on failure, and no
    // page is named when the values pass.
    EXPECT_EQ(problem.Page, c.Ok ? "" : "Network");
  }
}

// Store trims the server, the recordings folder and the profile name. A port that is not a number
// becomes KDefaultRelayPort. Turning on StartWithWindows also turns on Unattended, even though it
// was set false here.
TEST(SettingsDialog, StoreTrimsAndStartWithWindowsTurnsOnUnattended) {
  TSettingsDialogValues v = GoodValues();
  v.Server = "  relay.example\t";
  v.Port = "x1";
  v.StartWithWindows = true;
  v.Unattended = false;
  v.RecordFolder = " /videos ";
  v.ProfileName = " Ann ";
  v.PicturePath = " /p.png";
  TKelvoSettings record;
  Store(v, record);
  EXPECT_EQ(record.RelayHost, "relay.example");
  EXPECT_EQ(record.RelayPort, KDefaultRelayPort);
  EXPECT_TRUE(record.StartWithWindows);
  EXPECT_TRUE(record.Unattended);
  EXPECT_EQ(record.RecordFolder, "/videos");
  EXPECT_EQ(record.ProfileName, "Ann");
  EXPECT_EQ(record.PicturePath, " /p.png");  // the path is taken as chosen
}

class SettingsSave : public ::testing::Test {
 protected:
  test::TTempFolder Dir;
  // The exe-side file is never created here, so everything loaded comes from the user file.
  TConfigPaths Paths{Dir / "Kelvo.ini", Dir / "user/Kelvo.ini"};
  void SetUp() override {
    std::filesystem::create_directories(Dir / "user");
    // The key "AABB" is what the save tests watch: whether it survives depends on which relay
    // fields changed.
    test::WriteText(Paths.UserIni, "[Relay]\nHost=relay.example\nPort=47800\nKey=AABB\n");
  }
  // Loads the record as the dialog would start from it; each test copies it, edits the copy and
  // passes both to SaveConfirmedSettings.
  TKelvoSettings Loaded(TKelvoConfig& AConfig) {
    TKelvoSettings record;
    LoadSettingsRecord(AConfig, false, record);
    return record;
  }
};

TEST_F(SettingsSave, ChangingOnlyThePortKeepsTheKey) {
  TKelvoConfig config(Paths, TIniDocument());
  TKelvoSettings before = Loaded(config), after = before;
  after.RelayPort = 50000;
  // True here because a relay field changed. A new port alone keeps the stored key.
  EXPECT_TRUE(SaveConfirmedSettings(config, before, after));
  TKelvoConfig reread(Paths, TIniDocument());
  EXPECT_EQ(reread.ReadUserInteger("Relay", "Port", 0), 50000);
  EXPECT_EQ(reread.ReadUserString("Relay", "Key", ""), "AABB");
}

// The host is compared without regard to case, so "RELAY.example" against "relay.example" keeps
// the key, while a different host clears it.
TEST_F(SettingsSave, ANewHostClearsTheKeyButACaseChangeDoesNot) {
  {
    TKelvoConfig config(Paths, TIniDocument());
    TKelvoSettings before = Loaded(config), after = before;
    after.RelayHost = "RELAY.example";
    EXPECT_TRUE(SaveConfirmedSettings(config, before, after));
    EXPECT_EQ(TKelvoConfig(Paths, TIniDocument()).ReadUserString("Relay", "Key", ""), "AABB");
  }
  TKelvoConfig config(Paths, TIniDocument());
  TKelvoSettings before = Loaded(config), after = before;
  after.RelayHost = "other.example";
  EXPECT_TRUE(SaveConfirmedSettings(config, before, after));
  TKelvoConfig reread(Paths, TIniDocument());
  EXPECT_EQ(reread.ReadUserString("Relay", "Host", ""), "other.example");
  // The key is written as an empty value, not removed: it still exists, and reading it with the
  // default "?" gives "".
  EXPECT_TRUE(reread.UserIni().ValueExists("Relay", "Key"));
  EXPECT_EQ(reread.ReadUserString("Relay", "Key", "?"), "");
}

TEST_F(SettingsSave, UnchangedRelayIsNotRewrittenAndOtherKeysAreSaved) {
  TKelvoConfig config(Paths, TIniDocument());
  TKelvoSettings before = Loaded(config), after = before;
  after.EdgeSwitch = false;
  after.AutoElevate = true;
  after.ProfileName = "Ann";
  // False because no relay field changed, yet the edge switch, auto-elevate and profile name are
  // still saved, and the relay key stays as it was.
  EXPECT_FALSE(SaveConfirmedSettings(config, before, after));
  TKelvoConfig reread(Paths, TIniDocument());
  EXPECT_FALSE(EdgeSwitchSetting(reread));
  EXPECT_TRUE(AutoElevateSetting(reread));
  EXPECT_EQ(reread.ReadUserString("Profile", "Name", ""), "Ann");
  EXPECT_EQ(reread.ReadUserString("Relay", "Key", ""), "AABB");
  // The recordings folder is always written, also when it is the default path.
  EXPECT_EQ(reread.ReadUserString("Session", "RecordFolder", ""), DefaultRecordFolder());
}

// The picture is copied into the user file's folder as "profile.png", the extension lower-cased
// from ".PNG". Passing the copy itself returns its path unchanged, and a missing source throws
// EKelvoSettings.
TEST_F(SettingsSave, ProfilePictureIsCopiedBesideTheUserFile) {
  TKelvoConfig config(Paths, TIniDocument());
  test::WriteText(Dir / "Me.PNG", "picture");
  std::string copied = CopyProfilePicture(config, Dir / "Me.PNG");
  EXPECT_EQ(copied, Dir / "user/profile.png");
  EXPECT_EQ(test::ReadText(copied), "picture");
  EXPECT_EQ(CopyProfilePicture(config, copied), copied);  // already there
  EXPECT_THROW(CopyProfilePicture(config, Dir / "missing.jpg"), EKelvoSettings);
}

// The service page against a stand-in pkexec first on PATH. It writes each argument on a line
// of its own to "calls", then acts as "mode" says: "pass" runs the command (the real program's
// switch, its folders under the test root), "deny" and "noagent" fail as pkexec does, "lie"
// claims success without running anything, "hang" never answers.
class ServicePage : public ::testing::Test {
 protected:
  test::TTempFolder Dir;
  // Service state files and the systemctl script live under the test folder, so the program run
  // through pkexec switches only that folder's state.
  TServiceRoots Roots = ServiceRootsUnder(Dir.Path());
  std::string Kelvo;
  // Kept so TearDown can restore PATH after SetUp puts the script folder in front of it.
  std::string OldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  TKelvoSettings Record;
  bool ForceRunning = true;  // the service-mode box is only free while the service runs

  void SetUp() override {
    testing::EnsureQtApp();
    std::filesystem::create_directories(Dir / "bin");
    // The script reads "mode" on every run, so a test changes its behaviour between clicks by
    // rewriting that file. It logs before acting, so even "lie" and "hang" leave the two argument
    // lines in "calls".
    test::WriteText(Dir / "bin/pkexec",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do echo \"[$a]\"; done >> \"" + Dir.Path() + "/calls\"\n"
                    "case \"$(cat \"" + Dir.Path() + "/mode\")\" in\n"
                    "  pass) exec \"$@\" ;;\n"
                    "  deny) exit 126 ;;\n"
                    "  noagent) echo 'Error executing command as another user: No authentication agent found.' >&2;"
                    " exit 127 ;;\n"
                    "  lie) exit 0 ;;\n"
                    "  hang) exec sleep 30 ;;\n"
                    "esac\n");
    // A systemctl that always exits 0 lets install and remove complete without touching the real
    // system.
    test::WriteText(Roots.Systemctl, "#!/bin/sh\nexit 0\n");
    chmod((Dir / "bin/pkexec").c_str(), 0755);
    chmod(Roots.Systemctl.c_str(), 0755);
    // The program under a folder with a blank, as a link to the real one.
    std::filesystem::create_directories(Dir / "my programs");
    Kelvo = Dir / "my programs/Kelvo";
    // The blank in "my programs" makes the page quote the path in the sudo command it offers, for
    // example 'DIR/my programs/Kelvo'.
    std::filesystem::create_symlink(test::BinFolder() + "/Kelvo", Kelvo);
    // `Dir / "bin:"` gives "DIR/bin:", and appending the old PATH puts the script folder first.
    setenv("PATH", (Dir / "bin:" + OldPath).c_str(), 1);
    setenv("KELVO_SERVICE_ROOT", Dir.Path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", OldPath.c_str(), 1);
    unsetenv("KELVO_SERVICE_ROOT");
  }
  // The page reads service state through QueryService, which is replaced so ForceRunning can
  // report the service as running. Program points at the linked path, and Refresh sets the
  // controls' initial state.
  std::unique_ptr<TServicePage> Page() {
    auto page = std::make_unique<TServicePage>(nullptr, Record);
    page->QueryService = [this] {
      TServiceState state = QueryServiceState(Roots);
      state.Running = state.Running || ForceRunning;
      return state;
    };
    page->Program = Kelvo;
    page->Refresh();
    return page;
  }
  bool Finished(TServicePage& APage) {
    // Waits up to 70000 ms, longer than the 60000 ms limit the cases give real switches, so a run
    // that uses its whole limit still finishes inside this wait.
    return testing::ProcessEventsUntil([&] { return !APage.Busy(); }, 70000);
  }
  // Removing the file after reading means each check sees only the calls of the latest click.
  std::string Calls() {
    std::string calls = test::ReadText(Dir / "calls");
    std::filesystem::remove(Dir / "calls");
    return calls;
  }
};

TEST_F(ServicePage, ServiceModeThroughThePermissionPrompt) {
  struct TCase {
    const char* Mode;
    bool Click;        // the box's new state
    bool FlagAfter;    // service mode as the system has it afterwards
    const char* Notice;
  } cases[] = {
      {"pass", true, true, "Kelvo Out now runs as a service: it starts by itself for whoever signs in to this PC."},
      {"pass", false, false, "Kelvo Out no longer runs as a service."},
      {"deny", true, false, "Service mode was not changed (the system did not give administrator permission)."},
      // A success that left the flag as it was is no success.
      {"lie", true, false, "Service mode was not changed (the system did not give administrator permission)."},
      {"noagent", true, false,
       "Service mode was not changed. No permission prompt is available on this desktop (Error executing command as "
       "another user: No authentication agent found.). Run this command in a terminal instead:\nsudo '"},
      {"hang", true, false,
       "Service mode was not changed. No answer came from the permission prompt in time. Run this command in a "
       "terminal instead:\nsudo '"},
  };
  auto page = Page();
  std::vector<bool> changes;
  // Only real changes are reported: of all the cases, the two "pass" runs fire, giving on then
  // off.
  page->OnServiceModeChanged = [&](bool AOn) { changes.push_back(AOn); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode + std::string(c.Click ? " on" : " off"));
    test::WriteText(Dir / "mode", c.Mode);
    // Only the prompt that never answers meets the time limit; real switches get plenty.
    page->TimeoutMs = std::string(c.Mode) == "hang" ? 1000 : 60000;
    ASSERT_TRUE(page->ServiceMode->isEnabled());
    page->ServiceMode->click();
    // While the switch runs, the box already shows the requested state and is disabled against a
    // second click.
    EXPECT_EQ(page->ServiceMode->isChecked(), c.Click) << "the box follows the click while it runs";
    EXPECT_FALSE(page->ServiceMode->isEnabled());
    ASSERT_TRUE(Finished(*page));
    EXPECT_EQ(Calls(), "[" + Kelvo + "]\n[" + (c.Click ? "/servicemodeon" : "/servicemodeoff") + "]\n");
    // For "lie", the flag the system reports stays off, so the page judges success by the flag and
    // not by the exit code alone.
    EXPECT_EQ(QueryServiceState(Roots).ServiceMode, c.FlagAfter);
    EXPECT_EQ(page->ServiceMode->isChecked(), c.FlagAfter);
    EXPECT_EQ(Record.ServiceMode, c.FlagAfter);
    // Only the start of the notice is compared, because the rest carries the folder path and the
    // command.
    EXPECT_EQ(page->Notice->text().toStdString().substr(0, std::string(c.Notice).size()), c.Notice);
  }
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  // The last case ("hang", switching on) leaves the full sudo command in the notice, with the
  // quoted program path and "/servicemodeon".
  const std::string command = "sudo '" + Dir.Path() + "/my programs/Kelvo' /servicemodeon";
  EXPECT_NE(page->Notice->text().toStdString().find(command), std::string::npos);

  // Without pkexec at all, the page says so and gives the command as well.
  setenv("PATH", (Dir / "nothing").c_str(), 1);
  page->ServiceMode->click();
  ASSERT_TRUE(Finished(*page));
  EXPECT_FALSE(page->ServiceMode->isChecked());
  EXPECT_NE(page->Notice->text().toStdString().find("could not be started. Run this command in a terminal instead:\n" +
                                                    command),
            std::string::npos)
      << page->Notice->text().toStdString();
  testing::SaveScreenshot(testing::Render(page.get()), "settings-service-page");
}

TEST_F(ServicePage, BoxIsOnlyFreeWhileTheServiceRunsOrToSwitchOff) {
  // Not running and not installed, so nothing lets the box be used.
  ForceRunning = false;
  auto page = Page();
  EXPECT_FALSE(page->ServiceMode->isEnabled());
  EXPECT_FALSE(page->NotInstalled->isHidden());
  EXPECT_NE(page->NotInstalled->text().toStdString().find("It is not installed on this PC"), std::string::npos);
  EXPECT_EQ(page->StateText->text().toStdString(), "Kelvo Support Agent: not installed.");
  EXPECT_FALSE(Record.ServiceInstalled);
  test::WriteText(Dir / "mode", "pass");
  // Runs the program directly, without pkexec, to turn service mode on under the test root.
  ASSERT_EQ(test::RunProgram(Kelvo, {"/servicemodeon"}, {}, Dir / "out.txt").ExitCode, 0);
  // With service mode on, the box is enabled and checked even though the service does not run, so
  // it can be switched off.
  page->Refresh();
  EXPECT_TRUE(page->ServiceMode->isEnabled());
  EXPECT_TRUE(page->ServiceMode->isChecked());
}

TEST_F(ServicePage, InstallAndRemove) {
  // Skipped unless the program file can be changed only by root, which install requires.
  if (!IsOwnedByRootOnly(Kelvo)) GTEST_SKIP() << "install needs a program file only root can change";
  ForceRunning = false;
  test::WriteText(Dir / "mode", "pass");
  auto page = Page();
  ASSERT_TRUE(page->Install->isEnabled());
  EXPECT_FALSE(page->Remove->isEnabled());
  page->Install->click();
  ASSERT_TRUE(Finished(*page));
  EXPECT_EQ(Calls(), "[" + Kelvo + "]\n[/install]\n");
  // The state reads "installed, not running" because ForceRunning is off and nothing starts the
  // service.
  EXPECT_EQ(page->Notice->text().toStdString(), "The Kelvo Support Agent service is installed.");
  EXPECT_EQ(page->StateText->text().toStdString(), "Kelvo Support Agent: installed, not running.");
  ASSERT_TRUE(page->Remove->isEnabled());
  test::WriteText(Dir / "mode", "deny");
  page->Remove->click();
  ASSERT_TRUE(Finished(*page));
  EXPECT_EQ(page->Notice->text().toStdString(),
            "The service was not removed (the system did not give administrator permission).");
  // A denied removal leaves the service installed.
  EXPECT_TRUE(QueryServiceState(Roots).Installed);
  test::WriteText(Dir / "mode", "pass");
  page->Remove->click();
  ASSERT_TRUE(Finished(*page));
  EXPECT_EQ(page->Notice->text().toStdString(), "The Kelvo Support Agent service is removed.");
  EXPECT_EQ(page->StateText->text().toStdString(), "Kelvo Support Agent: not installed.");
  EXPECT_FALSE(page->Remove->isEnabled());
}

}  // namespace
}  // namespace kelvo
