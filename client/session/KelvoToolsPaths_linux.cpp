// Where the session tools put received files and the session history on Linux.
#include <string>

#include "client/session/KelvoTools.h"
#include "platform/UserPaths.h"

namespace kelvo {

std::string XdgDownloadFolder() { return XdgUserDir("DOWNLOAD", "Downloads"); }

std::string DefaultHistoryFile() { return ConfigHome() + "/kelvo/Sessions.csv"; }

}  // namespace kelvo
