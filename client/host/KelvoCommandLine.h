#pragma once
// The program's command line: switches ("/" or "-" and a name, compared without regard to case,
// whole parameter only) and the two positional parameters "/applyupdate <path>" and
// "/waitpid:<pid>".
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class TCommandLine {
 public:
  // AParams: the parameters without the program name.
  explicit TCommandLine(std::vector<std::string> AParams) : FParams(std::move(AParams)) {}
  static TCommandLine FromMain(int argc, char** argv);

  bool HasSwitch(std::string_view AName) const;
  // The parameter after "/applyupdate" (leading "/" only, any case) when that is not the last.
  std::optional<std::string> ApplyUpdatePath() const;
  // The process id of the first "/waitpid:" parameter; 0 when absent, not a number or zero.
  pid_t WaitPid() const;
  const std::vector<std::string>& Params() const { return FParams; }

 private:
  std::vector<std::string> FParams;
};

}  // namespace kelvo
