#pragma once
// The GUI role: the Qt application, the theme, the program log and the main window.
#include "client/host/KelvoStartup.h"

namespace kelvo {

// Runs the main window until it closes for real; the process's exit code.
int RunKelvoGui(const TGuiOptions& AOptions, int AArgc, char** AArgv);

}  // namespace kelvo
