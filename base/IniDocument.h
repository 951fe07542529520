#pragma once
// INI text held in memory: read and changed by section and key, written back with every
// other line (comments, unknown keys, blank lines) kept where it was.
//
// Rules: section and key names compare without regard to ASCII case; names and values are
// trimmed of spaces and tabs; lines starting with ";" or "#" are comments; the first
// occurrence of a key wins (also across repeated sections of one name). A key that is
// written anew goes after the last key of its section; a new section goes to the end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

class TIniDocument {
 public:
  TIniDocument() = default;
  static TIniDocument Parse(std::string_view AText);
  // The text with the line breaks of the source (CR LF for a new document).
  std::string Text() const;

  // The trimmed value, or nullopt when the key is missing.
  std::optional<std::string> Find(std::string_view ASection, std::string_view AKey) const;
  std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view ADefault) const;
  // Decimal with an optional sign, or hex after "0x" or "$". Missing, empty, malformed or out
  // of range values give the default.
  std::int64_t ReadInt64(std::string_view ASection, std::string_view AKey, std::int64_t ADefault) const;
  int ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
  // Integer rule; any non-zero integer is true.
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;

  bool SectionExists(std::string_view ASection) const;
  bool ValueExists(std::string_view ASection, std::string_view AKey) const;
  // Section names in file order, each once.
  std::vector<std::string> ReadSections() const;
  // Key names of a section in file order, each once.
  std::vector<std::string> ReadSection(std::string_view ASection) const;
  // (key, value) pairs of a section, each key once with the value that reads win.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view ASection) const;

  // Line breaks and NUL characters inside a value become spaces (a value is one line).
  // False when the section or key name cannot be written (empty, or a character that would
  // change the file's structure: line breaks, "]" in a section, "=" in a key, a leading
  // ";", "#" or "[").
  bool WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
  bool WriteInteger(std::string_view ASection, std::string_view AKey, std::int64_t AValue);
  bool WriteBool(std::string_view ASection, std::string_view AKey, bool AValue);
  // Removes every occurrence of the key in the section; true when there was one.
  bool DeleteKey(std::string_view ASection, std::string_view AKey);
  // Removes every section of that name with all its lines; true when there was one.
  bool EraseSection(std::string_view ASection);

  static bool ValidSectionName(std::string_view ASection);
  static bool ValidKeyName(std::string_view AKey);

 private:
  enum TLineKind { lkOther, lkSection, lkKey };
  struct TLine {
    std::string Raw;
    TLineKind Kind = lkOther;
    std::string Name;   // section or key name, trimmed
    std::string Value;  // key value, trimmed
  };
  static TLine Classify(std::string ARaw);
  // Index of the first line of the key in any section of that name.
  std::optional<std::size_t> FindKeyLine(std::string_view ASection, std::string_view AKey) const;
  template <typename TFn>
  void ForEachKeyLine(std::string_view ASection, TFn AFn) const;

  std::vector<TLine> FLines;
  bool FBom = false;
  std::string FBreak = "\r\n";
};

}  // namespace kelvo
