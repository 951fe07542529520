// Feedback and session report uploads, report requests, the session log entry of a finished
// session, the feedback address and the usage report's sending.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/Hex.h"
#include "base/IniFile.h"
#include "base/SanitizeText.h"
#include "protocol/RelayCommands.h"
#include "relay/RelayCore.h"
#include "relay/RelayReport.h"
#include "relay/RelayText.h"

namespace kelvo {

namespace {

constexpr unsigned KIntakePartsMax = 8;
constexpr std::size_t KIntakePartMax = 800;
constexpr std::uint64_t KHourMs = 3600000;
constexpr int KFeedbackPerIp = 5;
constexpr int KFeedbackPerHour = 60;
constexpr std::size_t KFeedbackUploadsMax = 100;
constexpr std::uint64_t KMailCheckMs = 30000;
constexpr std::size_t KFeedbackMessageMax = 4000;
constexpr int KReportsPerIp = 60;
constexpr std::size_t KReportUploadsMax = 200;
constexpr std::size_t KPendingReportsMax = 5000;
constexpr std::uint64_t KReportMinSeconds = 30;
// 2678400 seconds is 31 days, the cap for a report's session length.
constexpr std::int64_t KReportSecondsMax = 2678400;
constexpr std::int64_t KBillMinutesMax = 100000;

// Always returns at least one line. For example, "a\nb" gives {"a","b"} and "a\n" gives {"a",""},
// so a trailing newline adds an empty last line.
std::vector<std::string> SplitLines(std::string_view AText) {
  std::vector<std::string> Out;
  std::size_t Start = 0;
  for (;;) {
    const auto End = AText.find('\n', Start);
    Out.emplace_back(AText.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) return Out;
    Start = End + 1;
  }
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which counts code points in
// valid UTF-8. Example: "é" is two bytes and counts as 1.
std::size_t Utf8Length(std::string_view AText) {
  std::size_t N = 0;
  for (char c : AText)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++N;
  return N;
}

bool ParseInt64(std::string_view AText, std::int64_t& AValue) {
  if (AText.empty()) return false;
  // std::from_chars accepts a leading '-' but not '+' or spaces. The whole text must be used, so
  // "12x" is refused.
  auto [Ptr, Ec] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return Ec == std::errc() && Ptr == AText.data() + AText.size();
}

// One part of a chunked upload, checked.
struct TChunk {
  std::string_view Ref, Part;
  unsigned Index = 0, Count = 0;
};

// The error word for a malformed part, or empty.
std::string_view CheckChunk(const std::vector<std::string_view>& AWords, std::string_view ASizeError, TChunk& AOut) {
  std::uint64_t Index = 0, Count = 0;
  // A part has five words: the command, an 8-hex reference, an index and a count of at most two
  // digits each, and a non-empty base64 part.
  if (AWords.size() != 5 || !IsHexWord(AWords[1], 8) || AWords[2].size() > 2 || AWords[3].size() > 2 ||
      !ParseNumberWord(AWords[2], Index) || !ParseNumberWord(AWords[3], Count) || AWords[4].empty() ||
      !IsBase64Word(AWords[4]))
    return KErrBadRequest;
  // Size problems get the caller's own error word. Example: a count of 9 gives the size error,
  // while a count of 0, or an index of 3 with a count of 3, gives a bad-request error.
  if (Count > KIntakePartsMax || AWords[4].size() > KIntakePartMax) return ASizeError;
  if (Count == 0 || Index >= Count) return KErrBadRequest;
  AOut.Ref = AWords[1];
  AOut.Part = AWords[4];
  AOut.Index = static_cast<unsigned>(Index);
  AOut.Count = static_cast<unsigned>(Count);
  return {};
}

// Collects a part. AStart is asked before a new upload begins (an error word refuses it);
// AFinish gets the decoded UTF-8 text of a complete upload and gives the reply. Returns the
// reply to send, or empty while parts are missing.
template <class TStart, class TFinish>
std::string CollectPart(std::map<std::string, TFeedbackUpload>& AUploads, const std::string& AKey, const TChunk& AChunk,
                        std::uint64_t ANow, TStart AStart, TFinish AFinish) {
  auto It = AUploads.find(AKey);
  // A repeat with a different count starts over, unless the upload has already finished with an
  // answer, which is then replayed below.
  if (It != AUploads.end() && It->second.Total != AChunk.Count && It->second.Answer.empty()) {
    AUploads.erase(It);
    It = AUploads.end();
  }
  if (It == AUploads.end()) {
    // AStart runs only when a new upload begins, so rate limits are charged once per upload, not
    // once per part.
    const std::string Error = AStart();
    if (!Error.empty()) return BuildErr(Error);
    TFeedbackUpload U;
    U.Total = AChunk.Count;
    U.Parts.resize(AChunk.Count);
    U.Started = ANow;
    It = AUploads.emplace(AKey, std::move(U)).first;
  }
  TFeedbackUpload& U = It->second;
  if (!U.Answer.empty()) return U.Answer;
  if (U.Parts[AChunk.Index].empty()) {
    U.Parts[AChunk.Index] = std::string(AChunk.Part);
    ++U.Received;
  }
  if (U.Received < U.Total) return "";
  std::string Joined;
  for (const auto& P : U.Parts) Joined += P;
  TBytes Raw;
  std::string Answer;
  // The joined parts are decoded as one base64 text, so part boundaries need not fall on
  // 4-character groups.
  if (!Base64Decode(Joined, Raw) || !IsValidUtf8(BytesToString(Raw)))
    Answer = BuildErr(KErrBadRequest);
  else
    Answer = AFinish(BytesToString(Raw));
  // An upload that ends in an error word is removed, so the client can send it again under the
  // same reference. A successful answer is kept and replayed for repeated parts until the sweep
  // drops it.
  if (Answer.rfind("ERR", 0) == 0) {
    AUploads.erase(It);
  } else {
    U.Answer = Answer;
    U.Parts.clear();
    U.Started = ANow;
  }
  return Answer;
}

// Counts one upload in a sender's hour; false when the limit is reached.
bool CountInHour(TFeedbackRate& ARate, std::uint64_t ANow, int ALimit, bool ACount) {
  // The window starts at the first counted upload, or once an hour has passed since it began. With
  // ACount false the call only checks the limit, and the caller adds the count later.
  if (ARate.Count == 0 || ANow - ARate.WindowStart > KHourMs) {
    ARate.WindowStart = ANow;
    ARate.Count = 0;
  }
  if (ARate.Count >= ALimit) return false;
  if (ACount) ++ARate.Count;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- texts

bool IsMailAddress(std::string_view AText) {
  const std::string T = TrimSpaces(AText);
  // The length is counted in code points, and 120 at most is accepted.
  if (Utf8Length(T) > 120) return false;
  // No white space or other control characters at all: the text goes into settings and mail
  // headers.
  for (char c : T)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  const auto At = T.rfind('@');
  if (At == std::string::npos || At < 1) return false;
  const std::string Domain = AsciiLower(TrimSpaces(std::string_view(T).substr(At + 1)));
  const auto Dot = Domain.find('.');
  return Dot != std::string::npos && Dot != 0 && Domain.back() != '.';
}

std::string ParseFeedbackText(std::string_view AUtf8, TFeedbackText& AOut) {
  std::string Text;
  for (std::size_t i = 0; i < AUtf8.size(); ++i) {
    // CR LF and a lone CR both become one LF before the text is split.
    if (AUtf8[i] == '\r') {
      Text += '\n';
      if (i + 1 < AUtf8.size() && AUtf8[i + 1] == '\n') ++i;
    } else {
      Text += AUtf8[i];
    }
  }
  const auto Lines = SplitLines(Text);
  // Needs a kind, a reply address, a build and at least one message line. Unknown kinds are kept
  // as "other" instead of being refused.
  if (Lines.size() < 4) return std::string(KErrBadRequest);
  const std::string Kind = AsciiLower(TrimSpaces(Lines[0]));
  AOut.Kind = Kind == "idea" || Kind == "problem" || Kind == "praise" ? Kind : "other";
  AOut.ReplyTo = TrimSpaces(CutUtf8(TrimSpaces(Lines[1]), 254));
  AOut.Build = TrimSpaces(CutUtf8(TrimSpaces(Lines[2]), 40));
  if (AOut.Build.empty()) AOut.Build = "unknown";
  std::string Message;
  for (std::size_t i = 3; i < Lines.size(); ++i) Message += (i > 3 ? "\n" : "") + Lines[i];
  AOut.Message = TrimSpaces(Message);
  if (AOut.Message.empty()) return std::string(KErrBadRequest);
  // The message limit is counted in code points, after the blank space around it is trimmed.
  if (Utf8Length(AOut.Message) > KFeedbackMessageMax) return std::string(KErrFeedbackSize);
  return "";
}

std::string FeedbackMailHtml(const TFeedbackText& AFeedback, std::int64_t AReceivedUnix) {
  std::string Reply;
  if (AFeedback.ReplyTo.empty())
    Reply = "anonymous (no reply address given)";
  else if (IsMailAddress(AFeedback.ReplyTo))
    Reply = "<a href=\"mailto:" + HtmlEscape(AFeedback.ReplyTo) + "\">" + HtmlEscape(AFeedback.ReplyTo) + "</a>";
  else
    Reply = HtmlEscape(AFeedback.ReplyTo) + " (this does not look like an e-mail address)";
  auto Row = [](const char* ALabel, const std::string& AHtml) {
    return std::string("<tr><td><b>") + ALabel + "</b></td><td>" + AHtml + "</td></tr>\n";
  };
  std::string Out = "<table cellpadding=\"4\" cellspacing=\"0\" border=\"1\" style=\"border-collapse:collapse\">\n";
  Out += Row("Kind", HtmlEscape(AFeedback.Kind));
  Out += Row("Reply to", Reply);
  Out += Row("Kelvo Out build", HtmlEscape(AFeedback.Build));
  Out += Row("Received", HtmlEscape(LocalStampText(AReceivedUnix).substr(0, 16)));
  Out += "</table>\n";
  // Paragraphs at blank lines, single line breaks kept.
  std::string Para;
  auto Close = [&] {
    if (!Para.empty()) Out += "<p>" + Para + "</p>\n";
    Para.clear();
  };
  // Blank lines close a paragraph, and other line breaks become <br>. Example: "a\nb\n\nc" gives
  // <p>a<br>b</p> and <p>c</p>.
  for (const std::string& Line : SplitLines(AFeedback.Message)) {
    if (TrimSpaces(Line).empty()) {
      Close();
      continue;
    }
    Para += (Para.empty() ? "" : "<br>") + HtmlEscape(Line);
  }
  Close();
  Out +=
      "<p style=\"color:#777777\">This feedback was sent from the Help menu of Kelvo Out. The relay does not pass on "
      "who sent it (no Kelvo Out ID and no IP address).</p>\n";
  return Out;
}

// ---------------------------------------------------------------- feedback

std::string TRelay::FeedbackTo() const {
  if (FOptions.DataDir.empty()) return "";
  // Reads Mail.ini on every call, so changes made to the file show up at the next check.
  return TrimSpaces(TIniFile(std::filesystem::path(FOptions.DataDir) / "Mail.ini").ReadString("Mail", "FeedbackTo", ""));
}

std::string TRelay::SetFeedbackTo(std::string_view AList) {
  if (FOptions.DataDir.empty()) return "This relay has no data folder";
  std::string Item;
  // Each item is checked after trimming, and empty items between separators are allowed. The error
  // text shows the bad item passed through SanitizeText.
  auto Check = [&]() -> std::string {
    const std::string T = TrimSpaces(Item);
    Item.clear();
    if (!T.empty() && !IsMailAddress(T)) return SanitizeText(T, 120) + " is not a valid e-mail address";
    return "";
  };
  for (char c : AList) {
    if (c == ';' || c == ',') {
      if (auto E = Check(); !E.empty()) return E;
    } else {
      Item += c;
    }
  }
  if (auto E = Check(); !E.empty()) return E;
  try {
    // The whole list is saved trimmed, with its separators kept as given.
    TIniFile(std::filesystem::path(FOptions.DataDir) / "Mail.ini").WriteString("Mail", "FeedbackTo", TrimSpaces(AList));
  } catch (const std::exception& E) {
    return E.what();
  }
  {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    // Clearing the flag makes the next FeedbackMailReady call test the mail setup again instead of
    // using the cached result.
    FFeedbackMailKnown = false;
  }
  Event("Feedback address changed");
  return "";
}

bool TRelay::FeedbackMailReady() {
  // The result is cached for 30 s. Both mail callbacks must be set, mail must be set up, and a
  // feedback address must exist.
  if (!FFeedbackMailKnown || FNow - FFeedbackMailChecked > KMailCheckMs) {
    FFeedbackMailOk = MailSetUp && MailAsync && MailSetUp() && !FeedbackTo().empty();
    FFeedbackMailKnown = true;
    FFeedbackMailChecked = FNow;
  }
  return FFeedbackMailOk;
}

void TRelay::HandleFeedback(TClientRec& ARec, const TWords& AWords) {
  TChunk Chunk;
  if (auto Error = CheckChunk(AWords, KErrFeedbackSize, Chunk); !Error.empty()) {
    SendText(ARec, BuildErr(Error));
    return;
  }
  auto Start = [&]() -> std::string {
    // Relay-wide hourly count, separate from the per-IP rate. Together they cap feedback at 5 per
    // IP and 60 in total per hour.
    if (FFeedbackHourCount == 0 || FNow - FFeedbackHourStart > KHourMs) {
      FFeedbackHourStart = FNow;
      FFeedbackHourCount = 0;
    }
    TFeedbackRate& Rate = FFeedbackRates[ARec.PublicIP];
    // The per-IP rate is only checked here and counted further down. An upload refused because
    // mail is not ready therefore does not use up the sender's quota.
    if (!CountInHour(Rate, FNow, KFeedbackPerIp, false) || FFeedbackHourCount >= KFeedbackPerHour ||
        FFeedback.size() >= KFeedbackUploadsMax) {
      ++FStats.RateLimited;
      return std::string(KErrFeedbackRate);
    }
    if (!FeedbackMailReady()) return std::string(KErrFeedbackMail);
    ++Rate.Count;
    ++FFeedbackHourCount;
    return "";
  };
  const std::string Reply =
      CollectPart(FFeedback, ARec.PublicIP + " " + AsciiUpper(Chunk.Ref), Chunk, FNow, Start,
                  [&](const std::string& AText) { return FinishFeedback(AText, Chunk.Ref); });
  if (!Reply.empty()) SendText(ARec, Reply);
}

std::string TRelay::FinishFeedback(const std::string& AText, std::string_view ARef) {
  TFeedbackText Feedback;
  if (auto Error = ParseFeedbackText(AText, Feedback); !Error.empty()) return BuildErr(Error);
  // Mail readiness is checked again because the setup can change while the parts arrive.
  if (!FeedbackMailReady()) return BuildErr(KErrFeedbackMail);
  const std::string Html = FeedbackMailHtml(Feedback, WallClock());
  const std::string To = FeedbackTo(), Subject = "Kelvo Out feedback: " + Feedback.Kind;
  // The mail callback is copied while FLock is held, and the send runs later outside the lock.
  auto Mail = MailAsync;
  Defer([Mail, To, Subject, Html] { Mail(To, Subject, Html, "Feedback: "); });
  Event("Feedback received (" + Feedback.Kind + "), e-mailed to the feedback address");
  return BuildFeedbackOk(ARef);
}

// ---------------------------------------------------------------- session reports

void TRelay::HandleReport(TClientRec& ARec, const TWords& AWords) {
  TChunk Chunk;
  if (auto Error = CheckChunk(AWords, KErrReportSize, Chunk); !Error.empty()) {
    SendText(ARec, BuildErr(Error));
    return;
  }
  // A report needs a client that has an ID, because the helper ID is taken from the sending
  // record.
  if (ARec.ID.empty()) {
    SendText(ARec, BuildErr(KErrReportNotReady));
    return;
  }
  auto Start = [&]() -> std::string {
    // Unlike feedback, the per-IP report count is raised as soon as an upload is accepted.
    if (!CountInHour(FReportRates[ARec.PublicIP], FNow, KReportsPerIp, true) ||
        FReportUploads.size() >= KReportUploadsMax) {
      ++FStats.RateLimited;
      return std::string(KErrReportRate);
    }
    return "";
  };
  const std::string Reply =
      CollectPart(FReportUploads, ARec.PublicIP + " " + AsciiUpper(Chunk.Ref), Chunk, FNow, Start,
                  [&](const std::string& AText) { return FinishReport(ARec, AText, Chunk.Ref); });
  if (!Reply.empty()) SendText(ARec, Reply);
}

std::string TRelay::FinishReport(TClientRec& ARec, const std::string& AText, std::string_view ARef) {
  const std::string Bad = BuildErr(KErrBadRequest);
  std::string Text;
  for (char c : AText)
    if (c != '\r') Text += c;
  const auto Lines = SplitLines(Text);
  // Needs the marker "R1" and at least 13 lines (0..12), so every fixed field below exists.
  if (Lines.size() <= 12 || Lines[0] != "R1") return Bad;
  const std::int64_t Now = WallClock();
  TSessionReport R;
  R.Received = Now;
  const std::string Ref = AsciiUpper(TrimSpaces(Lines[1]));
  auto Pending = FPendingReports.find(Ref);
  // A reference handed out by AskReport is honoured only for the same helper, matched by IP or by
  // ID. Its relay-side times replace the client's, and it is used up.
  if (Pending != FPendingReports.end() &&
      (Pending->second.HelperIP == ARec.PublicIP || Pending->second.HelperID == ARec.ID)) {
    R.Started = Pending->second.Started;
    R.Ended = Pending->second.Ended;
    R.Seconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(Pending->second.Seconds, 0, KReportSecondsMax));
    R.HelpedID = FormatID(Pending->second.HelpedID);
    R.TimesFrom = "relay";
    R.Ref = Ref;
    FPendingReports.erase(Pending);
  } else {
    std::int64_t Start = 0, End = 0, Seconds = 0;
    // Client times must satisfy 0 < start <= end. The end may be at most one day in the future,
    // and the start at most 31 days in the past.
    if (!ParseInt64(TrimSpaces(Lines[2]), Start) || !ParseInt64(TrimSpaces(Lines[3]), End) || Start <= 0 || End < Start ||
        End > Now + 86400 || Start < Now - 31 * 86400)
      return Bad;
    R.Started = Start;
    R.Ended = End;
    // When the seconds field is not a number, the length falls back to end minus start, then is
    // clamped to 0..31 days.
    if (!ParseInt64(TrimSpaces(Lines[4]), Seconds)) Seconds = End - Start;
    R.Seconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(Seconds, 0, KReportSecondsMax));
    std::string Helped;
    for (char c : Lines[5])
      if (c != ' ') Helped += c;
    // Spaces are removed and digits only are kept. For example, "123 456 789" becomes "123456789".
    // Anything else leaves the helped ID empty.
    if (!Helped.empty() && std::all_of(Helped.begin(), Helped.end(), [](char c) { return c >= '0' && c <= '9'; }))
      R.HelpedID = FormatID(Helped.substr(0, 12));
    R.TimesFrom = "client";
    R.Ref = Ref == "-" ? "" : Ref;
  }
  R.HelperID = FormatID(ARec.ID);
  R.HelpedName = CutUtf8(TrimSpaces(Lines[6]), 200);
  R.HelperName = CutUtf8(TrimSpaces(Lines[7]), 200);
  R.Customer = CutUtf8(TrimSpaces(Lines[8]), 200);
  R.Contact = CutUtf8(TrimSpaces(Lines[9]), 200);
  R.Billable = Lines[10] == "1";
  std::int64_t Minutes = 0;
  // A minutes field that is not a number leaves Minutes at 0, and any value is clamped to
  // 0..100000.
  ParseInt64(TrimSpaces(Lines[11]), Minutes);
  R.BillMinutes = static_cast<std::int32_t>(std::clamp<std::int64_t>(Minutes, 0, KBillMinutesMax));
  std::string Description;
  // Description lines are joined again with CR LF, trimmed, and cut to 4000 characters.
  for (std::size_t i = 12; i < Lines.size(); ++i) Description += (i > 12 ? "\r\n" : "") + Lines[i];
  R.Description = CutUtf8(TrimSpaces(Description), 4000);
  if (FReports) {
    FReports->AddLater(R);
    // The flush is deferred so the file write happens after FLock is released.
    Defer([this] { FReports->Flush(); });
  }
  Event("Session report from " + Describe(ARec) + ": " + (R.Customer.empty() ? R.HelpedID : R.Customer) + ", " +
        std::to_string(R.Billable ? R.BillMinutes : 0) + " billable minute(s)");
  return BuildReportOk(ARef);
}

void TRelay::AskReport(TClientRec& ARec, std::uint64_t ASeconds, std::int64_t AStart, std::int64_t AEnd) {
  // Asks only a helper with an ID and a session partner, after a session of at least 30 s, while
  // fewer than 5000 requests are pending.
  if (ARec.ID.empty() || ARec.SessionPartner.empty() || ASeconds < KReportMinSeconds ||
      FPendingReports.size() >= KPendingReportsMax)
    return;
  // The reference is four random bytes shown as 8 hex digits. The pending entry stays until
  // FinishReport uses it or SweepStores drops it after a day.
  std::string Ref = BytesToHex(RandomBytes(4));
  TPendingReport P;
  P.HelperID = ARec.ID;
  P.HelperIP = ARec.PublicIP;
  P.HelpedID = ARec.SessionPartner;
  P.Started = AStart;
  P.Ended = AEnd;
  P.Seconds = static_cast<std::int64_t>(ASeconds);
  P.Created = FNow;
  FPendingReports[Ref] = P;
  SendText(ARec, BuildReportAsk(Ref, AStart, AEnd, P.Seconds, ARec.SessionPartner));
}

void TRelay::LogSession(const TClientRec& ARec, std::uint64_t ASeconds) {
  if (!FSessions) return;
  TSupportSession S;
  S.Ended = WallClock();
  // A missing start time falls back to the end time, which gives a zero-length span.
  S.Started = ARec.SessionStartTime != 0 ? ARec.SessionStartTime : S.Ended;
  // The session seconds are clamped to the int32 maximum so the cast cannot wrap.
  S.Seconds = static_cast<std::int32_t>(std::min<std::uint64_t>(ASeconds, std::numeric_limits<std::int32_t>::max()));
  S.HelperID = FormatID(ARec.HelperID);
  S.HelpedID = FormatID(ARec.ID);
  S.HelpedIP = ARec.PublicIP;
  FSessions->AddLater(S);
  Defer([this] { FSessions->Flush(); });
}

// ---------------------------------------------------------------- usage report

std::string TRelay::ServerName() const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  if (!FBrandName.empty()) return FBrandName;
  // Without a brand name, the server is named by the first 16 hex digits of the SHA-256 of its
  // public key.
  return "Kelvo Out Relay server " + BytesToHex(Sha256(FKey.PublicKey())).substr(0, 16);
}

std::string TRelay::SendUsageReport(const std::string& ARecipients, std::int64_t AFrom, std::int64_t ATo) {
  // Returns an error text, or empty once the mail has been handed to MailAsync. Whether the mail
  // is actually delivered is not known here.
  if (!MailSetUp || !MailAsync || !MailSetUp()) return std::string(KMailNotSetUp);
  if (TrimSpaces(ARecipients).empty()) return std::string(KReportNoRecipients);
  if (!FSessions || !FReports) return "This relay has no data folder";
  const std::string Server = ServerName();
  const std::string Subject = "Kelvo Out usage report " + ReportPeriodText(AFrom, ATo) + " - " + Server;
  MailAsync(TrimSpaces(ARecipients), Subject,
            UsageReportHtml(FSessions->Between(AFrom, ATo), FReports->Between(AFrom, ATo), Server, AFrom, ATo),
            "Usage report: ");
  return "";
}

void TRelay::UsageReportCheck() {
  if (FOptions.DataDir.empty()) return;
  TReportSettings Settings = LoadReportSettings(FOptions.DataDir);
  const std::int64_t Now = WallClock();
  const TReportPeriod Period = ReportDue(Settings, Now);
  if (!Period.Due) return;
  // The sent mark is saved before the mail is handed off, so it is recorded even when the send
  // that follows fails.
  Settings.LastSent = LocalMidnight(Now);
  SaveReportSettings(FOptions.DataDir, Settings);
  const std::string Error = SendUsageReport(Settings.SendTo, Period.From, Period.To);
  if (!Error.empty()) Event("Usage report not sent: " + Error);
}

}  // namespace kelvo
