#include "protocol/RelayCommands.h"

#include <algorithm>
#include <charconv>

namespace kelvo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Trims spaces, tabs and line ends (settings files may hold any of them around a port).
std::string_view TrimBlanks(std::string_view AText) {
  const char* Blanks = " \t\r\n";
  std::size_t B = AText.find_first_not_of(Blanks);
  if (B == std::string_view::npos) return {};
  // B was found, so find_last_not_of cannot be npos here.
  return AText.substr(B, AText.find_last_not_of(Blanks) - B + 1);
}

std::string_view TrimSpaces(std::string_view AText) {
  while (!AText.empty() && AText.front() == ' ') AText.remove_prefix(1);
  while (!AText.empty() && AText.back() == ' ') AText.remove_suffix(1);
  return AText;
}

// Appends the pieces with one space between them.
template <typename... TParts>
std::string Join(const TParts&... AParts) {
  std::string Out;
  bool First = true;
  // Each argument becomes a string_view; a temporary from Num lives until the whole Join call
  // ends. An empty part still gets its separator, so Join("A", "", "B") gives "A  B".
  auto Add = [&](std::string_view APart) {
    if (!First) Out += ' ';
    Out += APart;
    First = false;
  };
  (Add(AParts), ...);
  return Out;
}

std::string Num(std::uint64_t AValue) { return std::to_string(AValue); }
std::string SNum(std::int64_t AValue) { return std::to_string(AValue); }

}  // namespace

std::vector<std::string_view> SplitCommandViews(std::string_view AText) {
  std::vector<std::string_view> Words;
  // Trimming first means that leading or trailing spaces yield no empty words at the ends.
  // Example: " PING  x " becomes "PING  x" and then the words "PING", "" and "x".
  AText = TrimSpaces(AText);
  if (AText.empty()) return Words;
  std::size_t Start = 0;
  for (;;) {
    std::size_t Space = AText.find(' ', Start);
    if (Space == std::string_view::npos) {
      Words.push_back(AText.substr(Start));
      break;
    }
    Words.push_back(AText.substr(Start, Space - Start));
    Start = Space + 1;
  }
  return Words;
}

std::vector<std::string> SplitCommandWords(std::string_view AText) {
  std::vector<std::string> Words;
  for (std::string_view W : SplitCommandViews(AText)) Words.emplace_back(W);
  return Words;
}

bool IsNumberWord(std::string_view AWord) {
  if (AWord.empty()) return false;
  for (char c : AWord)
    if (!IsDigit(c)) return false;
  // "0" is the only number word that may start with '0'; "07" is rejected.
  return AWord.size() == 1 || AWord[0] != '0';
}

bool ParseNumberWord(std::string_view AWord, std::uint64_t& AValue) {
  if (!IsNumberWord(AWord)) return false;
  auto [Ptr, Ec] = std::from_chars(AWord.data(), AWord.data() + AWord.size(), AValue);
  // from_chars reports out-of-range past 18446744073709551615, so an overly long number word fails
  // instead of wrapping.
  return Ec == std::errc() && Ptr == AWord.data() + AWord.size();
}

bool IsIdWord(std::string_view AWord) {
  // KIdLength digits with a nonzero first digit, so "000000001" is not an ID.
  if (AWord.size() != KIdLength || AWord[0] == '0') return false;
  for (char c : AWord)
    if (!IsDigit(c)) return false;
  return true;
}

bool IsIdOrZeroWord(std::string_view AWord) { return AWord == "0" || IsIdWord(AWord); }

// Unlike ParsePortList, this accepts port 0.
bool IsPortWord(std::string_view AWord) {
  std::uint64_t Value = 0;
  return ParseNumberWord(AWord, Value) && Value <= 65535;
}

bool IsIPv4Word(std::string_view AWord) {
  int Parts = 0;
  while (true) {
    std::size_t Dot = AWord.find('.');
    std::string_view Part = AWord.substr(0, Dot);
    std::uint64_t Value = 0;
    if (Part.size() > 3 || !ParseNumberWord(Part, Value) || Value > 255) return false;
    ++Parts;
    if (Dot == std::string_view::npos) break;
    AWord.remove_prefix(Dot + 1);
  }
  return Parts == 4;
}

bool IsHexWord(std::string_view AWord, std::size_t ALength) {
  if (AWord.size() != ALength) return false;
  for (char c : AWord)
    if (!IsHexDigit(c)) return false;
  return true;
}

bool IsKeyWord(std::string_view AWord) { return IsHexWord(AWord, KKeyHexLength); }

