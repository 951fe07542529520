#pragma once
// The three layers of the client's settings and the only writer of the user's file.
//
//  built-in settings  the trailer of the program file; never written
//  exe-side Kelvo.ini  beside the program file (machine-wide defaults); never written
//  user Kelvo.ini      $XDG_CONFIG_HOME/kelvo/Kelvo.ini, mode 0600
//
// A value is read from the exe-side file with the program default and then from the user's
// file with that value as default. Which keys also look at the built-in settings is decided by
// the readers in KelvoSettings.h.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/IniDocument.h"

namespace kelvo {

class EKelvoSettings : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TConfigPaths {
  std::string ExeIni;
  std::string UserIni;
  // The program path with its extension changed to ".ini" (added when it has none) and
  // Kelvo.ini in the kelvo folder of the user's configuration home.
  static TConfigPaths ForProgram(const std::string& AProgramPath);
};

class TKelvoConfig {
 public:
  // Largest settings file the program reads; a larger one counts as unreadable.
  static constexpr std::size_t KMaxFileBytes = 4u << 20;

  TKelvoConfig(TConfigPaths APaths, TIniDocument ABuiltIn);

  // Reads both files again. A missing file reads as empty. A file that exists but cannot be
  // read (no permission, not a regular file, too large) also reads as empty, and the user's
  // file is then never written, so nothing in it is lost.
  void Reload();

  const TConfigPaths& Paths() const { return FPaths; }
  const TIniDocument& BuiltIn() const { return FBuiltIn; }
  const TIniDocument& ExeIni() const { return FExe; }
  const TIniDocument& UserIni() const { return FUser; }
  bool UserIniUnreadable() const { return FUserUnreadable; }

  // Exe-side file, then the user's file.
  std::string ReadString(std::string_view ASection, std::string_view AKey,
                         std::string_view ADefault) const;
  int ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;
  // The user's file only.
  std::string ReadUserString(std::string_view ASection, std::string_view AKey,
                             std::string_view ADefault) const;
  int ReadUserInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
  bool ReadUserBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;

  // Changes the user's file: under an exclusive lock the file is read again, AChange is applied
  // to what is on disk now, and the result replaces the file atomically (mode 0600). Another
  // program's keys saved in the meantime therefore survive. Throws EKelvoSettings on failure;
  // the file is then unchanged.
  void Modify(const std::function<void(TIniDocument&)>& AChange);
  void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
  void WriteInteger(std::string_view ASection, std::string_view AKey, int AValue);
  void WriteBool(std::string_view ASection, std::string_view AKey, bool AValue);
  void DeleteKey(std::string_view ASection, std::string_view AKey);
  void EraseSection(std::string_view ASection);

  // The folder of the user's file (created with mode 0700 when missing).
  std::string UserFolder() const;

 private:
  TConfigPaths FPaths;
  TIniDocument FBuiltIn;
  TIniDocument FExe;
  TIniDocument FUser;
  bool FUserUnreadable = false;
};

}  // namespace kelvo
