#pragma once
// The control socket's envelope, shared by the relay (server), the manager (client) and every
// request handler: one tab-separated request per connection, one reply of at most 1 MiB.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// The socket's file name in the relay's data folder.
inline constexpr char KControlSocketName[] = "KelvoRelayControl";
inline constexpr std::size_t KControlMaxRequest = 65536;
inline constexpr std::size_t KControlMaxReply = 1048576;

inline constexpr char KControlNotAnswering[] =
    "The Kelvo Out Relay server service is not answering yet (it may still be starting). Try again in a moment.";
inline constexpr char KControlTooLong[] = "The request is too long";

std::string RelayControlPath(const std::string& ADataDir);

// The fields of a request: split at every tab (empty fields count), the first upper-cased.
std::vector<std::string> SplitControlRequest(std::string_view ARequest);
// Argument AIndex (1 = the first after the name), empty when missing.
const std::string& ControlArg(const std::vector<std::string>& AFields, std::size_t AIndex);

// A free-text value inside a reply: tabs and line breaks become spaces.
std::string ControlText(std::string_view AText);
// "ERR\t" + message (one line, no tabs).
std::string ControlError(std::string_view AMessage);
// The answer to a request whose relay side is not part of this relay.
std::string ControlNotAvailable(std::string_view AName);
// Whether a reply is an error; AMessage (when given) receives the text after "ERR\t".
bool IsControlError(std::string_view AReply, std::string* AMessage = nullptr);

// A reply of CRLF-separated lines that never passes ALimit bytes: a line that does not fit is
// not added (never cut), so the reply stays whole lines of valid UTF-8.
class TControlReply {
 public:
  explicit TControlReply(std::size_t ALimit = KControlMaxReply) : FLimit(ALimit) {}
  // Adds the line (invalid UTF-8 is replaced first); false, with nothing added, when it does
  // not fit.
  bool AddLine(std::string_view ALine);
  // Bytes a further line may have (its CRLF counted).
  std::size_t Room() const;
  bool Empty() const { return FText.empty(); }
  std::string Take() { return std::move(FText); }

 private:
  std::size_t FLimit;
  std::string FText;
};

// What goes on the wire for a handler's result: "OK" for an empty reply; a reply over
// KControlMaxReply keeps its whole lines that fit and is never cut inside a character.
std::string FinishControlReply(std::string AReply);

// A handler of requests that belong to another unit: AFields[0] is the upper-cased name, the
// others its arguments. Returns the whole reply ("OK...", data or "ERR\t..."), or nothing when
// the name is not one of its requests.
using TControlExtension = std::function<std::optional<std::string>(const std::vector<std::string>& AFields)>;

}  // namespace kelvo
