#pragma once
// The system's service manager, asked through its command-line program with an argument
// array (never a shell).
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

struct TServiceCommandResult {
  bool Ok = false;
  int ExitCode = -1;
  std::string Error;  // the program's own message, or why it could not be run
};

class IServiceManager {
 public:
  virtual ~IServiceManager() = default;
  // Runs the manager with AArgs (for instance {"enable", "kelvo.service"}).
  virtual TServiceCommandResult Run(const std::vector<std::string>& AArgs) = 0;
};

// The manager's program at the absolute path AProgram; every call is bounded in time.
std::unique_ptr<IServiceManager> CreateSystemctl(const std::string& AProgram);

}  // namespace kelvo
