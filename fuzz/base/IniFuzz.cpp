// INI reader: any text parses; every section and key it lists can be read; a value written
// into it reads back after a render and parse, and the other keys keep their values.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/IniDocument.h"

using kelvo::TIniDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  TIniDocument doc = TIniDocument::Parse(text);

  // Parsing the rendered text gives the same document again.
  const std::string rendered = doc.Text();
  if (TIniDocument::Parse(rendered).Text() != rendered) std::abort();

  const auto sections = doc.ReadSections();
  for (const auto& s : sections) {
    if (!doc.SectionExists(s)) std::abort();
    for (const auto& [key, value] : doc.ReadSectionValues(s)) {
      if (doc.ReadString(s, key, "\x01") != value) std::abort();
      doc.ReadInt64(s, key, 0);
      doc.ReadBool(s, key, false);
    }
  }

  // Write a value taken from the input into the first section (or a new one) and check that
  // it reads back and nothing else changed.
  const std::string section = sections.empty() ? "Fuzz" : sections.front();
  const std::string key = "K" + std::to_string(ASize % 7);
  const std::string value(text.substr(0, std::min<std::size_t>(ASize, 40)));
  TIniDocument edited = doc;
  if (!TIniDocument::ValidSectionName(section)) return 0;
  if (!edited.WriteString(section, key, value)) std::abort();
  const TIniDocument reparsed = TIniDocument::Parse(edited.Text());
  const std::string expected = reparsed.ReadString(section, key, "\x01");
  // The stored value is the written one trimmed, with line breaks and NUL as spaces.
  std::string clean = value;
  for (char& c : clean)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  const auto first = clean.find_first_not_of(" \t");
  clean = first == std::string::npos ? "" : clean.substr(first, clean.find_last_not_of(" \t") - first + 1);
  if (expected != clean) std::abort();
  auto sameName = [](std::string_view a, std::string_view b) {
    return TIniDocument::Parse("[" + std::string(a) + "]").SectionExists(b);
  };
  for (const auto& s : sections)
    for (const auto& [k, v] : doc.ReadSectionValues(s))
      if (!(sameName(s, section) && sameName(k, key)) && reparsed.ReadString(s, k, "\x01") != v) std::abort();
  if (reparsed.ReadSections().size() != (sections.empty() ? 1 : sections.size())) std::abort();
  return 0;
}
