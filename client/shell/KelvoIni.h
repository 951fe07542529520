#pragma once
// INI text held in memory. Section and key names compare without regard to ASCII case, the
// first occurrence of a key wins, values are trimmed and lose one pair of enclosing double
// quotes. Lines the program does not understand (comments, blank lines, stray text) are kept
// as they are when the text is written back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class TIniText {
 public:
  TIniText() = default;
  explicit TIniText(std::string_view AText) { Load(AText); }

  // Replaces the contents with AText (UTF-8; a leading byte-order mark is dropped).
  void Load(std::string_view AText);
  // The text with every change applied. Line ends follow those of the loaded text (LF when
  // there was none).
  std::string Text() const;
  bool Empty() const { return FLines.empty(); }

  std::optional<std::string> Find(std::string_view ASection, std::string_view AKey) const;
  bool HasSection(std::string_view ASection) const;
  std::string ReadString(std::string_view ASection, std::string_view AKey,
                         std::string_view ADefault) const;
  // Decimal, with an optional sign, or hexadecimal after "0x" or "$"; anything else (also a
  // number outside the range of int) gives ADefault.
  int ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
  // The names of the keys of a section in file order (each once).
  std::vector<std::string> Keys(std::string_view ASection) const;

  // Line breaks inside AValue become spaces, so a value can never add lines of its own.
  void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
  void WriteInteger(std::string_view ASection, std::string_view AKey, int AValue);
  void DeleteKey(std::string_view ASection, std::string_view AKey);
  void EraseSection(std::string_view ASection);

 private:
  struct TLine {
    std::string Raw;      // the line as it stands in the file
    std::string Section;  // for a section header: its name
    std::string Key;      // for a key line: its name
    bool IsSection = false;
    bool IsKey = false;
  };
  static TLine ParseLine(std::string ALine);
  // Index of the header of ASection, or -1.
  long SectionIndex(std::string_view ASection) const;
  // Index just past the last line of the section starting at AHeader.
  std::size_t SectionEnd(std::size_t AHeader) const;
  long KeyIndex(std::string_view ASection, std::string_view AKey) const;

  std::vector<TLine> FLines;
  std::string FLineEnd = "\n";
};

// Integer text as the INI reader reads it; false when it is not a number that fits an int.
bool ParseIniInteger(std::string_view AText, int& AValue);
// ASCII white space and control characters removed from both ends.
std::string TrimText(std::string_view AText);
bool SameTextAscii(std::string_view A, std::string_view B);

}  // namespace kelvo
