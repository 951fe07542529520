#pragma once
// The control requests that read and change the relay's stores: brand, feedback address,
// session reports, session log and its archive, and the usage report settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class TRelay;

inline constexpr std::size_t KControlReplyMax = 1048576;

// AFields[0] is the request name in upper case, the rest its tab-separated arguments (missing
// ones read as empty). Returns the whole reply ("OK", "OK\t...", "ERR\t..." or plain data),
// at most KControlReplyMax bytes, or nothing when the name is not a store request.
std::optional<std::string> HandleStoreControl(TRelay& ARelay, const std::vector<std::string>& AFields);

// A list reply cut to AMax bytes at the end of its last whole CR LF line.
std::string FitReplyLines(std::string AText, std::size_t AMax = KControlReplyMax);

}  // namespace kelvo
