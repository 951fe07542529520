/*
 * Keeps an INI text as a list of raw lines, each tagged by Classify as a section header, a key
 * line or other, with its trimmed name and value stored beside the raw text. Reads walk the list
 * through ForEachKeyLine, which visits the key lines of every section of a given name. Writes
 * replace, insert or erase whole lines, so untouched lines go back out byte for byte. Text joins
 * the lines with the one break kind that Parse remembered and puts back the leading KBom bytes
 * when Parse found them.
 */
#include "base/IniDocument.h"

#include <charconv>
#include <limits>

namespace kelvo {
namespace {

constexpr std::string_view KBom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// An optional sign may come before the prefix, so "-0x10" gives -16 and "$FF" gives 255; a bare
// "0x" or "$" is not taken as a prefix and then fails to parse.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Trailing text such as "12abc" fails because the whole rest must be consumed, and a second sign
  // fails because from_chars takes none for an unsigned target.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The magnitude is unsigned so that kMax + 1 can still be read for a negative value; it maps
    // straight to the minimum, since negating it as an int64 would overflow.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// A "[" line without "]" and a line without "=" or with an empty name stay lkOther. Text after "]"
// is ignored, and ";" or "#" after "=" belongs to the value, because there are no inline comments.
TIniDocument::TLine TIniDocument::Classify(std::string ARaw) {
  TLine line;
  const std::string_view t = Trim(ARaw);
  if (!t.empty() && t[0] == '[') {
    const auto close = t.find(']');
    if (close != t.npos) {
      line.Kind = lkSection;
      line.Name = std::string(Trim(t.substr(1, close - 1)));
    }
  } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
    const auto eq = t.find('=');
    if (eq != t.npos && !Trim(t.substr(0, eq)).empty()) {
      line.Kind = lkKey;
      line.Name = std::string(Trim(t.substr(0, eq)));
      line.Value = std::string(Trim(t.substr(eq + 1)));
    }
  }
  line.Raw = std::move(ARaw);
  return line;
}

TIniDocument TIniDocument::Parse(std::string_view AText) {
  TIniDocument doc;
  if (AText.substr(0, KBom.size()) == KBom) {
    doc.FBom = true;
    AText.remove_prefix(KBom.size());
  }
  // Lines end at CR LF, LF or a lone CR; the first break found is used when writing.
  bool sawBreak = false;
  // The loop ends when no text is left, so a final break adds no empty line; Text writes a break
  // after every line, so "a=1\nb=2\r\n" comes back as both lines each ending in LF.
  while (!AText.empty()) {
    const auto end = AText.find_first_of("\r\n");
    doc.FLines.push_back(Classify(std::string(AText.substr(0, end))));
    if (end == AText.npos) break;
    const bool crlf = AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n';
    if (!sawBreak) {
      doc.FBreak = crlf ? "\r\n" : std::string(1, AText[end]);
      sawBreak = true;
    }
    AText.remove_prefix(end + (crlf ? 2 : 1));
  }
  return doc;
}

std::string TIniDocument::Text() const {
  std::string out;
  if (FBom) out += KBom;
  for (const auto& line : FLines) {
    out += line.Raw;
    out += FBreak;
  }
  return out;
}

template <typename TFn>
void TIniDocument::ForEachKeyLine(std::string_view ASection, TFn AFn) const {
  bool inside = false;
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    const auto& line = FLines[i];
    if (line.Kind == lkSection)
      inside = SameName(line.Name, ASection);
    else if (inside && line.Kind == lkKey && !AFn(i, line))
      return;
  }
}

std::optional<std::size_t> TIniDocument::FindKeyLine(std::string_view ASection, std::string_view AKey) const {
  std::optional<std::size_t> found;
  ForEachKeyLine(ASection, [&](std::size_t i, const TLine& line) {
    if (!SameName(line.Name, AKey)) return true;
    found = i;
    return false;
  });
  return found;
}

std::optional<std::string> TIniDocument::Find(std::string_view ASection, std::string_view AKey) const {
  const auto i = FindKeyLine(Trim(ASection), Trim(AKey));
  if (!i) return std::nullopt;
  return FLines[*i].Value;
}

std::string TIniDocument::ReadString(std::string_view ASection, std::string_view AKey,
                                     std::string_view ADefault) const {
  auto v = Find(ASection, AKey);
  return v ? std::move(*v) : std::string(ADefault);
}

std::int64_t TIniDocument::ReadInt64(std::string_view ASection, std::string_view AKey, std::int64_t ADefault) const {
  const auto v = Find(ASection, AKey);
  if (!v) return ADefault;
  return ParseInt(*v).value_or(ADefault);
}

int TIniDocument::ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const {
  const std::int64_t v = ReadInt64(ASection, AKey, ADefault);
  // A value outside the int range, such as 3000000000, gives ADefault rather than a clamped
  // number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return ADefault;
  return static_cast<int>(v);
}

bool TIniDocument::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  // A malformed value such as "yes" falls back to ADefault, while "0x0" reads false.
  return ReadInt64(ASection, AKey, ADefault ? 1 : 0) != 0;
}