// Only the characters are checked, not where '=' stands or the length; an empty word passes.
bool IsBase64Word(std::string_view AWord) {
  for (char c : AWord) {
    bool Ok = IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
              c == '/' || c == '=';
    if (!Ok) return false;
  }
  return true;
}

std::string BuildHello(std::string_view AId, std::string_view ALanIp, std::uint16_t APort,
                       std::string_view AKeyHex, std::string_view ARelayIp, bool AUnattended) {
  return Join(KCmdHello, AId, ALanIp, Num(APort), AKeyHex, ARelayIp, AUnattended ? "1" : "0");
}

std::string BuildConnect(std::string_view ATargetId, std::string_view ALanIp, std::uint16_t APort,
                         std::string_view AKeyHex) {
  return Join(KCmdConnect, ATargetId, ALanIp, Num(APort), AKeyHex);
}

std::string BuildPing(std::string_view AToken) { return Join(KCmdPing, AToken); }

std::string BuildSessionStart(std::string_view APartnerId, char ARole) {
  // The role character is turned into a one-letter word.
  return Join(KCmdSession, KWordStart, APartnerId, std::string(1, ARole));
}

std::string BuildSessionEnd() { return Join(KCmdSession, KWordEnd); }

std::string BuildPin(std::string_view AId, std::string_view ASecretHex) {
  return Join(KCmdPin, AId, ASecretHex);
}

std::string BuildUnpin() { return std::string(KCmdUnpin); }

std::string BuildBookPut(std::string_view ABookKeyHex, std::uint64_t AStamp, unsigned AIndex,
                         unsigned ACount, std::string_view APart) {
  return Join(KCmdBookPut, ABookKeyHex, Num(AStamp), Num(AIndex), Num(ACount), APart);
}

std::string BuildBookGet(std::string_view ABookKeyHex) { return Join(KCmdBookGet, ABookKeyHex); }

std::string BuildBookPairPut(std::string_view ACode, std::string_view ABlob) {
  return Join(KCmdBookPair, KWordPut, ACode, ABlob);
}

std::string BuildBookPairGet(std::string_view ACode) { return Join(KCmdBookPair, KWordGet, ACode); }

std::string BuildLogoGet() { return std::string(KCmdLogoGet); }

std::string BuildFeedback(std::string_view AMessageId, unsigned AIndex, unsigned ACount,
                          std::string_view APart) {
  return Join(KCmdFeedback, AMessageId, Num(AIndex), Num(ACount), APart);
}

std::string BuildReport(std::string_view AMessageId, unsigned AIndex, unsigned ACount,
                        std::string_view APart) {
  return Join(KCmdReport, AMessageId, Num(AIndex), Num(ACount), APart);
}

std::string BuildBye() { return std::string(KCmdBye); }

std::string BuildPorts(std::uint16_t AUdpPort, const std::vector<std::uint16_t>& ATcpPorts) {
  std::string List;
  for (std::uint16_t Port : ATcpPorts) {
    if (!List.empty()) List += ',';
    List += Num(Port);
  }
  // Example: UDP 5000 with TCP {443, 8443} gives "PORTS 5000 443,8443"; with no TCP ports it gives
  // "PORTS 5000 0".
  return Join(KMsgPorts, Num(AUdpPort), List.empty() ? std::string_view("0") : std::string_view(List));
}

std::string BuildBrand(std::string_view ALogoHash, unsigned ALogoParts, std::string_view ANameB64) {
  // "-" stands in for an empty hash or name, so the reply always has four words.
  return Join(KMsgBrand, ALogoHash.empty() ? "-" : ALogoHash, Num(ALogoParts),
              ANameB64.empty() ? "-" : ANameB64);
}

std::string BuildIdReply(std::string_view AId, std::int64_t ASecondsLeft) {
  // A negative remaining time is sent as 0, so the count word never has a sign.
  return Join(KMsgId, AId, SNum(ASecondsLeft < 0 ? 0 : ASecondsLeft));
}

std::string BuildIdPinned(std::string_view AId) { return Join(KMsgId, AId, KWordPinned); }

std::string BuildPeer(std::string_view APublicIp, std::uint16_t APublicPort, std::string_view ALanIp,
                      std::uint16_t ALanPort, std::string_view AKeyHex, std::string_view AId,
                      bool AOverTcp) {
  return Join(KMsgPeer, APublicIp, Num(APublicPort), ALanIp.empty() ? "0.0.0.0" : ALanIp,
              Num(ALanPort), AKeyHex.empty() ? "-" : AKeyHex, AId.empty() ? "0" : AId, "-",
              AOverTcp ? "T" : "U");
}

