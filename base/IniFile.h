#pragma once
// An INI file on disk. Every read looks at the file as it is now (a missing or unreadable
// file reads as empty, so every key gives its default); every change rewrites the file
// atomically, keeping all other lines, and is serialised with other writers of the file.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/IniDocument.h"

namespace kelvo {

class EIniFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // AMode is used when the file is created; an existing file keeps its mode.
  explicit TIniFile(std::filesystem::path APath, mode_t AMode = 0644);

  const std::filesystem::path& Path() const { return FPath; }

  // The whole file, for many reads at once.
  TIniDocument Load() const;

  std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view ADefault) const;
  int ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
  std::int64_t ReadInt64(std::string_view ASection, std::string_view AKey, std::int64_t ADefault) const;
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;
  bool SectionExists(std::string_view ASection) const;
  bool ValueExists(std::string_view ASection, std::string_view AKey) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view ASection) const;
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view ASection) const;

  // Changes throw EIniFile when the file cannot be written or a name is not allowed.
  void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
  void WriteInteger(std::string_view ASection, std::string_view AKey, std::int64_t AValue);
  void WriteBool(std::string_view ASection, std::string_view AKey, bool AValue);
  void DeleteKey(std::string_view ASection, std::string_view AKey);
  void EraseSection(std::string_view ASection);
  // Several changes in one rewrite. The function may return false to write nothing.
  void Update(const std::function<bool(TIniDocument&)>& AChange);

  // INI files are small; anything larger than this reads as empty.
  static constexpr std::uint64_t KMaxBytes = 16ull * 1024 * 1024;

 private:
  std::filesystem::path FPath;
  mode_t FMode;
};

}  // namespace kelvo
