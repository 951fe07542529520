#pragma once
// Records and texts of the feedback and session report intake.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct TFeedbackUpload {
  unsigned Total = 0;
  std::vector<std::string> Parts;
  unsigned Received = 0;
  std::uint64_t Started = 0;
  std::string Answer;
};

struct TFeedbackRate {
  std::uint64_t WindowStart = 0;
  std::int32_t Count = 0;
};

struct TPendingReport {
  std::string HelperID, HelperIP, HelpedID;
  std::int64_t Started = 0, Ended = 0;  // Unix seconds
  std::int64_t Seconds = 0;
  std::uint64_t Created = 0;
};

// The feedback after its checks.
struct TFeedbackText {
  std::string Kind, ReplyTo, Build, Message;
};

// Address check of the mail settings: trimmed, at most 120 characters, no space, a last "@"
// that is not the first character, and a domain with an inner ".".
bool IsMailAddress(std::string_view AText);

// Splits and checks the decoded feedback text. Returns the error word ("BAD_REQUEST",
// "FEEDBACK_SIZE") or empty when AOut is filled.
std::string ParseFeedbackText(std::string_view AUtf8, TFeedbackText& AOut);
// The mail body (inner HTML): every inserted value is escaped, and only an address that passes
// the address check becomes a mail link.
std::string FeedbackMailHtml(const TFeedbackText& AFeedback, std::int64_t AReceivedUnix);

}  // namespace kelvo
