/*
 * Holds the parameters after the program name and answers three questions about them. Switch names
 * are compared ASCII case-insensitively after a single "/" or "-". The update path and the wait
 * process id are searched for by position and prefix.
 */
#include "client/host/KelvoCommandLine.h"

#include <limits>

#include "client/shell/KelvoText.h"

namespace kelvo {

TCommandLine TCommandLine::FromMain(int argc, char** argv) {
  std::vector<std::string> params;
  // argv[0] is skipped, so Params never holds the program name.
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  return TCommandLine(std::move(params));
}

bool TCommandLine::HasSwitch(std::string_view AName) const {
  for (const auto& p : FParams)
    if (p.size() >= 2 && (p[0] == '/' || p[0] == '-') &&
        SameTextAscii(std::string_view(p).substr(1), AName))
      return true;
  return false;
}

std::optional<std::string> TCommandLine::ApplyUpdatePath() const {
  // The loop stops before the last parameter, so FParams[i + 1] always exists; only the "/" form
  // matches.
  for (std::size_t i = 0; i + 1 < FParams.size(); ++i)
    if (SameTextAscii(FParams[i], "/applyupdate")) return FParams[i + 1];
  return std::nullopt;
}

pid_t TCommandLine::WaitPid() const {
  static constexpr std::string_view KPrefix = "/waitpid:";
  for (const auto& p : FParams) {
    if (p.size() < KPrefix.size() || !SameTextAscii(std::string_view(p).substr(0, KPrefix.size()), KPrefix))
      continue;
    std::string_view digits = std::string_view(p).substr(KPrefix.size());
    // More than 10 digits is refused before the loop, which keeps v within long long.
    if (digits.empty() || digits.size() > 10) return 0;
    long long v = 0;
    for (char c : digits) {
      // A malformed first "/waitpid:" returns 0 without looking at later ones.
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    if (v > std::numeric_limits<pid_t>::max()) return 0;
    return static_cast<pid_t>(v);
  }
  return 0;
}

}  // namespace kelvo
