/*
 * Tests how TKelvoConfig layers built-in text, the exe-side INI and the user INI, and which layers
 * each setting reader uses: relay server precedence, the default-server button, other keys,
 * user-only keys, accent colours and unreadable files. The write tests check that the user file
 * gets mode 0600 in a 0700 folder, is replaced without leaving a ".tmp" file, keeps lines it does
 * not know, and keeps both writers' keys when two save at once, while the exe-side file is never
 * written. TLayers gives every case its own temporary folder.
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoSettings.h"
#include "tests/platform/TestSupport.h"

namespace kelvo {
namespace {

// One program's three settings layers in a private folder. nullptr means "no such file".
struct TLayers {
  test::TTempFolder Dir;
  TConfigPaths Paths;
  // The user file sits two folders deep, so the first write must create them (see
  // FirstWriteCreatesPrivateFolderAndFile).
  TLayers() {
    Paths.ExeIni = Dir / "Kelvo.ini";
    Paths.UserIni = Dir / "user/kelvo/Kelvo.ini";
  }
  // Writes only the layers given, and a null built-in text parses as an empty document.
  TKelvoConfig Make(const char* ABuiltIn, const char* AExe, const char* AUser) {
    if (AExe) test::WriteText(Paths.ExeIni, AExe);
    if (AUser) {
      std::filesystem::create_directories(Dir / "user/kelvo");
      test::WriteText(Paths.UserIni, AUser);
    }
    return TKelvoConfig(Paths, TIniDocument::Parse(ABuiltIn ? ABuiltIn : ""));
  }
};

struct TRelayCase {
  const char* Name;
  const char* BuiltIn;
  const char* Exe;
  const char* User;
  bool LocalRelay;
  std::string Host;
  int Port;
  std::string Key;
  bool FromBuiltIn;
  bool NeedsPrompt;
};

TEST(SettingsLayers, RelayServerPrecedence) {
  const char* branded = "[Relay]\nHost = relay.brand.example \nPort=40000\nKey=BBBB\n";
  const TRelayCase cases[] = {
      {"nothing anywhere asks the user", nullptr, nullptr, nullptr, false, "", 47800, "", false, true},
      {"nothing but a local relay", nullptr, nullptr, nullptr, true, "127.0.0.1", 47800, "", false, false},
      {"local relay with INI port", nullptr, "[Relay]\nPort=123\n", nullptr, true, "127.0.0.1", 123, "", false, false},
      {"exe-side port without user port", nullptr, "[Relay]\nHost=a\nPort=50000\n", "[Relay]\nHost=b\n", false,
       "b", 50000, "", false, false},
      {"user wins over exe-side", nullptr, "[Relay]\nHost=a\nPort=50000\nKey=AA\n",
       "[relay]\nhost=  b \nport=50001\nkey=CC\n", false, "b", 50001, "CC", false, false},
      {"branded program ignores INI port and key", branded, "[Relay]\nPort=1\nKey=AA\n", "[Relay]\nPort=2\nKey=CC\n",
       false, "relay.brand.example", 40000, "BBBB", true, false},
      {"branded program without port", "[Relay]\nHost=r\n", nullptr, nullptr, false, "r", 47800, "", true, false},
      {"INI host overrides the built-in one", branded, "[Relay]\nHost=own\nPort=2\n", nullptr, false, "own", 2, "",
       false, false},
      {"a port out of range is the default", nullptr, "[Relay]\nHost=a\nPort=70000\n", nullptr, false, "a", 47800, "",
       false, false},
      {"damaged user file falls back to the exe side", nullptr, "[Relay]\nHost=a\nPort=7\n",
       "\x01\x02 garbage\n[Relay\nPort=x\n\xff\xfe", false, "a", 7, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLayers layers;
    TKelvoConfig config = layers.Make(c.BuiltIn, c.Exe, c.User);
    TRelayServer relay = DecideRelayServer(config, c.LocalRelay);
    EXPECT_EQ(relay.Host, c.Host);
    EXPECT_EQ(relay.Port, c.Port);
    EXPECT_EQ(relay.Key, c.Key);
    EXPECT_EQ(relay.FromBuiltIn, c.FromBuiltIn);
    EXPECT_EQ(relay.NeedsPrompt, c.NeedsPrompt);
  }
}

TEST(SettingsLayers, DefaultServerButton) {
  TLayers plain;
  // Without built-in text, the button gives the local relay on 47800 and ignores the exe side's
  // host "a" and port 5.
  TRelayServer local = DefaultRelayServer(plain.Make(nullptr, "[Relay]\nHost=a\nPort=5\n", nullptr));
  EXPECT_EQ(local.Host, "127.0.0.1");
  EXPECT_EQ(local.Port, 47800);
  TLayers branded;
  // With built-in text, the button gives the built-in host and port, even though the exe side
  // names host "a".
  TRelayServer own = DefaultRelayServer(branded.Make("[Relay]\nHost=b.example\nPort=40000\n", "[Relay]\nHost=a\n", nullptr));
  EXPECT_EQ(own.Host, "b.example");
  EXPECT_EQ(own.Port, 40000);
}

TEST(SettingsLayers, OtherKeysFollowTheirOwnSources) {
  struct TCase {
    const char* Name;
    const char* BuiltIn;
    const char* Exe;
    const char* User;
    std::string TcpPorts, Brand, Accent, UpdateUrl;
    bool AutoElevate;
    TThemeChoice Theme;
  };
  const char* builtIn =
      "[Relay]\nTcpPort=9000\n[Brand]\nName=Built\nAccent=#112233\n[Update]\nUrl=https://built/u.txt\n";
  // AutoElevate=5 reads as on, so any nonzero number counts. A blank user TcpPort gives the
  // default list rather than the exe side's "1,2", while a blank user brand name gives the
  // built-in "Built". Theme comes only from the user file: the exe side's 1 is ignored, 2 is dark,
  // and 7 reads as follow-system.
  const TCase cases[] = {
      {"defaults", nullptr, nullptr, nullptr, "8443,443,80", "", "", "https://publisher/u.txt", false,
       TThemeChoice::tcFollowSystem},
      {"built-in only", builtIn, nullptr, nullptr, "9000", "Built", "#112233", "https://built/u.txt", false,
       TThemeChoice::tcFollowSystem},
      {"exe side over built-in", builtIn, "[Relay]\nTcpPort=1,2\n[Brand]\nName=Exe\nAccent=aabbcc\n[Admin]\nAutoElevate=5\n",
       nullptr, "1,2", "Exe", "aabbcc", "https://built/u.txt", true, TThemeChoice::tcFollowSystem},
      {"user over exe side; an empty user value falls back to the defaults", builtIn,
       "[Relay]\nTcpPort=1,2\n[Admin]\nAutoElevate=1\n[UI]\nTheme=2\n",
       "[Relay]\nTcpPort=  \n[Brand]\nName=  \n[Admin]\nAutoElevate=0\n[UI]\nTheme=2\n[Update]\nUrl=https://mine\n",
       "8443,443,80", "Built", "#112233", "https://mine", false, TThemeChoice::tcDark},
      {"theme only from the user file, bad values read as 0", nullptr, "[UI]\nTheme=1\n", "[UI]\nTheme=7\n",
       "8443,443,80", "", "", "https://publisher/u.txt", false, TThemeChoice::tcFollowSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLayers layers;
    TKelvoConfig config = layers.Make(c.BuiltIn, c.Exe, c.User);
    EXPECT_EQ(RelayTcpPorts(config), c.TcpPorts);
    EXPECT_EQ(BrandName(config), c.Brand);
    EXPECT_EQ(BrandAccentText(config), c.Accent);
    EXPECT_EQ(UpdateUrl(config, "https://publisher/u.txt"), c.UpdateUrl);
    EXPECT_EQ(AutoElevateSetting(config), c.AutoElevate);
    EXPECT_EQ(ThemeSetting(config), c.Theme);
  }
}

TEST(SettingsLayers, UserOnlyKeysIgnoreTheExeSideAndDefaultsApply) {
  TLayers layers;
  // Unattended and EdgeSwitch are read only from the user file, so the exe side's values are
  // ignored and the defaults (off and on) apply. KeepScreenOnDisconnect is read only from the exe
  // side, so the user's 1 is ignored.
  TKelvoConfig config = layers.Make(nullptr, "[Session]\nUnattended=1\nEdgeSwitch=0\n[Service]\nKeepScreenOnDisconnect=0\n",
                                    "[Service]\nKeepScreenOnDisconnect=1\n");
  EXPECT_FALSE(UnattendedSetting(config));
  EXPECT_TRUE(EdgeSwitchSetting(config));
  EXPECT_TRUE(HideWallpaperSetting(config));
  EXPECT_TRUE(TabbedSessionsSetting(config));
  EXPECT_EQ(KeepScreenOnDisconnect(config), 0);  // exe side only
  EXPECT_EQ(RecordFolderSetting(config), DefaultRecordFolder());
}

TEST(SettingsLayers, AccentColourText) {
  std::uint32_t rgb = 0;
  // Six hex digits with an optional "#", in either case, with surrounding blanks allowed.
  EXPECT_TRUE(ParseAccentColour("#0A1b2C", rgb));
  EXPECT_EQ(rgb, 0x0A1B2Cu);
  EXPECT_TRUE(ParseAccentColour(" ffffff ", rgb));
  for (const char* bad : {"", "#", "12345", "1234567", "#GG0000", "##123456"}) {
    rgb = 7;
    EXPECT_FALSE(ParseAccentColour(bad, rgb)) << bad;
    // A rejected text leaves the output unchanged, still 7.
    EXPECT_EQ(rgb, 7u) << bad;
  }
}

TEST(SettingsLayers, UnreadableFilesReadAsEmpty) {
  TLayers layers;
  // A folder at the exe-side path and an oversized user file both read as empty documents, so no
  // server is found.
  std::filesystem::create_directories(layers.Paths.ExeIni);  // a folder where the file should be
  std::filesystem::create_directories(layers.Dir / "user/kelvo");
  // Larger than any settings file the program reads.
  test::WriteText(layers.Paths.UserIni, "[Relay]\nHost=big\n" + std::string(TKelvoConfig::KMaxFileBytes, ';'));
  TKelvoConfig config(layers.Paths, TIniDocument());
  EXPECT_TRUE(DecideRelayServer(config, false).NeedsPrompt);
  EXPECT_TRUE(config.UserIniUnreadable());
  // ...and a file that could not be read is never replaced.
  EXPECT_THROW(config.WriteString("Relay", "Host", "x"), EKelvoSettings);
  // The size is the limit plus 17, the length of "[Relay]\nHost=big\n" (8 + 9 bytes), so the file
  // was left exactly as written.
  EXPECT_EQ(std::filesystem::file_size(layers.Paths.UserIni), TKelvoConfig::KMaxFileBytes + 17);
}

TEST(SettingsWrites, PrivateModeAtomicReplaceAndUnknownLinesKept) {
  TLayers layers;
  TKelvoConfig config = layers.Make(nullptr, "[Relay]\nHost=exe\n",
                                    "; my notes\n[Relay]\nHost=old\nFuture=keep me\n\n[Other]\nx=1\n");
  // The file starts readable by others, so the 0600 checked below comes from the write itself.
  chmod(layers.Paths.UserIni.c_str(), 0644);
  // The three edits are applied together in one replacement of the file. A comment, an unknown key
  // and another section survive, and no ".tmp" file is left beside it.
  config.Modify([](TIniDocument& ini) {
    ini.WriteString("Relay", "Host", "new");
    ini.WriteString("Relay", "Key", "");
    ini.WriteInteger("ID", "Pinned", 123456789);
  });
  struct stat st{};
  ASSERT_EQ(stat(layers.Paths.UserIni.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = test::ReadText(layers.Paths.UserIni);
  EXPECT_NE(text.find("; my notes"), std::string::npos);
  EXPECT_NE(text.find("Future=keep me"), std::string::npos);
  EXPECT_NE(text.find("x=1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(layers.Paths.UserIni + ".tmp"));
  EXPECT_EQ(config.ReadString("Relay", "Host", ""), "new");
  // The exe-side file is never written.
  EXPECT_EQ(test::ReadText(layers.Paths.ExeIni), "[Relay]\nHost=exe\n");
  // A fresh reader sees the same.
  TKelvoConfig again(layers.Paths, TIniDocument());
  EXPECT_EQ(again.ReadUserInteger("ID", "Pinned", 0), 123456789);
  // The erased section is gone for a reader that loads the file afresh.
  again.EraseSection("ID");
  EXPECT_FALSE(TKelvoConfig(layers.Paths, TIniDocument()).UserIni().SectionExists("ID"));
}

TEST(SettingsWrites, FirstWriteCreatesPrivateFolderAndFile) {
  TLayers layers;
  TKelvoConfig config = layers.Make(nullptr, nullptr, nullptr);
  // The first write creates "user/kelvo" with mode 0700 and the file with 0600.
  config.WriteBool("Session", "Unattended", true);
  struct stat st{};
  ASSERT_EQ(stat((layers.Dir / "user/kelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(layers.Paths.UserIni.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(UnattendedSetting(config));
}

// Two programs that each hold an older copy of the file and save their own keys at the same
// time: every key of both survives.
TEST(SettingsWrites, ConcurrentWritersKeepEachOthersKeys) {
  TLayers layers;
  layers.Make(nullptr, nullptr, "[Start]\nkept=yes\n");
  constexpr int KRounds = 60;
  auto writer = [&](const std::string& AName) {
    // Each writer keeps its first load, so both writers' keys survive only if every write merges
    // with the file as it is on disk rather than saving the writer's own older copy.
    TKelvoConfig config(layers.Paths, TIniDocument());  // loaded once, never reloaded
    for (int i = 0; i < KRounds; ++i) config.WriteInteger(AName, "k" + std::to_string(i), i);
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  TKelvoConfig result(layers.Paths, TIniDocument());
  EXPECT_EQ(result.ReadUserString("Start", "kept", ""), "yes");
  for (int i = 0; i < KRounds; ++i) {
    EXPECT_EQ(result.ReadUserInteger("A", "k" + std::to_string(i), -1), i);
    EXPECT_EQ(result.ReadUserInteger("B", "k" + std::to_string(i), -1), i);
  }
}

}  // namespace
}  // namespace kelvo
