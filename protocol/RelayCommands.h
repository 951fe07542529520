#pragma once
// The text commands carried inside sealed relay packets: keywords, reply and error words,
// the word splitter both ends use, checks of the word forms, and a builder for every command
// and reply, so that client and relay speak exactly one definition.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Keywords, client -> relay.
inline constexpr std::string_view KCmdHello = "HELLO";
inline constexpr std::string_view KCmdConnect = "CONNECT";
inline constexpr std::string_view KCmdPing = "PING";
inline constexpr std::string_view KCmdSession = "SESSION";
inline constexpr std::string_view KCmdPin = "PIN";
inline constexpr std::string_view KCmdUnpin = "UNPIN";
inline constexpr std::string_view KCmdBookPut = "BOOKPUT";
inline constexpr std::string_view KCmdBookGet = "BOOKGET";
inline constexpr std::string_view KCmdBookPair = "BOOKPAIR";
inline constexpr std::string_view KCmdLogoGet = "LOGOGET";
inline constexpr std::string_view KCmdFeedback = "FEEDBACK";
inline constexpr std::string_view KCmdReport = "REPORT";
inline constexpr std::string_view KCmdBye = "BYE";

// Fixed second words.
inline constexpr std::string_view KWordStart = "START";
inline constexpr std::string_view KWordEnd = "END";
inline constexpr std::string_view KWordPut = "PUT";
inline constexpr std::string_view KWordGet = "GET";
inline constexpr std::string_view KWordOk = "OK";
inline constexpr std::string_view KWordPinned = "pinned";
inline constexpr std::string_view KWordGone = "GONE";
inline constexpr std::string_view KWordData = "DATA";
inline constexpr std::string_view KWordNone = "NONE";

// Keywords, relay -> client.
inline constexpr std::string_view KMsgPorts = "PORTS";
inline constexpr std::string_view KMsgBrand = "BRAND";
inline constexpr std::string_view KMsgId = "ID";
inline constexpr std::string_view KMsgPeer = "PEER";
inline constexpr std::string_view KMsgPong = "PONG";
inline constexpr std::string_view KMsgPartner = "PARTNER";
inline constexpr std::string_view KMsgLogo = "LOGO";
inline constexpr std::string_view KMsgBook = "BOOK";
inline constexpr std::string_view KMsgBookPart = "BOOKPART";
inline constexpr std::string_view KMsgReportAsk = "REPORTASK";
inline constexpr std::string_view KMsgErr = "ERR";

// Error words (the word after "ERR").
inline constexpr std::string_view KErrBadRequest = "BAD_REQUEST";
inline constexpr std::string_view KErrUnknownId = "UNKNOWN_ID";
inline constexpr std::string_view KErrRateLimit = "RATE_LIMIT";
inline constexpr std::string_view KErrSelf = "SELF";
inline constexpr std::string_view KErrBusy = "BUSY";  // CONNECT: the target is in a session
inline constexpr std::string_view KErrPin = "PIN";  // followed by one of the three below
inline constexpr std::string_view KErrPinTaken = "TAKEN";
inline constexpr std::string_view KErrPinNotReady = "NOT_READY";
inline constexpr std::string_view KErrBookOlder = "BOOK_OLDER";
inline constexpr std::string_view KErrBookFull = "BOOK_FULL";
inline constexpr std::string_view KErrBookRate = "BOOK_RATE";
inline constexpr std::string_view KErrBookPairBad = "BOOKPAIR_BAD";
inline constexpr std::string_view KErrBookPairRate = "BOOKPAIR_RATE";
inline constexpr std::string_view KErrFeedbackSize = "FEEDBACK_SIZE";
inline constexpr std::string_view KErrFeedbackMail = "FEEDBACK_MAIL";
inline constexpr std::string_view KErrFeedbackRate = "FEEDBACK_RATE";
inline constexpr std::string_view KErrReportNotReady = "REPORT_NOT_READY";
inline constexpr std::string_view KErrReportSize = "REPORT_SIZE";
inline constexpr std::string_view KErrReportRate = "REPORT_RATE";

inline constexpr std::string_view KRelayVersion = "1.4";
inline constexpr std::size_t KIdLength = 9;
inline constexpr std::size_t KKeyHexLength = 128;
inline constexpr std::size_t KPinSecretHexLength = 64;

// Splits one command: spaces are trimmed at both ends, then the text is cut at every single
// space, so two spaces in a row give an empty word. An all-space text gives no words.
std::vector<std::string> SplitCommandWords(std::string_view AText);
// The same cut without copies; the views point into AText.
std::vector<std::string_view> SplitCommandViews(std::string_view AText);

