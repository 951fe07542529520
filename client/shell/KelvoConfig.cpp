#include "client/shell/KelvoConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "platform/UserPaths.h"

namespace kelvo {
namespace {

enum class TLoad { lMissing, lLoaded, lUnreadable };

TLoad LoadFile(const std::string& APath, TIniText& AOut) {
  std::string text;
  if (ReadWholeFile(APath, text, TKelvoConfig::KMaxFileBytes)) {
    AOut.Load(text);
    return TLoad::lLoaded;
  }
  AOut.Load("");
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
  paths.ExeIni = std::filesystem::path(AProgramPath).replace_extension(".ini").string();
  paths.UserIni = ConfigHome() + "/kelvo/Kelvo.ini";
  return paths;
}

TKelvoConfig::TKelvoConfig(TConfigPaths APaths, TIniText ABuiltIn)
    : FPaths(std::move(APaths)), FBuiltIn(std::move(ABuiltIn)) {
  Reload();
}

void TKelvoConfig::Reload() {
  if (FPaths.ExeIni.empty()) FExe.Load("");
  else LoadFile(FPaths.ExeIni, FExe);
  FUserUnreadable = !FPaths.UserIni.empty() && LoadFile(FPaths.UserIni, FUser) == TLoad::lUnreadable;
  if (FPaths.UserIni.empty()) FUser.Load("");
}

std::string TKelvoConfig::ReadString(std::string_view ASection, std::string_view AKey,
                                     std::string_view ADefault) const {
  return FUser.ReadString(ASection, AKey, FExe.ReadString(ASection, AKey, ADefault));
}

int TKelvoConfig::ReadInteger(std::string_view ASection, std::string_view AKey,
                              int ADefault) const {
  return FUser.ReadInteger(ASection, AKey, FExe.ReadInteger(ASection, AKey, ADefault));
}

bool TKelvoConfig::ReadBool(std::string_view ASection, std::string_view AKey,
                            bool ADefault) const {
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
    throw EKelvoSettings(e.what());
  }
  return folder;
}

void TKelvoConfig::Modify(const std::function<void(TIniText&)>& AChange) {
  if (FPaths.UserIni.empty()) throw EKelvoSettings("no settings file to write to");
  UserFolder();
  try {
    TFileLock lock(FPaths.UserIni + ".lock");
    TIniText current;
    if (LoadFile(FPaths.UserIni, current) == TLoad::lUnreadable) {
      FUserUnreadable = true;
      throw EKelvoSettings("the settings file " + FPaths.UserIni +
                           " cannot be read, so it is not written either");
    }
    AChange(current);
    WriteFileAtomic(FPaths.UserIni, current.Text(), 0600);
    FUser = std::move(current);
    FUserUnreadable = false;
  } catch (const EKelvoSettings&) {
    throw;
  } catch (const std::exception& e) {
    throw EKelvoSettings(e.what());
  }
}

void TKelvoConfig::WriteString(std::string_view ASection, std::string_view AKey,
                               std::string_view AValue) {
  Modify([&](TIniText& ini) { ini.WriteString(ASection, AKey, AValue); });
}

void TKelvoConfig::WriteInteger(std::string_view ASection, std::string_view AKey, int AValue) {
  Modify([&](TIniText& ini) { ini.WriteInteger(ASection, AKey, AValue); });
}

void TKelvoConfig::WriteBool(std::string_view ASection, std::string_view AKey, bool AValue) {
  WriteInteger(ASection, AKey, AValue ? 1 : 0);
}

void TKelvoConfig::DeleteKey(std::string_view ASection, std::string_view AKey) {
  Modify([&](TIniText& ini) { ini.DeleteKey(ASection, AKey); });
}

void TKelvoConfig::EraseSection(std::string_view ASection) {
  Modify([&](TIniText& ini) { ini.EraseSection(ASection); });
}

}  // namespace kelvo
