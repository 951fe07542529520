/*
 * Builds the relay's periodic usage report. It covers the settings kept in Report.ini in the data
 * folder, the rule for when a report is due and which local-time period it covers, and the HTML
 * body. Period boundaries are local midnights computed through localtime_r and mktime, so a day
 * across a daylight-saving change can last 23 or 25 hours. ReportDue gives the last full day, the
 * seven days up to today's midnight, or the previous calendar month, while ManualReportPeriod ends
 * at the current moment. UsageReportHtml sums the sessions, tallies them by helper, PC and day,
 * and appends the session-reports section.
 */
#include "relay/RelayReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "base/IniFile.h"
#include "base/SanitizeText.h"
#include "base/TimeText.h"

namespace kelvo {

// Escapes the four characters that matter in element text and in double-quoted attributes; single
// quotes pass through unchanged.
std::string HtmlEscape(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size());
  for (char c : AText) {
    switch (c) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out += c;
    }
  }
  return Out;
}

// ---------------------------------------------------------------- dates

namespace {

std::tm LocalTm(std::int64_t AUnix) {
  const std::time_t T = static_cast<std::time_t>(AUnix);
  std::tm Tm{};
  localtime_r(&T, &Tm);
  return Tm;
}

std::int64_t MakeLocal(std::tm ATm) {
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies at that local time, so
  // midnight stays midnight across a change.
  ATm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&ATm));
}

std::string DateText(std::int64_t AUnix) { return LocalStampText(AUnix).substr(0, 10); }
std::string MinuteText(std::int64_t AUnix) { return LocalStampText(AUnix).substr(0, 16); }

const char* const KIni = "Report.ini";

}  // namespace

std::int64_t LocalMidnight(std::int64_t AUnix) {
  std::tm Tm = LocalTm(AUnix);
  Tm.tm_hour = Tm.tm_min = Tm.tm_sec = 0;
  return MakeLocal(Tm);
}

std::int64_t AddLocalDays(std::int64_t AMidnight, int ADays) {
  std::tm Tm = LocalTm(AMidnight);
  // mktime normalizes an out-of-range day, so day 31 plus 1 rolls into the next month and negative
  // values roll into earlier months.
  Tm.tm_mday += ADays;
  return MakeLocal(Tm);
}

std::int64_t AddLocalMonths(std::int64_t AUnix, int AMonths) {
  std::tm Tm = LocalTm(AUnix);
  const int Day = Tm.tm_mday;
  // The day is set to 1 before the month moves, so the shift itself cannot spill into the month
  // after.
  Tm.tm_mday = 1;
  Tm.tm_mon += AMonths;
  // The same day of the other month, or its last day when it is shorter.
  std::tm Probe = Tm;
  Probe.tm_mon += 1;
  // Day 0 of the following month normalizes to the last day of the target month. For a non-leap
  // February that is 28, so the 31st of January plus one month becomes the 28th of February.
  Probe.tm_mday = 0;
  Probe.tm_isdst = -1;
  std::mktime(&Probe);
  Tm.tm_mday = std::min(Day, Probe.tm_mday);
  return MakeLocal(Tm);
}

// ---------------------------------------------------------------- settings

TReportSettings LoadReportSettings(const std::string& ADataDir) {
  TIniFile Ini(std::filesystem::path(ADataDir) / KIni);
  TIniDocument Doc = Ini.Load();
  TReportSettings S;
  S.SendTo = TrimSpaces(Doc.ReadString("Report", "To", ""));
  // Every is limited to 0..3, which ReportDue reads as off, daily, weekly and monthly.
  S.Every = std::clamp(Doc.ReadInteger("Report", "Every", 0), 0, 3);
  const std::string Last = Doc.ReadString("Report", "LastSent", "");
  // Only a value shaped like yyyy-mm-dd is accepted; anything else leaves LastSent unset.
  if (Last.size() == 10 && Last[4] == '-' && Last[7] == '-') S.LastSent = ParseLocalStamp(Last + " 00:00:00");
  return S;
}

void SaveReportSettings(const std::string& ADataDir, const TReportSettings& ASettings) {
  TIniFile Ini(std::filesystem::path(ADataDir) / KIni);
  Ini.Update([&](TIniDocument& ADoc) {
    ADoc.WriteString("Report", "To", TrimSpaces(ASettings.SendTo));
    ADoc.WriteInteger("Report", "Every", std::clamp(ASettings.Every, 0, 3));
    // Only the date is stored, so LastSent reads back as that day's midnight.
    ADoc.WriteString("Report", "LastSent", ASettings.LastSent == 0 ? "" : DateText(ASettings.LastSent));
    return true;
  });
}

