/*
 * Keeps the Manager's in-memory copy of relay event lines and the number to put in the next EVENTS
 * request. TakeEvents and TakeStarted set that number back to 0 when the relay appears to have
 * started again, so the next request fetches the whole new run. Trim and SaveAndClear move old
 * lines into a per-day file and leave a note line in their place.
 */
#include "manager/ManagerLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kelvo {

TManagerLog::TManagerLog(std::string ALogsDir, std::function<std::time_t()> AClock)
    : FLogsDir(std::move(ALogsDir)), FClock(std::move(AClock)) {}

std::vector<std::string> TManagerLog::TakeEvents(std::string_view AReply) {
  std::vector<std::string> Added;
  // A reply must start with "NEXT\t<digits>"; any other reply changes nothing and adds no lines.
  if (AReply.substr(0, 5) != "NEXT\t") return Added;
  std::size_t End = AReply.find('\n');
  std::string First(AReply.substr(5, End == std::string_view::npos ? std::string_view::npos : End - 5));
  if (!First.empty() && First.back() == '\r') First.pop_back();
  if (First.empty() || First.find_first_not_of("0123456789") != std::string::npos) return Added;
  const std::uint64_t Next = std::stoull(First);
  // Example: FLastEvent is 120 and the reply says NEXT 5. FLastEvent becomes 0, this reply's lines
  // are dropped, and the next request is "EVENTS\t0".
  if (Next < FLastEvent) {
    FLastEvent = 0;  // a new run: the next refresh fetches everything
    return Added;
  }
  FLastEvent = Next;
  while (End != std::string_view::npos) {
    const std::size_t Start = End + 1;
    End = AReply.find('\n', Start);
    std::string Line(AReply.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // Only the empty piece after a final newline is skipped; empty lines in the middle are kept.
    if (Line.empty() && End == std::string_view::npos) break;
    Added.push_back(Line);
    FLines.push_back(std::move(Line));
  }
  return Added;
}

bool TManagerLog::TakeStarted(const std::string& AStarted) {
  // The first report only records the time, so a restart is reported only when an earlier start
  // time is known.
  const bool Changed = !FLastStarted.empty() && AStarted != FLastStarted;
  FLastStarted = AStarted;
  if (!Changed) return false;
  Add("----- the relay started again at " + AStarted + " -----");
  FLastEvent = 0;
  return true;
}

void TManagerLog::Add(std::string ALine) { FLines.push_back(std::move(ALine)); }

std::string TManagerLog::TodayFile() const {
  const std::time_t Now = FClock();
  std::tm Tm{};
  localtime_r(&Now, &Tm);
  char Name[32];
  std::strftime(Name, sizeof Name, "Manager-%Y%m%d.log", &Tm);
  return FLogsDir + "/" + Name;
}

// Appends the oldest ACount lines to today's file with CRLF endings. The lines leave memory
// whether or not the write worked, and the note returned says which happened.
std::string TManagerLog::MoveToFile(std::size_t ACount) {
  const std::string Path = TodayFile();
  std::error_code Ec;
  std::filesystem::create_directories(FLogsDir, Ec);
  std::string Error;
  {
    std::ofstream Out(Path, std::ios::app | std::ios::binary);
    if (!Out) {
      Error = std::strerror(errno);
    } else {
      for (std::size_t i = 0; i < ACount; ++i) Out << FLines[i] << "\r\n";
      Out.flush();
      if (!Out) Error = "the file could not be written";
    }
  }
  if (Error.empty()) {
    FLines.erase(FLines.begin(), FLines.begin() + static_cast<std::ptrdiff_t>(ACount));
    return "(" + std::to_string(ACount) + " older lines are in " + Path + ")";
  }
  FLines.erase(FLines.begin(), FLines.begin() + static_cast<std::ptrdiff_t>(ACount));
  return "(" + std::to_string(ACount) + " older lines could not be saved to " + Path + ": " + Error +
         ". The relay's own log file still has them.)";
}

bool TManagerLog::Trim() {
  if (FLines.size() <= KMaxLines) return false;
  // Example: with 5001 lines, the 1001 oldest go to the file and 4000 stay; with the note in front
  // there are 4001.
  FLines.push_front(MoveToFile(FLines.size() - KKeepLines));
  return true;
}

std::string TManagerLog::SaveAndClear() {
  std::string Note = MoveToFile(FLines.size());
  FLines.push_back(Note);
  return Note;
}

std::vector<std::string> TManagerLog::SavedFiles() const {
  std::vector<std::string> Files;
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(FLogsDir, Ec)) {
    const std::string Name = E.path().filename().string();
    if (Name.rfind("Manager-", 0) == 0 && Name.size() > 4 && Name.substr(Name.size() - 4) == ".log")
      Files.push_back(E.path().string());
  }
  // Names carry YYYYMMDD inside one folder, so reverse text order lists the newest file first.
  std::sort(Files.rbegin(), Files.rend());
  return Files;
}

}  // namespace kelvo
