/*
 * Keeps INI text as a list of lines, each parsed once into a section header, a key line or another
 * line, with Raw preserved so Text writes the file back as loaded. Look-ups scan the lines in
 * order and treat repeated sections as one. Writes replace or insert whole lines and re-parse them
 * through ParseLine, so the flags always match Raw.
 */
#include "client/shell/KelvoIni.h"

#include <cstdlib>
#include <limits>

namespace kelvo {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Unquote(std::string AValue) {
  if (AValue.size() >= 2 && AValue.front() == '"' && AValue.back() == '"')
    return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

std::string OneLine(std::string_view AText) {
  std::string out(AText);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

std::string TrimText(std::string_view AText) {
  // Every byte up to space counts as white space, so tabs and control characters go, while UTF-8
  // bytes above 127 are kept.
  std::size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
  return std::string(AText.substr(b, e - b));
}

// Only A to Z fold; other bytes must match exactly.
bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (LowerAscii(A[i]) != LowerAscii(B[i])) return false;
  return true;
}

bool ParseIniInteger(std::string_view AText, int& AValue) {
  std::string t = TrimText(AText);
  std::size_t i = 0;
  bool negative = false;
  // The sign comes before the base prefix, so -$10 and -0x10 both give -16. A sign alone or a bare
  // prefix returns false below.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int base = 10;
  if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    char c = LowerAscii(t[i]);
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v * base + d;
    // The magnitude may reach INT_MAX + 1 and no more, so -2147483648 parses, while 2147483648
    // passes here and is rejected after the sign step. Larger values stop early, before long long
    // could overflow.
    if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  AValue = static_cast<int>(v);
  return true;
}

TIniText::TLine TIniText::ParseLine(std::string ALine) {
  TLine line;
  line.Raw = std::move(ALine);
  std::string t = TrimText(line.Raw);
  // Comments starting with ; or #, and blank lines, stay plain lines with only Raw set.
  if (t.empty() || t[0] == ';' || t[0] == '#') return line;
  if (t[0] == '[') {
    auto close = t.find(']');
    // A header without ] stays a plain line, and text after ] is ignored, so [net] old gives
    // section net.
    if (close != std::string::npos) {
      line.IsSection = true;
      line.Section = TrimText(std::string_view(t).substr(1, close - 1));
    }
    return line;
  }
  auto eq = t.find('=');
  // A key needs text before =, so a trimmed line starting with = is not a key.
  if (eq != std::string::npos && eq > 0) {
    line.IsKey = true;
    line.Key = TrimText(std::string_view(t).substr(0, eq));
  }
  return line;
}

void TIniText::Load(std::string_view AText) {
  FLines.clear();
  FLineEnd = "\n";
  if (AText.size() >= 3 && AText.substr(0, 3) == "\xEF\xBB\xBF") AText.remove_prefix(3);
  bool first = true;
  std::size_t pos = 0;
  while (pos < AText.size()) {
    std::size_t nl = AText.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? AText.size() : nl;
    std::size_t stop = end;
    if (stop > pos && AText[stop - 1] == '\r') --stop;
    // Only the first line decides the line end, and a one-line text without a newline keeps LF.
    if (first && nl != std::string_view::npos) FLineEnd = stop < end ? "\r\n" : "\n";
    first = false;
    FLines.push_back(ParseLine(std::string(AText.substr(pos, stop - pos))));
    // A final newline ends the loop without adding an empty line, so "a" plus a newline writes
    // back unchanged, while text lacking a final newline gains one in Text.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string TIniText::Text() const {
  std::string out;
  for (const auto& line : FLines) {
    out += line.Raw;
    out += FLineEnd;
  }
  return out;
}

long TIniText::SectionIndex(std::string_view ASection) const {
  for (std::size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i].IsSection && SameTextAscii(FLines[i].Section, ASection))
      return static_cast<long>(i);
  return -1;
}

std::size_t TIniText::SectionEnd(std::size_t AHeader) const {
  std::size_t i = AHeader + 1;
  while (i < FLines.size() && !FLines[i].IsSection) ++i;
  return i;
}

long TIniText::KeyIndex(std::string_view ASection, std::string_view AKey) const {
  // A section may appear more than once; its keys are looked up through all of them in order.
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    if (!FLines[i].IsSection || !SameTextAscii(FLines[i].Section, ASection)) continue;
    std::size_t end = SectionEnd(i);
    for (std::size_t k = i + 1; k < end; ++k)
      if (FLines[k].IsKey && SameTextAscii(FLines[k].Key, AKey)) return static_cast<long>(k);
    i = end - 1;
  }
  return -1;
}

std::optional<std::string> TIniText::Find(std::string_view ASection, std::string_view AKey) const {
  long k = KeyIndex(ASection, AKey);
  if (k < 0) return std::nullopt;
  const std::string& raw = FLines[static_cast<std::size_t>(k)].Raw;
  // A key line always holds =. The value after it is trimmed and then loses one pair of enclosing
  // quotes.
  return Unquote(TrimText(std::string_view(raw).substr(raw.find('=') + 1)));
}

bool TIniText::HasSection(std::string_view ASection) const { return SectionIndex(ASection) >= 0; }

std::string TIniText::ReadString(std::string_view ASection, std::string_view AKey,
                                 std::string_view ADefault) const {
  auto v = Find(ASection, AKey);
  return v ? *v : std::string(ADefault);
}

int TIniText::ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const {
  auto v = Find(ASection, AKey);
  int out = ADefault;
  if (!v || !ParseIniInteger(*v, out)) return ADefault;
  return out;
}

std::vector<std::string> TIniText::Keys(std::string_view ASection) const {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    if (!FLines[i].IsSection || !SameTextAscii(FLines[i].Section, ASection)) continue;
    std::size_t end = SectionEnd(i);
    for (std::size_t k = i + 1; k < end; ++k) {
      if (!FLines[k].IsKey) continue;
      bool seen = false;
      // Duplicates are compared without case, and the spelling seen first is kept.
      for (const auto& name : keys) seen = seen || SameTextAscii(name, FLines[k].Key);
      if (!seen) keys.push_back(FLines[k].Key);
    }
    i = end - 1;
  }
  return keys;
}

