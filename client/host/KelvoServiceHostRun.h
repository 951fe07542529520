#pragma once
// The service process: holds the service lock, tells the service manager it is ready, turns
// the service loop every 2 s until SIGTERM (or SIGINT in the foreground).
#include <string>
#include <vector>

#include "client/host/KelvoServiceHost.h"

namespace kelvo {

// ABrokerArgv: the desktop broker to keep in the console session; empty while there is none.
// Returns the exit code: 0 after a stop by signal or a restart request, 1 after a loop error
// or when another service process holds the lock.
int RunServiceHost(const TServiceRoots& ARoots, const std::string& AProgram,
                   const std::vector<std::string>& ABrokerArgv, TServiceLog& ALog);

}  // namespace kelvo