bool TIniDocument::SectionExists(std::string_view ASection) const {
  for (const auto& line : FLines)
    if (line.Kind == lkSection && SameName(line.Name, Trim(ASection))) return true;
  return false;
}

bool TIniDocument::ValueExists(std::string_view ASection, std::string_view AKey) const {
  return FindKeyLine(Trim(ASection), Trim(AKey)).has_value();
}

std::vector<std::string> TIniDocument::ReadSections() const {
  std::vector<std::string> out;
  for (const auto& line : FLines) {
    if (line.Kind != lkSection) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || SameName(s, line.Name);
    if (!seen) out.push_back(line.Name);
  }
  return out;
}

std::vector<std::string> TIniDocument::ReadSection(std::string_view ASection) const {
  std::vector<std::string> out;
  for (auto& kv : ReadSectionValues(ASection)) out.push_back(std::move(kv.first));
  return out;
}

std::vector<std::pair<std::string, std::string>> TIniDocument::ReadSectionValues(std::string_view ASection) const {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachKeyLine(Trim(ASection), [&](std::size_t, const TLine& line) {
    bool seen = false;
    // Same rule as Find: a later repeat of a key, even under another header of the section's name,
    // is skipped.
    for (const auto& kv : out) seen = seen || SameName(kv.first, line.Name);
    if (!seen) out.emplace_back(line.Name, line.Value);
    return true;
  });
  return out;
}

bool TIniDocument::ValidSectionName(std::string_view ASection) {
  const auto t = Trim(ASection);
  // A "]" inside the name would end the header early when Classify reads the line back.
  return !t.empty() && !HasLineBreak(t) && t.find(']') == t.npos;
}

bool TIniDocument::ValidKeyName(std::string_view AKey) {
  const auto t = Trim(AKey);
  // An "=" would split the key, and a leading ";", "#" or "[" would make the line read back as a
  // comment or a header.
  return !t.empty() && !HasLineBreak(t) && t.find('=') == t.npos && t[0] != ';' && t[0] != '#' && t[0] != '[';
}

bool TIniDocument::WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) {
  if (!ValidSectionName(ASection) || !ValidKeyName(AKey)) return false;
  const auto section = Trim(ASection);
  const auto key = Trim(AKey);
  // Trimmed twice because a replaced break can become an outer space: "a\n" turns into "a " and
  // then "a".
  std::string value(Trim(AValue));
  for (char& c : value)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  value = std::string(Trim(value));

  if (const auto i = FindKeyLine(section, key)) {
    auto& line = FLines[*i];
    if (line.Value == value) return true;  // keep the line exactly as it stands
    // A changed value rewrites the line as "name=value" with the stored spelling of the name,
    // dropping the original spacing around "=".
    FLines[*i] = Classify(line.Name + "=" + value);
    return true;
  }
  // New key: after the last key line of the first section of that name, else after its header.
  std::optional<std::size_t> header, lastKey;
  bool inside = false;
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    const auto& line = FLines[i];
    if (line.Kind == lkSection) {
      // Only the first section of that name gets the key; the scan stops at the next header after
      // it.
      if (inside) break;
      if (SameName(line.Name, section)) {
        inside = true;
        header = i;
      }
    } else if (inside && line.Kind == lkKey) {
      lastKey = i;
    }
  }
  TLine added = Classify(std::string(key) + "=" + value);
  if (header) {
    // Inserting after the last key rather than before the next header leaves any comments and
    // blank lines that follow the keys below the new key.
    const std::size_t at = (lastKey ? *lastKey : *header) + 1;
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
    return true;
  }
  if (!FLines.empty() && !Trim(FLines.back().Raw).empty()) FLines.push_back(Classify(""));
  FLines.push_back(Classify("[" + std::string(section) + "]"));
  FLines.push_back(std::move(added));
  return true;
}

bool TIniDocument::WriteInteger(std::string_view ASection, std::string_view AKey, std::int64_t AValue) {
  return WriteString(ASection, AKey, std::to_string(AValue));
}

bool TIniDocument::WriteBool(std::string_view ASection, std::string_view AKey, bool AValue) {
  return WriteString(ASection, AKey, AValue ? "1" : "0");
}

bool TIniDocument::DeleteKey(std::string_view ASection, std::string_view AKey) {
  const auto section = Trim(ASection);
  const auto key = Trim(AKey);
  std::vector<std::size_t> doomed;
  ForEachKeyLine(section, [&](std::size_t i, const TLine& line) {
    if (SameName(line.Name, key)) doomed.push_back(i);
    return true;
  });
  // Erased from the back so that the indices still waiting stay valid.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it)
    FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(*it));
  return !doomed.empty();
}

bool TIniDocument::EraseSection(std::string_view ASection) {
  const auto section = Trim(ASection);
  bool erased = false, inside = false;
  std::vector<TLine> kept;
  kept.reserve(FLines.size());
  for (auto& line : FLines) {
    if (line.Kind == lkSection) {
      inside = SameName(line.Name, section);
      erased = erased || inside;
    }
    // Every line from a matching header up to the next header of another name is dropped, comments
    // and blank lines included; lines before the first header are kept.
    if (!inside) kept.push_back(std::move(line));
  }
  FLines = std::move(kept);
  return erased;
}

}  // namespace kelvo
