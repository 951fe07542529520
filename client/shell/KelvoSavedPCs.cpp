/*
 * Keeps the recent-PC list in memory and mirrors it to the [Recent] section of the user's
 * settings. Load and Save both record the list's text form, so Save rewrites the section only when
 * Touch or SetName has changed what that text would be. After Load, only Touch adds entries, and
 * it trims the list back to KMaxEntries.
 */
#include "client/shell/KelvoSavedPCs.h"

#include <algorithm>

#include "base/SanitizeText.h"
#include "client/shell/KelvoConfig.h"

namespace kelvo {
namespace {

std::string DigitsOf(const std::string& AText) {
  std::string digits;
  for (char c : AText)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

}  // namespace

void TSavedPCs::Load(const TIniDocument& AUserIni) {
  FItems.clear();
  const int count = AUserIni.ReadInteger("Recent", "Count", 0);
  for (int i = 0; i < count && FItems.size() < KMaxEntries; ++i) {
    const std::string id = DigitsOf(AUserIni.ReadString("Recent", "Id" + std::to_string(i), ""));
    // NameOf finding the ID, even with an empty name, marks a duplicate: the first occurrence
    // wins.
    if (id.size() != 9 || NameOf(id)) continue;
    FItems.push_back({id, AUserIni.ReadString("Recent", "Name" + std::to_string(i), "")});
  }
  FSavedText = Text();
}

std::optional<std::string> TSavedPCs::NameOf(const std::string& AID) const {
  for (const auto& item : FItems)
    if (item.ID == AID) return item.Name;
  return std::nullopt;
}

void TSavedPCs::Touch(const std::string& AID) {
  if (AID.size() != 9) return;
  TSavedPC entry{AID, {}};
  const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const TSavedPC& P) { return P.ID == AID; });
  if (it != FItems.end()) {
    entry = *it;
    FItems.erase(it);
  }
  FItems.insert(FItems.begin(), entry);
  while (FItems.size() > KMaxEntries) {
    std::size_t victim = FItems.size() - 1;
    // The scan runs from the end down to index 1, so the entry just moved to the top is never
    // removed; with 201 entries all named, index 200 goes.
    for (std::size_t i = FItems.size() - 1; i >= 1; --i)
      if (FItems[i].Name.empty()) {
        victim = i;
        break;
      }
    FItems.erase(FItems.begin() + std::ptrdiff_t(victim));
  }
}

void TSavedPCs::SetName(const std::string& AID, const std::string& AName) {
  for (auto& item : FItems)
    if (item.ID == AID) item.Name = AName;
}

std::vector<std::string> TSavedPCs::Lines() const {
  std::vector<std::string> lines;
  for (const auto& item : FItems) lines.push_back(item.ID + "=" + item.Name);
  return lines;
}

std::string TSavedPCs::Text() const {
  std::string text;
  for (const auto& line : Lines()) text += line + "\n";
  return text;
}

bool TSavedPCs::Save(TKelvoConfig& AConfig, std::string& AError) {
  const std::string text = Text();
  // An unchanged list returns true without touching the file.
  if (text == FSavedText) return true;
  try {
    AConfig.Modify([&](TIniDocument& AIni) {
      AIni.EraseSection("Recent");
      AIni.WriteInteger("Recent", "Count", std::int64_t(FItems.size()));
      for (std::size_t i = 0; i < FItems.size(); ++i) {
        AIni.WriteString("Recent", "Id" + std::to_string(i), FItems[i].ID);
        AIni.WriteString("Recent", "Name" + std::to_string(i), SanitizeText(FItems[i].Name));
      }
    });
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
  // Recorded only after a successful write, so a failed Save is tried again on the next call.
  FSavedText = text;
  return true;
}

}  // namespace kelvo
