/*
 * Reads the client's settings keys from the configuration with their defaults, some falling back
 * to the built-in settings, and decides which relay server to use. The dialog path runs in order:
 * LoadSettingsRecord fills a TKelvoSettings, ValidateSettingsDialog and Store take the dialog's
 * values back into a record, and SaveConfirmedSettings writes the confirmed record into the user's
 * file in one Modify call. Port and colour texts are parsed by hand with strict ranges.
 * CopyProfilePicture puts a chosen picture in the user's folder by way of a temporary file.
 */
#include "client/shell/KelvoSettings.h"

#include <filesystem>
#include <system_error>

#include "platform/UserPaths.h"

namespace kelvo {
namespace {

// An out-of-range value such as 0 or 70000 gives ADefault rather than being clamped. Nesting two
// calls, as DecideRelayServer does, makes one file's valid port the default of the other.
int ReadPort(const TIniDocument& AIni, int ADefault) {
  int port = AIni.ReadInteger("Relay", "Port", ADefault);
  return (port >= 1 && port <= 65535) ? port : ADefault;
}

}  // namespace

// At most five characters keeps v at or below 99999, so the int cannot overflow. Signs and inner
// spaces fail the digit test. "65536" passes the length check, reaches 65536 and is rejected by
// the range check. APort is written only on success.
bool ParsePort(const std::string& AText, int& APort) {
  std::string t = TrimText(AText);
  if (t.empty() || t.size() > 5) return false;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  APort = v;
  return true;
}

// A non-empty host from the configuration skips the built-in block. A built-in host returns at
// once with its own port and key, so the INI files' port and key are not read in that case.
TRelayServer DecideRelayServer(const TKelvoConfig& AConfig, bool ALocalRelayInstalled) {
  TRelayServer server;
  server.Host = TrimText(AConfig.ReadString("Relay", "Host", ""));
  if (server.Host.empty()) {
    const TIniDocument& builtIn = AConfig.BuiltIn();
    server.Host = TrimText(builtIn.ReadString("Relay", "Host", ""));
    if (!server.Host.empty()) {
      server.FromBuiltIn = true;
      server.Port = ReadPort(builtIn, KDefaultRelayPort);
      server.Key = TrimText(builtIn.ReadString("Relay", "Key", ""));
      return server;
    }
  }
  // Reached with an empty host only when the built-in settings give none either. Without a local
  // relay the result has an empty host, the default port and NeedsPrompt set.
  if (server.Host.empty()) {
    if (!ALocalRelayInstalled) {
      server.NeedsPrompt = true;
      return server;
    }
    server.Host = KLocalRelayHost;
  }
  // The user file's port wins when valid; otherwise the exe-side file's valid port is used, else
  // KDefaultRelayPort. For example, exe-side 5000 with a user value of 0 gives 5000.
  server.Port = ReadPort(AConfig.UserIni(), ReadPort(AConfig.ExeIni(), KDefaultRelayPort));
  server.Key = TrimText(AConfig.ReadString("Relay", "Key", ""));
  return server;
}

// Key is never set here. The local-relay case keeps Port at the member default KDefaultRelayPort.
TRelayServer DefaultRelayServer(const TKelvoConfig& AConfig) {
  TRelayServer server;
  const TIniDocument& builtIn = AConfig.BuiltIn();
  server.Host = TrimText(builtIn.ReadString("Relay", "Host", ""));
  if (server.Host.empty()) {
    server.Host = KLocalRelayHost;
    return server;
  }
  server.FromBuiltIn = true;
  server.Port = ReadPort(builtIn, KDefaultRelayPort);
  return server;
}

// Each read's default is the previous result, so a later file overrides only when it has the key.
// Only the final text is trimmed, and a whitespace-only value gives the standard list.
std::string RelayTcpPorts(const TKelvoConfig& AConfig) {
  std::string ports = AConfig.BuiltIn().ReadString("Relay", "TcpPort", "");
  ports = AConfig.ExeIni().ReadString("Relay", "TcpPort", ports);
  ports = TrimText(AConfig.UserIni().ReadString("Relay", "TcpPort", ports));
  return ports.empty() ? KDefaultTcpPorts : ports;
}

std::string BrandName(const TKelvoConfig& AConfig) {
  std::string name = TrimText(AConfig.ReadString("Brand", "Name", ""));
  // Empty when neither source names a brand.
  if (name.empty()) name = TrimText(AConfig.BuiltIn().ReadString("Brand", "Name", ""));
  return name;
}

std::string BrandLogoPath(const TKelvoConfig& AConfig, const std::string& AProgramFolder) {
  std::string logo = TrimText(AConfig.ReadString("Brand", "Logo", ""));
  // Any text containing '/' is returned as given; a bare name such as "logo.png" becomes
  // AProgramFolder/logo.png; empty stays empty.
  if (logo.empty() || logo.find('/') != std::string::npos) return logo;
  return (std::filesystem::path(AProgramFolder) / logo).string();
}

std::string BrandLogoData(const TKelvoConfig& AConfig) {
  return TrimText(AConfig.BuiltIn().ReadString("Brand", "LogoData", ""));
}

std::string BrandAccentText(const TKelvoConfig& AConfig) {
  std::string accent = TrimText(AConfig.ReadString("Brand", "Accent", ""));
  if (accent.empty()) accent = TrimText(AConfig.BuiltIn().ReadString("Brand", "Accent", ""));
  return accent;
}

bool ParseAccentColour(const std::string& AText, std::uint32_t& ARgb) {
  std::string t = TrimText(AText);
  // Only one leading '#' is dropped, so "##1f2937" fails the length check.
  if (!t.empty() && t[0] == '#') t.erase(0, 1);
  if (t.size() != 6) return false;
  std::uint32_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Six hex digits fill at most 24 bits: "#1f2937" gives 0x1F2937. ARgb is untouched on any
    // failure.
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  ARgb = v;
  return true;
}

TThemeChoice ThemeSetting(const TKelvoConfig& AConfig) {
  int v = AConfig.ReadUserInteger("UI", "Theme", 0);
  // Read from the user file only; -1 or 3 become tcFollowSystem.
  return (v >= 0 && v <= 2) ? static_cast<TThemeChoice>(v) : TThemeChoice::tcFollowSystem;
}

bool AutoElevateSetting(const TKelvoConfig& AConfig) {
  return AConfig.ReadBool("Admin", "AutoElevate", false);
}

bool UpdatesEnabled(const TKelvoConfig& AConfig) {
  return AConfig.ReadBool("Update", "Enabled", true);
}

std::string UpdateUrl(const TKelvoConfig& AConfig, const std::string& APublisherDefault) {
  std::string url = TrimText(AConfig.ReadString("Update", "Url", ""));
  if (url.empty()) url = TrimText(AConfig.BuiltIn().ReadString("Update", "Url", ""));
  return url.empty() ? APublisherDefault : url;
}

int KeepScreenOnDisconnect(const TKelvoConfig& AConfig) {
  // Only the exe-side file is read; -1 when the key is absent.
  return AConfig.ExeIni().ReadInteger("Service", "KeepScreenOnDisconnect", -1);
}

bool UnattendedSetting(const TKelvoConfig& AConfig) {
  return AConfig.ReadUserBool("Session", "Unattended", false);
}
bool EdgeSwitchSetting(const TKelvoConfig& AConfig) {
  return AConfig.ReadUserBool("Session", "EdgeSwitch", true);
}
bool HideWallpaperSetting(const TKelvoConfig& AConfig) {
  return AConfig.ReadUserBool("Session", "HideWallpaper", true);
}
bool TabbedSessionsSetting(const TKelvoConfig& AConfig) {
  return AConfig.ReadUserBool("UI", "TabbedSessions", true);
}
int ViewerScaleSetting(const TKelvoConfig& AConfig) {
  return AConfig.ReadUserInteger("Viewer", "Scale", 0);
}

std::string DefaultRecordFolder() { return XdgUserDir("VIDEOS", "Videos") + "/Kelvo Out"; }

std::string RecordFolderSetting(const TKelvoConfig& AConfig) {
  std::string folder = TrimText(AConfig.ReadUserString("Session", "RecordFolder", ""));
  // A whitespace-only folder also gives the default.
  return folder.empty() ? DefaultRecordFolder() : folder;
}

void LoadSettingsRecord(const TKelvoConfig& AConfig, bool ALocalRelayInstalled,
                        TKelvoSettings& ARecord) {
  ARecord.EdgeSwitch = EdgeSwitchSetting(AConfig);
  ARecord.Unattended = UnattendedSetting(AConfig);
  ARecord.AutoElevate = AutoElevateSetting(AConfig);
  ARecord.HideWallpaper = HideWallpaperSetting(AConfig);
  ARecord.RecordFolder = RecordFolderSetting(AConfig);
  // Only host and port are kept. The pinned key is dropped, and a NeedsPrompt result leaves
  // RelayHost empty, which ValidateSettingsDialog reports if the dialog is confirmed that way.
  TRelayServer relay = DecideRelayServer(AConfig, ALocalRelayInstalled);
  ARecord.RelayHost = relay.Host;
  ARecord.RelayPort = relay.Port;
  // The profile name defaults to the account name when the user file has none.
  ARecord.ProfileName = AConfig.ReadUserString("Profile", "Name", UserName());
  ARecord.Company = AConfig.ReadUserString("Profile", "Company", "");
  ARecord.Email = AConfig.ReadUserString("Profile", "Email", "");
  ARecord.Phone = AConfig.ReadUserString("Profile", "Phone", "");
  ARecord.PicturePath = AConfig.ReadUserString("Profile", "Picture", "");
  ARecord.ComputerName = ComputerName();
  ARecord.WindowsUser = UserName();
}

TSettingsProblem ValidateSettingsDialog(const TSettingsDialogValues& AValues) {
  TSettingsProblem problem;
  int port = 0;
  // The server is checked first, so an empty server with a bad port reports only the server. With
  // no problem the default Ok stays true.
  if (TrimText(AValues.Server).empty()) {
    problem = {false, "Enter the server name, or click Default server.", "Network"};
  } else if (!ParsePort(AValues.Port, port)) {
    problem = {false, "The port must be a number from 1 to 65535.", "Network"};
  }
  return problem;
}

void Store(const TSettingsDialogValues& AValues, TKelvoSettings& ARecord) {
  ARecord.EdgeSwitch = AValues.EdgeSwitch;
  // Start with Windows forces Unattended on even when its box is unticked.
  ARecord.Unattended = AValues.Unattended || AValues.StartWithWindows;
  ARecord.AutoElevate = AValues.AutoElevate;
  ARecord.HideWallpaper = AValues.HideWallpaper;
  ARecord.StartWithWindows = AValues.StartWithWindows;
  ARecord.ServiceMode = AValues.ServiceMode;
  ARecord.RecordFolder = TrimText(AValues.RecordFolder);
  ARecord.RelayHost = TrimText(AValues.Server);
  int port = KDefaultRelayPort;
  // An empty or invalid port text falls back to KDefaultRelayPort rather than keeping the record's
  // old port.
  ARecord.RelayPort = ParsePort(AValues.Port, port) ? port : KDefaultRelayPort;
  ARecord.RdpKeepDrawing = AValues.RdpKeepDrawing;
  ARecord.ProfileName = TrimText(AValues.ProfileName);
  ARecord.Company = TrimText(AValues.Company);
  ARecord.Email = TrimText(AValues.Email);
  ARecord.Phone = TrimText(AValues.Phone);
  ARecord.PicturePath = AValues.PicturePath;
}

bool SaveConfirmedSettings(TKelvoConfig& AConfig, const TKelvoSettings& ABefore,
                           const TKelvoSettings& AAfter) {
  // The key is cleared only on a case-insensitive host change, while the relay is rewritten on any
  // exact difference. Going from "Relay.Local" to "relay.local" rewrites host and port but keeps
  // the pinned key.
  const bool hostChanged = !SameTextAscii(ABefore.RelayHost, AAfter.RelayHost);
  const bool relayChanged = ABefore.RelayHost != AAfter.RelayHost ||
                            ABefore.RelayPort != AAfter.RelayPort;
  AConfig.Modify([&](TIniDocument& ini) {
    ini.WriteInteger("Session", "EdgeSwitch", AAfter.EdgeSwitch ? 1 : 0);
    ini.WriteInteger("Session", "HideWallpaper", AAfter.HideWallpaper ? 1 : 0);
    ini.WriteString("Session", "RecordFolder", AAfter.RecordFolder);
    ini.WriteInteger("Admin", "AutoElevate", AAfter.AutoElevate ? 1 : 0);
    ini.WriteString("Profile", "Name", AAfter.ProfileName);
    ini.WriteString("Profile", "Company", AAfter.Company);
    ini.WriteString("Profile", "Email", AAfter.Email);
    ini.WriteString("Profile", "Phone", AAfter.Phone);
    ini.WriteString("Profile", "Picture", AAfter.PicturePath);
    // With an unchanged relay the Relay keys are not written at all, so a host that came from the
    // built-in or exe-side settings is not copied into the user file.
    if (relayChanged) {
      ini.WriteString("Relay", "Host", AAfter.RelayHost);
      ini.WriteInteger("Relay", "Port", AAfter.RelayPort);
      if (hostChanged) ini.WriteString("Relay", "Key", "");
    }
  });
  return relayChanged;
}

std::string CopyProfilePicture(const TKelvoConfig& AConfig, const std::string& APicture) {
  namespace fs = std::filesystem;
  const fs::path source(APicture);
  const fs::path target =
      fs::path(AConfig.UserFolder()) / ("profile" + LowerAscii(source.extension().string()));
  std::error_code ec;
  // When the chosen file already is the target, it returns without copying onto itself.
  if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) return target.string();
  // The copy goes to a temporary file and is renamed over the target only when complete, so a
  // failed copy leaves an existing target as it was.
  const fs::path tmp = target.string() + ".tmp";
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, target, ec);
  if (ec) {
    // The message is saved first because remove reuses ec and would overwrite it.
    std::string reason = ec.message();
    fs::remove(tmp, ec);
    throw EKelvoSettings("the picture " + APicture + " cannot be copied: " + reason);
  }
  return target.string();
}

}  // namespace kelvo
