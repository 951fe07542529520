#pragma once
// The usage report: its settings in Report.ini, the rule that says when it is due, the period
// text and the HTML built from the session log and the report store.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/RelayReports.h"
#include "relay/RelaySessions.h"

namespace kelvo {

// Ampersand, less-than, greater-than and double quote as character entities.
std::string HtmlEscape(std::string_view AText);

struct TReportSettings {
  std::string SendTo;       // recipients separated by ";"
  int Every = 0;            // 0 off, 1 daily, 2 weekly, 3 monthly
  std::int64_t LastSent = 0;  // local midnight of the last automatic report (Unix seconds), 0 = none
};

TReportSettings LoadReportSettings(const std::string& ADataDir);
// Throws EIniFile when the file cannot be written.
void SaveReportSettings(const std::string& ADataDir, const TReportSettings& ASettings);

struct TReportPeriod {
  bool Due = false;
  std::int64_t From = 0, To = 0;  // Unix seconds
};

// Whether the automatic report is due at ANow and for which period.
TReportPeriod ReportDue(const TReportSettings& ASettings, std::int64_t ANow);
// The period of a report sent by hand (ends now).
TReportPeriod ManualReportPeriod(int AEvery, std::int64_t ANow);
std::string ReportPeriodText(std::int64_t AFrom, std::int64_t ATo);

// Local midnight of the day of AUnix, and the same shifted by whole days or months.
std::int64_t LocalMidnight(std::int64_t AUnix);
std::int64_t AddLocalDays(std::int64_t AMidnight, int ADays);
std::int64_t AddLocalMonths(std::int64_t AUnix, int AMonths);

std::string UsageReportHtml(const std::vector<TSupportSession>& ASessions, const std::vector<TSessionReport>& AReports,
                            const std::string& AServerName, std::int64_t AFrom, std::int64_t ATo);

inline constexpr std::string_view KMailNotSetUp = "Set up e-mail first (Settings tab, E-mail)";
inline constexpr std::string_view KReportNoRecipients = "Fill in where the report goes";

}  // namespace kelvo