// ---------------------------------------------------------------- due rule

TReportPeriod ReportDue(const TReportSettings& ASettings, std::int64_t ANow) {
  TReportPeriod P;
  // Nothing is due before 07:00 local time, while reports are off, or without a recipient; the
  // returned period then keeps its defaults.
  if (ASettings.Every == 0 || TrimSpaces(ASettings.SendTo).empty() || LocalTm(ANow).tm_hour < 7) return P;
  const std::int64_t Today = LocalMidnight(ANow);
  // Both sides are compared as local midnights, so one send marks the whole day, whatever hour it
  // happened.
  const std::int64_t Last = ASettings.LastSent == 0 ? 0 : LocalMidnight(ASettings.LastSent);
  switch (ASettings.Every) {
    case 1:
      P.From = AddLocalDays(Today, -1);
      P.To = Today;
      P.Due = Today > Last;
      break;
    case 2:
      P.From = AddLocalDays(Today, -7);
      P.To = Today;
      // Weekly reports go out only on Mondays (tm_wday 1) and cover the seven days before today's
      // midnight; a Monday missed entirely is not made up on Tuesday.
      P.Due = LocalTm(ANow).tm_wday == 1 && Today > Last;
      break;
    default: {
      std::tm Tm = LocalTm(Today);
      Tm.tm_mday = 1;
      // To is midnight on the 1st of this month and From is one month earlier, so a run on the
      // 15th covers the whole previous month. It stays due on every later day until a send at or
      // after To is recorded.
      P.To = MakeLocal(Tm);
      P.From = AddLocalMonths(P.To, -1);
      P.Due = P.To > Last;
    }
  }
  return P;
}

TReportPeriod ManualReportPeriod(int AEvery, std::int64_t ANow) {
  TReportPeriod P;
  P.Due = true;
  P.To = ANow;
  switch (AEvery) {
    // Manual periods end now and count back a fixed number of seconds, except the month, which
    // uses calendar months; any other AEvery gives 30 days.
    case 1: P.From = ANow - 86400; break;
    case 2: P.From = ANow - 7 * 86400; break;
    case 3: P.From = AddLocalMonths(ANow, -1); break;
    default: P.From = ANow - 30 * 86400;
  }
  return P;
}

std::string ReportPeriodText(std::int64_t AFrom, std::int64_t ATo) {
  // Periods on day boundaries print as dates, with the end day inclusive: midnight on the 3rd to
  // midnight on the 4th gives just the 3rd. Anything else prints start and end to the minute.
  if (LocalMidnight(ATo) == ATo && ATo > AFrom) {
    if (AFrom == AddLocalDays(ATo, -1)) return DateText(AFrom);
    return DateText(AFrom) + " to " + DateText(AddLocalDays(ATo, -1));
  }
  return MinuteText(AFrom) + " to " + MinuteText(ATo);
}

// ---------------------------------------------------------------- HTML

