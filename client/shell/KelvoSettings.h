#pragma once
// The client's settings: the readers of every key with its default and sources, the relay
// server decision, and the record exchanged between the main window and the settings dialog
// with its validation, Store and saving.
#include <cstdint>
#include <functional>
#include <string>

#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoText.h"

namespace kelvo {

inline constexpr int KDefaultRelayPort = 47800;
inline constexpr const char* KDefaultTcpPorts = "8443,443,80";
inline constexpr const char* KLocalRelayHost = "127.0.0.1";

// ---------------------------------------------------------------- relay server
struct TRelayServer {
  std::string Host;      // empty when the user has to be asked
  int Port = KDefaultRelayPort;
  std::string Key;       // the pinned relay key (hex), empty when not yet learned
  bool FromBuiltIn = false;
  bool NeedsPrompt = false;  // no host anywhere and no local relay: ask the user at start
};
// Host from the INI files, else from the built-in settings (which then also give port and
// key), else the local relay when ALocalRelayInstalled, else nothing (NeedsPrompt).
TRelayServer DecideRelayServer(const TKelvoConfig& AConfig, bool ALocalRelayInstalled);
// What the dialog's "Default server" fills in: the built-in host and port when the built-in
// settings have a host, else the local relay on the standard port.
TRelayServer DefaultRelayServer(const TKelvoConfig& AConfig);
// [Relay] TcpPort: built-in, exe-side, user (each the default of the next), trimmed; empty
// gives the standard list.
std::string RelayTcpPorts(const TKelvoConfig& AConfig);
// A port text as the settings accept it: 1 to 65535.
bool ParsePort(const std::string& AText, int& APort);

// ---------------------------------------------------------------- brand and look
std::string BrandName(const TKelvoConfig& AConfig);
// The logo file; a name without a folder is taken from the program's folder.
std::string BrandLogoPath(const TKelvoConfig& AConfig, const std::string& AProgramFolder);
std::string BrandLogoData(const TKelvoConfig& AConfig);  // Base64 text from the built-in settings
// The accent colour text: INI files first, the built-in settings when those give none.
std::string BrandAccentText(const TKelvoConfig& AConfig);
// "RRGGBB" or "#RRGGBB" as 0xRRGGBB; false for anything else (the standard colour stays).
bool ParseAccentColour(const std::string& AText, std::uint32_t& ARgb);

enum class TThemeChoice { tcFollowSystem = 0, tcLight = 1, tcDark = 2 };
TThemeChoice ThemeSetting(const TKelvoConfig& AConfig);  // values other than 0..2 read as 0

// ---------------------------------------------------------------- other keys
bool AutoElevateSetting(const TKelvoConfig& AConfig);
bool UpdatesEnabled(const TKelvoConfig& AConfig);
// [Update] Url from the INI files, else the built-in one, else APublisherDefault.
std::string UpdateUrl(const TKelvoConfig& AConfig, const std::string& APublisherDefault);
// -1 automatic, 0 off, other on; exe-side file only.
int KeepScreenOnDisconnect(const TKelvoConfig& AConfig);
bool UnattendedSetting(const TKelvoConfig& AConfig);
bool EdgeSwitchSetting(const TKelvoConfig& AConfig);
bool HideWallpaperSetting(const TKelvoConfig& AConfig);
bool TabbedSessionsSetting(const TKelvoConfig& AConfig);
int ViewerScaleSetting(const TKelvoConfig& AConfig);
// The recordings folder; the default is "Kelvo Out" in the user's videos folder.
std::string RecordFolderSetting(const TKelvoConfig& AConfig);
std::string DefaultRecordFolder();

// ---------------------------------------------------------------- dialog record
struct TKelvoSettings {
  std::string StartPage;
  bool EdgeSwitch = true;
  bool Unattended = false;
  bool AutoElevate = false;
  bool HideWallpaper = true;
  bool StartWithWindows = false;
  std::string RecordFolder;
  bool ServiceMode = false;
  bool ServiceInstalled = false;
  std::string RelayHost;
  int RelayPort = KDefaultRelayPort;
  std::string RelayStatus;
  bool RdpKeepDrawing = false;
  std::function<std::string()> UpdateStatus;
  std::function<bool()> UpdateReady;
  std::function<void()> OnCheckUpdate;
  std::function<void()> OnInstallUpdate;
  std::string ProfileName;
  std::string Company;
  std::string Email;
  std::string Phone;
  std::string PicturePath;
  std::string ComputerName;
  std::string WindowsUser;
  std::string KelvoID;
};

// Fills the fields that come from the settings files (and the computer and user names); the
// rest (service, autostart, relay status, update functions, the own ID) is the caller's.
void LoadSettingsRecord(const TKelvoConfig& AConfig, bool ALocalRelayInstalled,
                        TKelvoSettings& ARecord);

// The dialog's controls as they stand when OK is pressed.
struct TSettingsDialogValues {
  bool EdgeSwitch = false, Unattended = false, AutoElevate = false, HideWallpaper = false,
       StartWithWindows = false, ServiceMode = false, RdpKeepDrawing = false;
  std::string RecordFolder, Server, Port, ProfileName, Company, Email, Phone, PicturePath;
};

struct TSettingsProblem {
  bool Ok = true;
  std::string Message;  // the warning to show
  std::string Page;     // the page to select
};
TSettingsProblem ValidateSettingsDialog(const TSettingsDialogValues& AValues);

// Copies the controls into the record (trimmed texts, a port that is not a number becomes the
// default port, Start with Windows also sets Unattended).
void Store(const TSettingsDialogValues& AValues, TKelvoSettings& ARecord);

// Writes the confirmed record's values to the user's file in one locked change: the session,
// admin and profile keys, and the relay host and port when they changed (a new host, compared
// without regard to case, also empties the pinned key). Returns true when the relay changed,
// so the caller offers a restart. Throws EKelvoSettings.
bool SaveConfirmedSettings(TKelvoConfig& AConfig, const TKelvoSettings& ABefore,
                           const TKelvoSettings& AAfter);

// Copies a newly chosen profile picture beside the user's file as "profile" + its extension
// in lower case and returns the new path (APicture itself when it is that file already).
// Throws EKelvoSettings when the copy fails.
std::string CopyProfilePicture(const TKelvoConfig& AConfig, const std::string& APicture);

}  // namespace kelvo
