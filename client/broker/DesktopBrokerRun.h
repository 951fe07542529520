#pragma once
// The broker process (`Kelvo /agent`): started by the service as root inside a console session,
// with that session's id in XDG_SESSION_ID.
#include <functional>
#include <string>

namespace kelvo {

// Runs until the console session changes or the process is asked to end (SIGTERM, SIGINT).
// ARunFolder holds the socket (/run/kelvo); AProgram is the program file clients must run.
int RunDesktopBroker(const std::string& ARunFolder, const std::string& AProgram,
                     const std::function<void(const std::string&)>& ALog);

}  // namespace kelvo