void TIniText::WriteString(std::string_view ASection, std::string_view AKey,
                           std::string_view AValue) {
  // Line breaks become spaces first. Then a value such as "a" is stored as ""a"", which reads back
  // as "a".
  std::string value = OneLine(AValue);
  // A value with its own enclosing quotes is quoted once more so that it reads back unchanged.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = '"' + value + '"';
  long k = KeyIndex(ASection, AKey);
  if (k >= 0) {
    TLine& line = FLines[static_cast<std::size_t>(k)];
    // The stored key spelling is kept, and the whole line is rebuilt as key=value.
    line = ParseLine(line.Key + "=" + value);
    return;
  }
  long s = SectionIndex(ASection);
  if (s < 0) {
    // A blank line separates a new section from the text before it, unless the text already ends
    // with one.
    if (!FLines.empty() && !TrimText(FLines.back().Raw).empty()) FLines.push_back(ParseLine(""));
    FLines.push_back(ParseLine("[" + OneLine(ASection) + "]"));
    FLines.push_back(ParseLine(std::string(OneLine(AKey)) + "=" + value));
    return;
  }
  // After the last key of the section, so blank lines that separate sections stay in place.
  std::size_t end = SectionEnd(static_cast<std::size_t>(s));
  // Example: with [s], a=1, a blank line and [t], SectionEnd is 3, at steps back to 2 and the new
  // key lands right after a=1. Only the first occurrence of the section receives new keys.
  std::size_t at = end;
  while (at > static_cast<std::size_t>(s) + 1 && TrimText(FLines[at - 1].Raw).empty()) --at;
  FLines.insert(FLines.begin() + static_cast<long>(at),
                ParseLine(std::string(OneLine(AKey)) + "=" + value));
}

void TIniText::WriteInteger(std::string_view ASection, std::string_view AKey, int AValue) {
  WriteString(ASection, AKey, std::to_string(AValue));
}

void TIniText::DeleteKey(std::string_view ASection, std::string_view AKey) {
  // Every occurrence is removed, also in repeated sections, so the key then reads as absent.
  long k;
  while ((k = KeyIndex(ASection, AKey)) >= 0) FLines.erase(FLines.begin() + k);
}

void TIniText::EraseSection(std::string_view ASection) {
  long s;
  while ((s = SectionIndex(ASection)) >= 0) {
    std::size_t end = SectionEnd(static_cast<std::size_t>(s));
    // The header and everything up to the next header go, including comments and blank lines
    // inside, and repeated sections are erased one after another.
    FLines.erase(FLines.begin() + s, FLines.begin() + static_cast<long>(end));
  }
}

}  // namespace kelvo
