#pragma once
// The saved PCs of the main window: at most 200 entries of a nine-digit ID and a name, no ID
// twice, the most recently used first; kept in the user's settings as [Recent] Count, Id<i>,
// Name<i>.
#include <optional>
#include <string>
#include <vector>

#include "base/IniDocument.h"

namespace kelvo {

class TKelvoConfig;

struct TSavedPC {
  std::string ID;
  std::string Name;
  bool operator==(const TSavedPC&) const = default;
};

class TSavedPCs {
 public:
  static constexpr std::size_t KMaxEntries = 200;

  // Reads [Recent]: the digits of each Id, entries with exactly nine digits not seen before.
  void Load(const TIniDocument& AUserIni);
  // Moves a nine-character ID to the top, keeping its name (a new one gets none). Over the
  // limit the lowest entry without a name goes (never the first), or the last one when all have
  // names.
  void Touch(const std::string& AID);
  void SetName(const std::string& AID, const std::string& AName);
  std::optional<std::string> NameOf(const std::string& AID) const;
  const std::vector<TSavedPC>& Items() const { return FItems; }
  // The list as "ID=Name" lines, most recent first.
  std::vector<std::string> Lines() const;

  // Writes [Recent] in one change of the user's file when the list differs from what was last
  // written; names are stored with control characters as spaces. Returns false with AError set
  // when the file could not be written (nothing else changes).
  bool Save(TKelvoConfig& AConfig, std::string& AError);

 private:
  std::vector<TSavedPC> FItems;
  std::string FSavedText;  // the list as last read or written
  std::string Text() const;
};

}  // namespace kelvo
