#pragma once
// The manager's copy of the relay's event lines: what EVENTS brought, the restart line, and
// the daily files in "Logs" that old lines move to.
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class TManagerLog {
 public:
  static constexpr std::size_t KMaxLines = 5000;
  static constexpr std::size_t KKeepLines = 4000;

  // ALogsDir: the folder of the daily files. AClock gives the time that names the file.
  explicit TManagerLog(std::string ALogsDir, std::function<std::time_t()> AClock = [] { return std::time(nullptr); });

  std::uint64_t LastEvent() const { return FLastEvent; }
  const std::deque<std::string>& Lines() const { return FLines; }

  // The EVENTS request for the next refresh.
  std::string EventsRequest() const { return "EVENTS\t" + std::to_string(FLastEvent); }
  // Takes an EVENTS reply; returns the lines added. A NEXT below the last one means the relay
  // started again: everything is asked for again next time.
  std::vector<std::string> TakeEvents(std::string_view AReply);
  // Takes the start time of a status report; when it changed, adds the restart line, asks for
  // every event of the new run and returns true.
  bool TakeStarted(const std::string& AStarted);
  void Add(std::string ALine);

  // Past KMaxLines, moves all but the newest KKeepLines to today's file and puts a note at the
  // top; returns true when it did.
  bool Trim();
  // "Save to file and clear": every line to today's file. Returns the note shown instead.
  std::string SaveAndClear();
  // The daily files, newest first.
  std::vector<std::string> SavedFiles() const;
  std::string TodayFile() const;

 private:
  std::string MoveToFile(std::size_t ACount);

  std::string FLogsDir;
  std::function<std::time_t()> FClock;
  std::uint64_t FLastEvent = 0;
  std::string FLastStarted;
  std::deque<std::string> FLines;
};

}  // namespace kelvo
