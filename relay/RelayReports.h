#pragma once
// The session report store: SessionReports.txt with one escaped 15-field line per report that a
// helper sent, and the last 5000 reports in memory.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/RelaySessions.h"

namespace kelvo {

struct TSessionReport {
  std::int64_t Received = 0, Started = 0, Ended = 0;  // Unix seconds, 0 = none
  std::int32_t Seconds = 0;
  std::int32_t BillMinutes = 0;
  bool Billable = false;
  std::string HelperID, HelperName, Customer, Contact, HelpedID, HelpedName, Description;
  std::string TimesFrom;  // "relay" or "client"
  std::string Ref;
};

// A text field of a report line: "\" -> "\\", TAB -> "\t", LF -> "\n", CR dropped.
std::string EscapeReportField(std::string_view AText);
// "\\" -> "\", "\n" -> CR LF, "\t" -> TAB; any other backslash stays as it stands.
std::string UnescapeReportField(std::string_view AText);
std::string SessionReportLine(const TSessionReport& AReport);  // without the line end
bool ParseSessionReportLine(std::string_view ALine, TSessionReport& AOut);

class TReportLog {
 public:
  static constexpr std::size_t KMaxEntries = 5000;
  static constexpr std::uint64_t KRollBytes = 10485760;

  explicit TReportLog(const std::string& ADataDir);

  // As TSupportLog: Add writes at once; AddLater + Flush keep the file order across threads.
  void Add(const TSessionReport& AReport);
  void AddLater(const TSessionReport& AReport);
  void Flush();

  std::string RecentText(std::size_t AMax) const;  // newest first, CR LF after each; 0 = all
  std::vector<TSessionReport> Between(std::int64_t AFrom, std::int64_t ATo) const;  // by Ended
  std::string FileName() const { return FLines.Path(); }

 private:
  mutable std::mutex FLock;
  TLineFile FLines;  // SessionReports.txt
  std::vector<TSessionReport> FRecent;  // oldest first
};

}  // namespace kelvo
