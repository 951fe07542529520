/*
 * Holds the three settings layers and merges reads, with exe-side values serving as defaults for
 * the user's file. LoadFile tells a missing file from one that exists but cannot be read, and only
 * the latter blocks writing. Every write goes through Modify, which re-reads the user's file on
 * disk before changing it.
 */
#include "client/shell/KelvoConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

enum class TLoad { lMissing, lLoaded, lUnreadable };

TLoad LoadFile(const std::string& APath, TIniDocument& AOut) {
  std::string text;
  if (ReadFileText(APath, text, TKelvoConfig::KMaxFileBytes)) {
    AOut = TIniDocument::Parse(text);
    return TLoad::lLoaded;
  }
  // A failed read, including a file over KMaxFileBytes, leaves AOut empty. Then stat decides: only
  // ENOENT counts as missing, and any other error, or a file that exists, counts as unreadable.
  AOut = TIniDocument();
  struct stat st{};
  return (stat(APath.c_str(), &st) != 0 && errno == ENOENT) ? TLoad::lMissing
                                                            : TLoad::lUnreadable;
}

std::string FolderOf(const std::string& APath) {
  return std::filesystem::path(APath).parent_path().string();
}

}  // namespace

TConfigPaths TConfigPaths::ForProgram(const std::string& AProgramPath) {
  TConfigPaths paths;
  // For example, /opt/kelvo/kelvo gives /opt/kelvo/kelvo.ini, and kelvo.bin gives kelvo.ini beside
  // it.
  paths.ExeIni = std::filesystem::path(AProgramPath).replace_extension(".ini").string();
  paths.UserIni = ConfigHome() + "/kelvo/Kelvo.ini";
  return paths;
}

TKelvoConfig::TKelvoConfig(TConfigPaths APaths, TIniDocument ABuiltIn)
    : FPaths(std::move(APaths)), FBuiltIn(std::move(ABuiltIn)) {
  Reload();
}

void TKelvoConfig::Reload() {
  FExe = TIniDocument();
  FUser = TIniDocument();
  if (!FPaths.ExeIni.empty()) LoadFile(FPaths.ExeIni, FExe);
  // Only the user's file remembers being unreadable, since only it is ever written; an unreadable
  // exe-side file just reads as empty.
  FUserUnreadable = !FPaths.UserIni.empty() && LoadFile(FPaths.UserIni, FUser) == TLoad::lUnreadable;
}

std::string TKelvoConfig::ReadString(std::string_view ASection, std::string_view AKey,
                                     std::string_view ADefault) const {
  // The exe-side value, or ADefault when it is absent, becomes the default of the user's look-up,
  // so a user key overrides the exe-side one.
  return FUser.ReadString(ASection, AKey, FExe.ReadString(ASection, AKey, ADefault));
}

int TKelvoConfig::ReadInteger(std::string_view ASection, std::string_view AKey,
                              int ADefault) const {
  return FUser.ReadInteger(ASection, AKey, FExe.ReadInteger(ASection, AKey, ADefault));
}

bool TKelvoConfig::ReadBool(std::string_view ASection, std::string_view AKey,
                            bool ADefault) const {
  // Booleans are stored as integers, so any number but 0 is true, and text that is not a number,
  // such as yes, gives ADefault.
  return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

std::string TKelvoConfig::ReadUserString(std::string_view ASection, std::string_view AKey,
                                         std::string_view ADefault) const {
  return FUser.ReadString(ASection, AKey, ADefault);
}

int TKelvoConfig::ReadUserInteger(std::string_view ASection, std::string_view AKey,
                                  int ADefault) const {
  return FUser.ReadInteger(ASection, AKey, ADefault);
}

bool TKelvoConfig::ReadUserBool(std::string_view ASection, std::string_view AKey,
                                bool ADefault) const {
  return ReadUserInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

std::string TKelvoConfig::UserFolder() const {
  std::string folder = FolderOf(FPaths.UserIni);
  try {
    MakeFolders(folder, 0700);
  } catch (const std::exception& e) {
    // Folder errors are rethrown as EKelvoSettings, so callers of the write methods catch one
    // exception type.
    throw EKelvoSettings(e.what());
  }
  return folder;
}

void TKelvoConfig::Modify(const std::function<void(TIniDocument&)>& AChange) {
  if (FPaths.UserIni.empty()) throw EKelvoSettings("no settings file to write to");
  // The folder must exist before the temporary file is opened in it.
  UserFolder();
  // Opening the temporary file takes the lock that every writer of the file waits for, so
  // reading, changing and replacing are one step for all of them.
  TAtomicFile out(FPaths.UserIni, 0600);
  if (!out.IsOpen()) throw EKelvoSettings(out.Error());
  TIniDocument current;
  // The on-disk text is changed, not FUser. A missing file yields an empty document, so the first
  // write creates the file.
  if (LoadFile(FPaths.UserIni, current) == TLoad::lUnreadable) {
    FUserUnreadable = true;
    throw EKelvoSettings("The settings file " + FPaths.UserIni +
                         " cannot be read, so it is not written either");
  }
  AChange(current);
  if (!out.Write(current.Text()) || !out.Commit()) throw EKelvoSettings(out.Error());
  // The cached copy is replaced only after Write and Commit both succeeded.
  FUser = std::move(current);
  FUserUnreadable = false;
}

void TKelvoConfig::WriteString(std::string_view ASection, std::string_view AKey,
                               std::string_view AValue) {
  Modify([&](TIniDocument& ini) { ini.WriteString(ASection, AKey, AValue); });
}

void TKelvoConfig::WriteInteger(std::string_view ASection, std::string_view AKey, int AValue) {
  Modify([&](TIniDocument& ini) { ini.WriteInteger(ASection, AKey, AValue); });
}

void TKelvoConfig::WriteBool(std::string_view ASection, std::string_view AKey, bool AValue) {
  WriteInteger(ASection, AKey, AValue ? 1 : 0);
}

void TKelvoConfig::DeleteKey(std::string_view ASection, std::string_view AKey) {
  Modify([&](TIniDocument& ini) { ini.DeleteKey(ASection, AKey); });
}

void TKelvoConfig::EraseSection(std::string_view ASection) {
  Modify([&](TIniDocument& ini) { ini.EraseSection(ASection); });
}

}  // namespace kelvo
