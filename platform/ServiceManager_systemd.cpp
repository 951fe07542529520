/*
 * Runs the service manager's program through RunProcess with an argument vector, a one-minute
 * limit and a capped output. The outcome becomes a TServiceCommandResult, with Error chosen in
 * this order: not started, timed out, failed exit.
 */
#include "platform/ServiceManager.h"

#include "base/ChildProcess.h"

namespace kelvo {
namespace {

// 60000 ms is one minute per call.
constexpr std::uint64_t KSystemctlTimeoutMs = 60000;

// Strips only trailing newlines, carriage returns and spaces.
std::string Trimmed(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == '\r' || AText.back() == ' '))
    AText.pop_back();
  return AText;
}

class TSystemctl final : public IServiceManager {
 public:
  explicit TSystemctl(std::string AProgram) : FProgram(std::move(AProgram)) {}
  TServiceCommandResult Run(const std::vector<std::string>& AArgs) override {
    TServiceCommandResult out;
    // Nothing is run for a relative or empty path. The result keeps Ok false and ExitCode -1.
    if (FProgram.empty() || FProgram[0] != '/') {
      out.Error = "the service manager's program is not an absolute path";
      return out;
    }
    std::vector<std::string> argv{FProgram};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    TProcessOptions options;
    options.TimeoutMs = KSystemctlTimeoutMs;
    // At most 64 KiB of output is collected.
    options.MaxOutputBytes = 64 * 1024;
    TProcessResult r = RunProcess(argv, options);
    out.ExitCode = r.ExitCode;
    out.Ok = r.Succeeded();
    if (!r.Started) out.Error = r.Error;
    else if (r.TimedOut) out.Error = "the service manager did not answer in time";
    else if (!out.Ok) {
      // An empty stderr falls back to the exit code, for example "exit code 5".
      out.Error = Trimmed(r.Stderr);
      if (out.Error.empty()) out.Error = "exit code " + std::to_string(r.ExitCode);
    }
    return out;
  }

 private:
  std::string FProgram;
};

}  // namespace

std::unique_ptr<IServiceManager> CreateSystemctl(const std::string& AProgram) {
  return std::make_unique<TSystemctl>(AProgram);
}

}  // namespace kelvo