std::string BuildPong(std::string_view AToken, std::size_t AOnline, std::string_view AUptime) {
  // The relay's version goes between the token and the online count.
  return Join(KMsgPong, AToken, KRelayVersion, Num(AOnline), AUptime);
}

std::string BuildPartnerGone(std::string_view AId) { return Join(KMsgPartner, KWordGone, AId); }

std::string BuildPinOk(std::string_view AId) { return Join(KCmdPin, KWordOk, AId); }

std::string BuildUnpinOk() { return Join(KCmdUnpin, KWordOk); }

std::string BuildLogo(std::string_view AHash, unsigned AIndex, unsigned ACount, std::string_view APart) {
  return Join(KMsgLogo, AHash, Num(AIndex), Num(ACount), APart);
}

// Keeps BuildLogo's word count, using "-" for the hash and part and zeros for index and count.
std::string BuildLogoNone() { return Join(KMsgLogo, "-", "0", "0", "-"); }

std::string BuildBookPartOk(std::uint64_t AStamp, unsigned AIndex) {
  return Join(KMsgBookPart, KWordOk, Num(AStamp), Num(AIndex));
}

std::string BuildBookPutOk(std::uint64_t AStamp) { return Join(KCmdBookPut, KWordOk, Num(AStamp)); }

std::string BuildBook(std::uint64_t AStamp, unsigned AIndex, unsigned ACount, std::string_view APart) {
  return Join(KMsgBook, Num(AStamp), Num(AIndex), Num(ACount), APart);
}

// A stamp of 0 with zero parts, in the same shape as BuildBook.
std::string BuildBookNone() { return Join(KMsgBook, "0", "0", "0", "-"); }

std::string BuildBookPairOk(std::string_view ACode) { return Join(KCmdBookPair, KWordOk, ACode); }

std::string BuildBookPairData(std::string_view ACode, std::string_view ABlob) {
  return Join(KCmdBookPair, KWordData, ACode, ABlob);
}

std::string BuildBookPairNone(std::string_view ACode) { return Join(KCmdBookPair, KWordNone, ACode); }

std::string BuildFeedbackOk(std::string_view AMessageId) {
  return Join(KCmdFeedback, KWordOk, AMessageId);
}

std::string BuildReportAsk(std::string_view AToken, std::int64_t AStart, std::int64_t AEnd,
                           std::int64_t ASeconds, std::string_view AHelpedId) {
  return Join(KMsgReportAsk, AToken, SNum(AStart), SNum(AEnd), SNum(ASeconds), AHelpedId);
}

std::string BuildReportOk(std::string_view AMessageId) { return Join(KCmdReport, KWordOk, AMessageId); }

std::string BuildErr(std::string_view AWord, std::string_view AExtra) {
  if (AExtra.empty()) return Join(KMsgErr, AWord);
  return Join(KMsgErr, AWord, AExtra);
}

std::vector<std::uint16_t> ParsePortList(std::string_view AText) {
  std::vector<std::uint16_t> Ports;
  std::size_t Pos = 0;
  // Pos may equal the size so that a piece after a final separator is still visited. Parsing stops
  // once four ports are kept.
  while (Pos <= AText.size() && Ports.size() < 4) {
    std::size_t End = AText.find_first_of(",; ", Pos);
    if (End == std::string_view::npos) End = AText.size();
    // Tabs and line ends are not separators, so trimming them stops a stray "\r" from spoiling the
    // last piece.
    std::string_view Piece = TrimBlanks(AText.substr(Pos, End - Pos));
    Pos = End + 1;
    // Runs of separators give empty pieces, which are skipped. Five digits at most keeps Value
    // within 99999, so the loop below cannot overflow.
    if (Piece.empty() || Piece.size() > 5) continue;
    if (!std::all_of(Piece.begin(), Piece.end(), IsDigit)) continue;
    unsigned Value = 0;
    // Leading zeros are allowed here: "0443" reads as 443. Example: "443; 8443,,443, 70000" gives
    // {443, 8443}; the repeated 443 and the out-of-range 70000 are dropped.
    for (char c : Piece) Value = Value * 10 + static_cast<unsigned>(c - '0');
    if (Value < 1 || Value > 65535) continue;
    auto Port = static_cast<std::uint16_t>(Value);
    if (std::find(Ports.begin(), Ports.end(), Port) == Ports.end()) Ports.push_back(Port);
  }
  return Ports;
}

}  // namespace kelvo
