/*
 * Turns session reports into tab-separated text lines and back, and keeps the store that appends
 * them to SessionReports.txt while holding the newest reports in memory. Text fields pass through
 * EscapeReportField on the way out and UnescapeReportField on the way in, so tabs and line ends
 * inside a field never split a line. TReportLog loads both the rolled and the current file at
 * construction. After that, each new report goes to memory and to the line file's queue under one
 * lock, and queries read only the in-memory list.
 */
#include "relay/RelayReports.h"

#include <filesystem>

namespace kelvo {

std::string EscapeReportField(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size());
  for (char c : AText) {
    if (c == '\\')
      Out += "\\\\";
    else if (c == '\t')
      Out += "\\t";
    else if (c == '\n')
      Out += "\\n";
    else if (c != '\r')
      Out += c;
  }
  return Out;
}

std::string UnescapeReportField(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    // A backslash that is the last character has nothing to pair with and is copied as it stands.
    if (AText[i] != '\\' || i + 1 == AText.size()) {
      Out += AText[i];
      continue;
    }
    const char Next = AText[i + 1];
    if (Next == '\\')
      Out += '\\';
    else if (Next == 'n')
      Out += "\r\n";
    else if (Next == 't')
      Out += '\t';
    else {
      Out += '\\';
      Out += Next;
    }
    // Skips the character after the backslash, which the branch above already consumed.
    ++i;
  }
  return Out;
}

namespace {

std::int32_t ParseNumber32(std::string_view AText) {
  // A leading minus is split off, the rest is parsed by ParseSeconds32, and the result is negated.
  if (!AText.empty() && AText[0] == '-') return -ParseSeconds32(AText.substr(1));
  return ParseSeconds32(AText);
}

}  // namespace

std::string SessionReportLine(const TSessionReport& R) {
  std::string L;
  L += LocalStampText(R.Received, true) + "\t" + LocalStampText(R.Started, true) + "\t" +
       LocalStampText(R.Ended, true) + "\t";
  L += std::to_string(R.Seconds) + "\t" + std::to_string(R.BillMinutes) + "\t" + (R.Billable ? "1" : "0");
  for (const std::string* Field : {&R.HelperID, &R.HelperName, &R.Customer, &R.Contact, &R.HelpedID, &R.HelpedName,
                                   &R.Description, &R.TimesFrom, &R.Ref})
    L += "\t" + EscapeReportField(*Field);
  return L;
}

bool ParseSessionReportLine(std::string_view ALine, TSessionReport& AOut) {
  auto F = SplitTabs(ALine);
  // Six fixed fields plus nine text fields; fields past the fifteenth are ignored.
  if (F.size() < 15) return false;
  AOut.Received = ParseLocalStamp(F[0]);
  AOut.Started = ParseLocalStamp(F[1]);
  AOut.Ended = ParseLocalStamp(F[2]);
  AOut.Seconds = ParseNumber32(F[3]);
  AOut.BillMinutes = ParseNumber32(F[4]);
  AOut.Billable = F[5] == "1";
  std::string* Fields[] = {&AOut.HelperID, &AOut.HelperName, &AOut.Customer, &AOut.Contact, &AOut.HelpedID,
                           &AOut.HelpedName, &AOut.Description, &AOut.TimesFrom, &AOut.Ref};
  for (std::size_t i = 0; i < 9; ++i) *Fields[i] = UnescapeReportField(F[6 + i]);
  return true;
}

TReportLog::TReportLog(const std::string& ADataDir)
    : FLines((std::filesystem::path(ADataDir) / "SessionReports.txt").string(), KRollBytes) {
  // The rolled ".1" file is read before the current one so FRecent stays oldest first.
  for (const std::string& Path : {FLines.Path() + ".1", FLines.Path()})
    for (const std::string& Line : ReadLastLines(Path, KMaxEntries)) {
      TSessionReport R;
      if (ParseSessionReportLine(Line, R)) FRecent.push_back(std::move(R));
    }
  // Each file can give up to KMaxEntries lines, so the joined list is cut back to the newest
  // KMaxEntries.
  if (FRecent.size() > KMaxEntries)
    FRecent.erase(FRecent.begin(), FRecent.end() - static_cast<std::ptrdiff_t>(KMaxEntries));
}

void TReportLog::AddLater(const TSessionReport& AReport) {
  std::lock_guard<std::mutex> Guard(FLock);
  FRecent.push_back(AReport);
  // A push adds one entry, so dropping the oldest keeps the size at KMaxEntries.
  if (FRecent.size() > KMaxEntries) FRecent.erase(FRecent.begin());
  // Queued under the same lock as the push, so the file gets lines in the same order as FRecent.
  FLines.Queue(SessionReportLine(AReport) + "\r\n");
}

void TReportLog::Flush() { FLines.Flush(); }

void TReportLog::Add(const TSessionReport& AReport) {
  AddLater(AReport);
  Flush();
}

std::string TReportLog::RecentText(std::size_t AMax) const {
  std::lock_guard<std::mutex> Guard(FLock);
  std::string Out;
  std::size_t Count = 0;
  // Walks from the newest end; AMax 0 means no limit.
  for (auto It = FRecent.rbegin(); It != FRecent.rend() && (AMax == 0 || Count < AMax); ++It, ++Count)
    Out += SessionReportLine(*It) + "\r\n";
  return Out;
}

std::vector<TSessionReport> TReportLog::Between(std::int64_t AFrom, std::int64_t ATo) const {
  std::lock_guard<std::mutex> Guard(FLock);
  std::vector<TSessionReport> Out;
  for (const auto& R : FRecent)
    if (R.Ended >= AFrom && R.Ended < ATo) Out.push_back(R);
  return Out;
}

}  // namespace kelvo
