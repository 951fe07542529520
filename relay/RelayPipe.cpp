/*
 * Helpers for the control socket's text format. Requests are tab-separated fields whose first
 * field is upper-cased, and errors start with "ERR\t". Replies are CRLF-joined lines:
 * TControlReply keeps them within a byte limit, and FinishControlReply sizes the final text.
 */
#include "relay/RelayPipe.h"

#include <algorithm>
#include <cctype>

#include "base/SanitizeText.h"

namespace kelvo {

std::string RelayControlPath(const std::string& ADataDir) { return ADataDir + "/" + KControlSocketName; }

std::vector<std::string> SplitControlRequest(std::string_view ARequest) {
  std::vector<std::string> Fields;
  // An empty request gives no fields, which also guards Fields[0] below.
  if (ARequest.empty()) return Fields;
  std::size_t Start = 0;
  for (;;) {
    std::size_t Tab = ARequest.find('\t', Start);
    // For example, "get\t\tx" gives "GET", "" and "x", and a trailing tab gives a trailing empty
    // field.
    Fields.emplace_back(ARequest.substr(Start, Tab == std::string_view::npos ? std::string_view::npos : Tab - Start));
    if (Tab == std::string_view::npos) break;
    Start = Tab + 1;
  }
  // Only the name is upper-cased; the cast to unsigned char keeps toupper defined for bytes above
  // 127.
  for (char& C : Fields[0]) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Fields;
}

const std::string& ControlArg(const std::vector<std::string>& AFields, std::size_t AIndex) {
  // A static empty string, so that the returned reference stays valid for a missing argument.
  static const std::string KEmpty;
  return AIndex < AFields.size() ? AFields[AIndex] : KEmpty;
}

std::string ControlText(std::string_view AText) {
  std::string Out(AText);
  std::replace_if(Out.begin(), Out.end(), [](char C) { return C == '\t' || C == '\r' || C == '\n'; }, ' ');
  return Out;
}

std::string ControlError(std::string_view AMessage) { return "ERR\t" + ControlText(AMessage); }

std::string ControlNotAvailable(std::string_view AName) {
  return ControlError(std::string(AName) + " is not available in this relay yet");
}

bool IsControlError(std::string_view AReply, std::string* AMessage) {
  // substr(0, 4) works on replies shorter than four bytes too.
  if (AReply.substr(0, 4) != "ERR\t") return false;
  if (AMessage) *AMessage = std::string(AReply.substr(4));
  return true;
}

namespace {

// Valid UTF-8 on one line; tabs stay, as they separate the fields of a line.
std::string CleanLine(std::string_view ALine) {
  std::string Out;
  Out.reserve(ALine.size());
  for (std::size_t Start = 0;;) {
    std::size_t Tab = ALine.find('\t', Start);
    // Each field is sanitized on its own so that the separating tabs are put back unchanged.
    Out += SanitizeText(ALine.substr(Start, Tab == std::string_view::npos ? std::string_view::npos : Tab - Start));
    if (Tab == std::string_view::npos) return Out;
    Out += '\t';
    Start = Tab + 1;
  }
}

}  // namespace

bool TControlReply::AddLine(std::string_view ALine) {
  const std::string Clean = CleanLine(ALine);
  // The CRLF counts only when a line is already there. For example, with limit 10 and text "abc",
  // the line "defgh" needs 5 + 2, and 3 + 7 = 10 fits.
  const std::size_t Needed = Clean.size() + (FText.empty() ? 0 : 2);
  if (FText.size() + Needed > FLimit) return false;
  if (!FText.empty()) FText += "\r\n";
  FText += Clean;
  return true;
}

std::size_t TControlReply::Room() const {
  const std::size_t Sep = FText.empty() ? 0 : 2;
  // Same example: a limit of 10 with 3 bytes held leaves 10 - 3 - 2 = 5.
  return FText.size() + Sep >= FLimit ? 0 : FLimit - FText.size() - Sep;
}

std::string FinishControlReply(std::string AReply) {
  if (AReply.empty()) return "OK";
  if (AReply.size() <= KControlMaxReply) return AReply;
  // Keep the whole lines that fit; a first line longer than the limit is cut at a character.
  std::size_t Cut = AReply.rfind("\r\n", KControlMaxReply - 2);
  // With no usable line break, the first line is cut to 4 bytes under the limit and cleaned, so a
  // character split by the cut is replaced.
  if (Cut == std::string::npos || Cut == 0) return CleanLine(std::string_view(AReply).substr(0, KControlMaxReply - 4));
  AReply.resize(Cut);
  return AReply;
}

}  // namespace kelvo