namespace {

struct TTally {
  std::string Name;
  std::int32_t Count = 0;
  std::int64_t Seconds = 0;
};

std::string Hms(std::int64_t ASeconds) {
  char Buf[48];
  // Hours do not wrap at 24, so 90061 seconds give "25:01:01".
  std::snprintf(Buf, sizeof Buf, "%lld:%.2d:%.2d", static_cast<long long>(ASeconds / 3600),
                static_cast<int>(ASeconds / 60 % 60), static_cast<int>(ASeconds % 60));
  return Buf;
}

std::string Hm(std::int64_t AMinutes) {
  char Buf[48];
  std::snprintf(Buf, sizeof Buf, "%lld:%.2d", static_cast<long long>(AMinutes / 60), static_cast<int>(AMinutes % 60));
  return Buf;
}

const char* const KTable = "<table cellpadding=\"4\" cellspacing=\"0\" border=\"1\" style=\"border-collapse:collapse\">";
const char* const KGrey = "color:#777777";

std::string Cell(const std::string& AHtml, bool AHead = false) {
  return AHead ? "<th align=\"left\">" + AHtml + "</th>" : "<td>" + AHtml + "</td>";
}

std::string Row(std::initializer_list<std::string> ACells, bool AHead = false) {
  std::string Out = "<tr>";
  for (const auto& C : ACells) Out += Cell(C, AHead);
  return Out + "</tr>\n";
}

// One usage table; the rows come in their final order. AMax 0 shows them all.
std::string TallyTable(const std::string& AHeading, const std::string& AFirstColumn, const std::vector<TTally>& ARows,
                       std::size_t AMax) {
  if (ARows.empty()) return "";
  std::string Out = "<h3>" + HtmlEscape(AHeading) + "</h3>\n" + KTable + "\n";
  Out += Row({HtmlEscape(AFirstColumn), "Sessions", "Time"}, true);
  const std::size_t Shown = AMax == 0 ? ARows.size() : std::min(ARows.size(), AMax);
  for (std::size_t i = 0; i < Shown; ++i)
    Out += Row({HtmlEscape(ARows[i].Name), std::to_string(ARows[i].Count), Hms(ARows[i].Seconds)});
  if (Shown < ARows.size())
    Out += "<tr><td colspan=\"3\">... and " + std::to_string(ARows.size() - Shown) + " more</td></tr>\n";
  return Out + "</table>\n";
}

std::vector<TTally> TallyBy(const std::vector<TSupportSession>& ASessions,
                            std::string (*AKey)(const TSupportSession&)) {
  std::map<std::string, TTally> ByKey;
  for (const auto& S : ASessions) {
    // The map keeps one tally per key, in key order, until the sort below.
    TTally& T = ByKey[AKey(S)];
    T.Name = AKey(S);
    ++T.Count;
    T.Seconds += S.Seconds;
  }
  std::vector<TTally> Rows;
  for (auto& [Key, T] : ByKey) Rows.push_back(std::move(T));
  // Most time first, then most sessions; stable_sort keeps rows that tie on both in key order.
  std::stable_sort(Rows.begin(), Rows.end(), [](const TTally& A, const TTally& B) {
    return A.Seconds != B.Seconds ? A.Seconds > B.Seconds : A.Count > B.Count;
  });
  return Rows;
}

std::string HelperKey(const TSupportSession& S) { return S.HelperID; }
std::string HelpedKey(const TSupportSession& S) { return S.HelpedID; }

std::string WithBreaks(std::string_view AText) {
  std::string Out;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\r') {
      Out += "<br>";
      // CRLF, a lone CR and a lone LF each become exactly one <br>.
      if (i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
    } else if (AText[i] == '\n') {
      Out += "<br>";
    } else {
      Out += AText[i];
    }
  }
  return Out;
}

std::string ReportsSection(const std::vector<TSessionReport>& AReports) {
  std::int64_t Billed = 0;
  struct TCustomer {
    std::string Name;
    int Reports = 0;
    std::int64_t Minutes = 0;
  };
  std::map<std::string, TCustomer> Customers;  // by lower-case name: sorted without regard to case
  for (const auto& R : AReports) {
    const std::string Name = R.Customer.empty() ? "(no customer filled in)" : R.Customer;
    // Names that differ only in case share a row, shown with the spelling met first.
    TCustomer& C = Customers[AsciiLower(Name)];
    if (C.Name.empty()) C.Name = Name;
    ++C.Reports;
    if (R.Billable) {
      C.Minutes += R.BillMinutes;
      Billed += R.BillMinutes;
    }
  }
  std::string Out = "<h3>Session reports</h3>\n<p>" + std::to_string(AReports.size()) + " report(s), " + Hm(Billed) +
                    " billable (hours:minutes).</p>\n";
  Out += std::string(KTable) + "\n" + Row({"Customer", "Reports", "Billable"}, true);
  for (const auto& [Key, C] : Customers)
    Out += Row({HtmlEscape(C.Name), std::to_string(C.Reports), Hm(C.Minutes)});
  Out += "</table>\n<br>\n" + std::string(KTable) + "\n";
  Out += Row({"When", "Customer", "Helper", "PC", "Billed", "What was done"}, true);
  // At most 200 reports are listed one by one; the customer table above still counts all of them.
  const std::size_t Shown = std::min<std::size_t>(AReports.size(), 200);
  for (std::size_t i = 0; i < Shown; ++i) {
    const TSessionReport& R = AReports[i];
    std::string Customer = HtmlEscape(R.Customer);
    if (!R.Contact.empty())
      Customer += "<br><span style=\"" + std::string(KGrey) + "\">" + HtmlEscape(R.Contact) + "</span>";
    const std::string Helper = R.HelperName.empty() ? R.HelperID : R.HelperName;
    const std::string Pc = R.HelpedName.empty() ? R.HelpedID : R.HelpedName + " (" + R.HelpedID + ")";
    // Descriptions are cut at 300 by CutUtf8 and get "..." when shortened; escaping happens after
    // the cut, so no entity is split.
    std::string What = CutUtf8(R.Description, 300);
    if (What.size() < R.Description.size()) What += "...";
    Out += Row({MinuteText(R.Started), Customer, HtmlEscape(Helper), HtmlEscape(Pc),
                R.Billable ? Hm(R.BillMinutes) : std::string("not billed"), WithBreaks(HtmlEscape(What))});
  }
  if (Shown < AReports.size())
    Out += "<tr><td colspan=\"6\">... and " + std::to_string(AReports.size() - Shown) +
           " more (Manager: Session reports, Export)</td></tr>\n";
  return Out + "</table>\n";
}

}  // namespace

