/*
 * Binds a TIniDocument to one file path. Each read parses the file afresh through Load. Each
 * change goes through Update, which reads the file, applies the change, rewrites the whole file
 * and writes only when the text differs. Invalid names for writes become EIniFile before anything
 * is read.
 */
#include "base/IniFile.h"

#include <sys/stat.h>

#include "base/AtomicFile.h"
#include "base/FileRead.h"

namespace kelvo {

TIniFile::TIniFile(std::filesystem::path APath, mode_t AMode) : FPath(std::move(APath)), FMode(AMode) {}

TIniDocument TIniFile::Load() const {
  std::string text;
  // A missing, unreadable or too large file gives an empty document, so every read returns its
  // default.
  if (!ReadFileText(FPath, text, KMaxBytes)) return {};
  return TIniDocument::Parse(text);
}

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey, std::string_view ADefault) const {
  return Load().ReadString(ASection, AKey, ADefault);
}
int TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const {
  return Load().ReadInteger(ASection, AKey, ADefault);
}
std::int64_t TIniFile::ReadInt64(std::string_view ASection, std::string_view AKey, std::int64_t ADefault) const {
  return Load().ReadInt64(ASection, AKey, ADefault);
}
bool TIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  return Load().ReadBool(ASection, AKey, ADefault);
}
bool TIniFile::SectionExists(std::string_view ASection) const { return Load().SectionExists(ASection); }
bool TIniFile::ValueExists(std::string_view ASection, std::string_view AKey) const {
  return Load().ValueExists(ASection, AKey);
}
std::vector<std::string> TIniFile::ReadSections() const { return Load().ReadSections(); }
std::vector<std::string> TIniFile::ReadSection(std::string_view ASection) const {
  return Load().ReadSection(ASection);
}
std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(std::string_view ASection) const {
  return Load().ReadSectionValues(ASection);
}

void TIniFile::Update(const std::function<bool(TIniDocument&)>& AChange) {
  // Opening the temporary file first takes the writers' lock, so the read, the change and the
  // rename happen as one step for every writer of this file, in this and other processes.
  struct stat st {};
  // An existing file keeps its permission bits, so 0600 stays 0600; FMode applies only when stat
  // fails, as for a file not yet there.
  const mode_t mode = ::stat(FPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : FMode;
  TAtomicFile out(FPath, mode);
  if (!out.IsOpen()) throw EIniFile(out.Error());
  std::string before;
  std::string error;
  // The read stays after the temporary file is opened, as the comment above requires. A missing
  // file reads as empty text; an existing file that fails, one over KMaxBytes for instance, throws
  // instead.
  if (!ReadFileText(FPath, before, KMaxBytes, &error) && std::filesystem::exists(FPath))
    throw EIniFile(error);  // never replace a file we could not read
  TIniDocument doc = TIniDocument::Parse(before);
  // Nothing is written when AChange returns false or the text is unchanged; a file without a final
  // line break or with mixed breaks still differs after Text and is rewritten.
  if (!AChange(doc)) return;
  const std::string after = doc.Text();
  if (after == before) return;
  if (!out.Write(after) || !out.Commit()) throw EIniFile(out.Error());
}

namespace {
void CheckNames(std::string_view ASection, std::string_view AKey) {
  if (!TIniDocument::ValidSectionName(ASection))
    throw EIniFile("Not a valid INI section name: " + std::string(ASection));
  if (!TIniDocument::ValidKeyName(AKey)) throw EIniFile("Not a valid INI key name: " + std::string(AKey));
}
}  // namespace

void TIniFile::WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue) {
  // Checked here so that a bad name throws; the document's WriteString would only return false,
  // and Update would then write nothing.
  CheckNames(ASection, AKey);
  Update([&](TIniDocument& doc) { return doc.WriteString(ASection, AKey, AValue); });
}
void TIniFile::WriteInteger(std::string_view ASection, std::string_view AKey, std::int64_t AValue) {
  WriteString(ASection, AKey, std::to_string(AValue));
}
void TIniFile::WriteBool(std::string_view ASection, std::string_view AKey, bool AValue) {
  WriteString(ASection, AKey, AValue ? "1" : "0");
}
void TIniFile::DeleteKey(std::string_view ASection, std::string_view AKey) {
  // No name check here: a name that matches nothing leaves the text as it was, so nothing is
  // written.
  Update([&](TIniDocument& doc) { return doc.DeleteKey(ASection, AKey); });
}
void TIniFile::EraseSection(std::string_view ASection) {
  Update([&](TIniDocument& doc) { return doc.EraseSection(ASection); });
}

}  // namespace kelvo