// Word forms.
bool IsIdWord(std::string_view AWord);           // nine digits, first not '0'
bool IsIdOrZeroWord(std::string_view AWord);     // an ID or the single digit "0"
bool IsNumberWord(std::string_view AWord);       // decimal, no sign, no leading zero ("0" allowed)
bool IsPortWord(std::string_view AWord);         // a number word of 0-65535
bool IsIPv4Word(std::string_view AWord);         // dotted quad, each 0-255 without leading zeros
bool IsHexWord(std::string_view AWord, std::size_t ALength);  // exactly that many hex digits
bool IsKeyWord(std::string_view AWord);          // 128 hex digits (the relay accepts either case)
bool IsBase64Word(std::string_view AWord);       // characters of the Base64 alphabet and '='
// A number word as a value; false when it is not a number word or does not fit.
bool ParseNumberWord(std::string_view AWord, std::uint64_t& AValue);

// Commands, client -> relay.
std::string BuildHello(std::string_view AId, std::string_view ALanIp, std::uint16_t APort,
                       std::string_view AKeyHex, std::string_view ARelayIp, bool AUnattended);
std::string BuildConnect(std::string_view ATargetId, std::string_view ALanIp, std::uint16_t APort,
                         std::string_view AKeyHex);
std::string BuildPing(std::string_view AToken);
std::string BuildSessionStart(std::string_view APartnerId, char ARole);  // 'V' or 'H'
std::string BuildSessionEnd();
std::string BuildPin(std::string_view AId, std::string_view ASecretHex);
std::string BuildUnpin();
std::string BuildBookPut(std::string_view ABookKeyHex, std::uint64_t AStamp, unsigned AIndex,
                         unsigned ACount, std::string_view APart);
std::string BuildBookGet(std::string_view ABookKeyHex);
std::string BuildBookPairPut(std::string_view ACode, std::string_view ABlob);
std::string BuildBookPairGet(std::string_view ACode);
std::string BuildLogoGet();
std::string BuildFeedback(std::string_view AMessageId, unsigned AIndex, unsigned ACount,
                          std::string_view APart);
std::string BuildReport(std::string_view AMessageId, unsigned AIndex, unsigned ACount,
                        std::string_view APart);
std::string BuildBye();

// Replies and messages, relay -> client.
// APorts: the listening TCP ports joined with ","; an empty list is sent as "0".
std::string BuildPorts(std::uint16_t AUdpPort, const std::vector<std::uint16_t>& ATcpPorts);
// A TCP port list as written in settings and in PORTS: split at ",", ";" and spaces, pieces
// trimmed; values 1-65535 not seen before, at most four. Anything useless gives an empty list.
std::vector<std::uint16_t> ParsePortList(std::string_view AText);
std::string BuildBrand(std::string_view ALogoHash, unsigned ALogoParts, std::string_view ANameB64);
std::string BuildIdReply(std::string_view AId, std::int64_t ASecondsLeft);
std::string BuildIdPinned(std::string_view AId);
std::string BuildPeer(std::string_view APublicIp, std::uint16_t APublicPort, std::string_view ALanIp,
                      std::uint16_t ALanPort, std::string_view AKeyHex, std::string_view AId,
                      bool AOverTcp);
std::string BuildPong(std::string_view AToken, std::size_t AOnline, std::string_view AUptime);
std::string BuildPartnerGone(std::string_view AId);
std::string BuildPinOk(std::string_view AId);
std::string BuildUnpinOk();
std::string BuildLogo(std::string_view AHash, unsigned AIndex, unsigned ACount, std::string_view APart);
std::string BuildLogoNone();
std::string BuildBookPartOk(std::uint64_t AStamp, unsigned AIndex);
std::string BuildBookPutOk(std::uint64_t AStamp);
std::string BuildBook(std::uint64_t AStamp, unsigned AIndex, unsigned ACount, std::string_view APart);
std::string BuildBookNone();
std::string BuildBookPairOk(std::string_view ACode);
std::string BuildBookPairData(std::string_view ACode, std::string_view ABlob);
std::string BuildBookPairNone(std::string_view ACode);
std::string BuildFeedbackOk(std::string_view AMessageId);
std::string BuildReportAsk(std::string_view AToken, std::int64_t AStart, std::int64_t AEnd,
                           std::int64_t ASeconds, std::string_view AHelpedId);
std::string BuildReportOk(std::string_view AMessageId);
// "ERR " + word, and " " + extra when extra is not empty ("ERR PIN TAKEN", "ERR BOOK_OLDER 7").
std::string BuildErr(std::string_view AWord, std::string_view AExtra = {});

}  // namespace kelvo