std::string UsageReportHtml(const std::vector<TSupportSession>& ASessions, const std::vector<TSessionReport>& AReports,
                            const std::string& AServerName, std::int64_t AFrom, std::int64_t ATo) {
  std::string Out = "<p style=\"" + std::string(KGrey) + "\">" + HtmlEscape(AServerName) + " &middot; " +
                    HtmlEscape(ReportPeriodText(AFrom, ATo)) + "</p>\n";
  std::int64_t Total = 0, Longest = 0;
  std::set<std::string> Helpers, Helped, Days;
  for (const auto& S : ASessions) {
    Total += S.Seconds;
    Longest = std::max<std::int64_t>(Longest, S.Seconds);
    Helpers.insert(S.HelperID);
    Helped.insert(S.HelpedID);
    Days.insert(DateText(S.Started));
  }
  Out += std::string(KTable) + "\n";
  Out += Row({"Help sessions", std::to_string(ASessions.size())});
  Out += Row({"Total time", Hms(Total)});
  if (!ASessions.empty()) {
    // An integer average in whole seconds, skipped when there are no sessions, which would divide
    // by zero.
    Out += Row({"Average session", Hms(Total / static_cast<std::int64_t>(ASessions.size()))});
    Out += Row({"Longest session", Hms(Longest)});
  }
  Out += Row({"Helpers", std::to_string(Helpers.size())});
  Out += Row({"PCs helped", std::to_string(Helped.size())});
  Out += "</table>\n";
  if (ASessions.empty()) Out += "<p>There were no help sessions in this period.</p>\n";
  Out += TallyTable("By helper", "Helper", TallyBy(ASessions, HelperKey), 25);
  Out += TallyTable("By PC helped", "PC (ID)", TallyBy(ASessions, HelpedKey), 25);
  // The day table appears only when the sessions fall on more than one local date.
  if (Days.size() > 1) {
    // Rows in date order; each is labelled with the short day name and the date.
    std::map<std::string, TTally> ByDay;
    for (const auto& S : ASessions) {
      const std::string Key = DateText(S.Started);
      TTally& T = ByDay[Key];
      if (T.Name.empty()) {
        char Day[8];
        const std::tm Tm = LocalTm(S.Started);
        // %a gives the locale's short weekday name, and Day holds up to 7 bytes plus the
        // terminator.
        std::strftime(Day, sizeof Day, "%a", &Tm);
        T.Name = std::string(Day) + " " + Key;
      }
      ++T.Count;
      T.Seconds += S.Seconds;
    }
    std::vector<TTally> Rows;
    for (auto& [Key, T] : ByDay) Rows.push_back(std::move(T));
    Out += TallyTable("By day", "Day", Rows, 0);
  }
  if (!AReports.empty()) Out += ReportsSection(AReports);
  Out +=
      "<p style=\"" + std::string(KGrey) +
      "\">Sent by your Kelvo Out Relay server. Change the addresses or how often this comes, or stop it, in Kelvo Out "
      "Relay server Manager: Settings tab, Usage report. Times are hours:minutes:seconds; screen contents are never "
      "seen or stored by the server.</p>\n";
  return Out;
}

}  // namespace kelvo
