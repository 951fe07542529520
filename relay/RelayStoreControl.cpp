/*
 * Answers the control requests that read or change the relay's stores. The first field picks a
 * branch that calls into TRelay, its report store or its session log. Each branch returns a
 * finished reply string. An unknown name gives nullopt so other handlers can try it. Any
 * std::exception thrown by a store becomes an "ERR" reply with its message.
 */
#include "relay/RelayStoreControl.h"

#include <filesystem>

#include "protocol/RelayCommands.h"
#include "relay/RelayCore.h"
#include "relay/RelayReport.h"

namespace kelvo {

namespace {

std::string Field(const std::vector<std::string>& AFields, std::size_t AIndex) {
  return AIndex < AFields.size() ? AFields[AIndex] : std::string();
}

// "maximum number of lines": a number word, 5000 when empty or not a number.
std::size_t MaxLines(const std::string& AText) {
  std::uint64_t Value = 0;
  // A parsed 0 is passed on; for the session log's RecentText, 0 means every line.
  if (!ParseNumberWord(AText, Value)) return 5000;
  return static_cast<std::size_t>(Value);
}

std::string Result(const std::string& AError) { return AError.empty() ? "OK" : "ERR\t" + AError; }

const char* const KNoStores = "ERR\tThis relay has no data folder";

}  // namespace

std::string FitReplyLines(std::string AText, std::size_t AMax) {
  if (AText.size() <= AMax) return AText;
  // The search starts at AMax - 2, so the kept text, with its final CR LF, fits in AMax bytes. For
  // example, with AMax 10, "abc\r\ndefgh\r\n" (12 bytes) keeps only "abc\r\n". A text with no CR
  // LF in range becomes empty.
  const auto End = AText.rfind("\r\n", AMax - 2);
  AText.resize(End == std::string::npos ? 0 : End + 2);
  return AText;
}

std::optional<std::string> HandleStoreControl(TRelay& ARelay, const std::vector<std::string>& AFields) {
  const std::string Name = Field(AFields, 0);
  const std::string Arg1 = Field(AFields, 1), Arg2 = Field(AFields, 2);
  try {
    if (Name == "BRANDGET") {
      const auto B = ARelay.BrandFields();
      return FitReplyLines(B[0] + "\t" + B[1] + "\t" + B[2]);
    }
    if (Name == "BRANDSET") return Result(ARelay.SetBrand(Arg1, Arg2));
    if (Name == "FEEDBACKGET") return ARelay.FeedbackTo();
    if (Name == "FEEDBACKSET") return Result(ARelay.SetFeedbackTo(Arg1));
    if (Name == "REPORTS" || Name == "REPORTSFILE") {
      if (!ARelay.Reports()) return KNoStores;
      if (Name == "REPORTSFILE") return ARelay.Reports()->FileName();
      return FitReplyLines(ARelay.Reports()->RecentText(MaxLines(Arg1)));
    }
    if (Name == "SESSIONS" || Name == "SESSIONSFILE" || Name == "SUPPORTARCHIVE") {
      if (!ARelay.Sessions()) return KNoStores;
      if (Name == "SESSIONSFILE") return ARelay.Sessions()->FileName();
      if (Name == "SESSIONS") return FitReplyLines(ARelay.Sessions()->RecentText(MaxLines(Arg1)));
      const std::string Path =
          ARelay.Sessions()->Archive((std::filesystem::path(ARelay.DataDir()) / "Archive").string() + "/");
      ARelay.Event("Support log archived to " + Path);
      return "OK\t" + Path;
    }
    if (Name == "REPORTGET" || Name == "REPORTSET" || Name == "REPORTSEND") {
      if (ARelay.DataDir().empty()) return KNoStores;
      TReportSettings S = LoadReportSettings(ARelay.DataDir());
      if (Name == "REPORTGET") {
        const bool Mail = ARelay.MailSetUp && ARelay.MailSetUp();
        // The last-sent field is the date part of the stamp, or empty if no report was ever sent.
        // The mail flag is 1 only when the callback is set and returns true.
        return S.SendTo + "\t" + std::to_string(S.Every) + "\t" +
               (S.LastSent == 0 ? std::string() : LocalStampText(S.LastSent).substr(0, 10)) + "\t" + (Mail ? "1" : "0");
      }
      if (Name == "REPORTSET") {
        std::uint64_t Every = 0;
        // An argument that doesn't parse leaves Every at 0. Larger values are capped at 3.
        ParseNumberWord(Arg2, Every);
        S.SendTo = Arg1;
        S.Every = static_cast<int>(std::min<std::uint64_t>(Every, 3));
        SaveReportSettings(ARelay.DataDir(), S);
        ARelay.Event("Usage report settings changed");
        return "OK";
      }
      const TReportPeriod P = ManualReportPeriod(S.Every, ARelay.WallClock());
      return Result(ARelay.SendUsageReport(S.SendTo, P.From, P.To));
    }
  } catch (const std::exception& E) {
    return "ERR\t" + std::string(E.what());
  }
  return std::nullopt;
}

}  // namespace kelvo
