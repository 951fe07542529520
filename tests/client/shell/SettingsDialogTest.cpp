#include <gtest/gtest.h>

#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoSettings.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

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
    SCOPED_TRACE(c.Server + "/" + c.Port);
    TSettingsDialogValues v = GoodValues();
    v.Server = c.Server;
    v.Port = c.Port;
    TSettingsProblem problem = ValidateSettingsDialog(v);
    EXPECT_EQ(problem.Ok, c.Ok);
    EXPECT_EQ(problem.Message, c.Message);
    EXPECT_EQ(problem.Page, c.Ok ? "" : "Network");
  }
}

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
  TConfigPaths Paths{Dir / "Kelvo.ini", Dir / "user/Kelvo.ini"};
  void SetUp() override {
    std::filesystem::create_directories(Dir / "user");
    test::WriteText(Paths.UserIni, "[Relay]\nHost=relay.example\nPort=47800\nKey=AABB\n");
  }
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
  EXPECT_TRUE(SaveConfirmedSettings(config, before, after));
  TKelvoConfig reread(Paths, TIniDocument());
  EXPECT_EQ(reread.ReadUserInteger("Relay", "Port", 0), 50000);
  EXPECT_EQ(reread.ReadUserString("Relay", "Key", ""), "AABB");
}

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
  EXPECT_TRUE(reread.UserIni().ValueExists("Relay", "Key"));
  EXPECT_EQ(reread.ReadUserString("Relay", "Key", "?"), "");
}

TEST_F(SettingsSave, UnchangedRelayIsNotRewrittenAndOtherKeysAreSaved) {
  TKelvoConfig config(Paths, TIniDocument());
  TKelvoSettings before = Loaded(config), after = before;
  after.EdgeSwitch = false;
  after.AutoElevate = true;
  after.ProfileName = "Ann";
  EXPECT_FALSE(SaveConfirmedSettings(config, before, after));
  TKelvoConfig reread(Paths, TIniDocument());
  EXPECT_FALSE(EdgeSwitchSetting(reread));
  EXPECT_TRUE(AutoElevateSetting(reread));
  EXPECT_EQ(reread.ReadUserString("Profile", "Name", ""), "Ann");
  EXPECT_EQ(reread.ReadUserString("Relay", "Key", ""), "AABB");
  // The recordings folder is always written, also when it is the default path.
  EXPECT_EQ(reread.ReadUserString("Session", "RecordFolder", ""), DefaultRecordFolder());
}

TEST_F(SettingsSave, ProfilePictureIsCopiedBesideTheUserFile) {
  TKelvoConfig config(Paths, TIniDocument());
  test::WriteText(Dir / "Me.PNG", "picture");
  std::string copied = CopyProfilePicture(config, Dir / "Me.PNG");
  EXPECT_EQ(copied, Dir / "user/profile.png");
  EXPECT_EQ(test::ReadText(copied), "picture");
  EXPECT_EQ(CopyProfilePicture(config, copied), copied);  // already there
  EXPECT_THROW(CopyProfilePicture(config, Dir / "missing.jpg"), EKelvoSettings);
}

}  // namespace
}  // namespace kelvo
