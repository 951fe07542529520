// The session history line of the session tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "base/SanitizeText.h"
#include "base/TimeText.h"
#include "client/session/KelvoTools.h"
#include "platform/UserPaths.h"

namespace kelvo {

std::string HistoryField(const std::string& AText) {
  std::string field = SanitizeText(AText);  // CR, LF and every other control character: a space
  for (char& c : field)
    if (c == ';') c = ',';
  return field;
}

// Appends one line; the header goes first into a new file. Errors are ignored.
void TSessionTools::WriteHistory() {
  try {
    std::string path = FEnv.HistoryFile.empty() ? DefaultHistoryFile() : FEnv.HistoryFile;
    MakeFolders(std::filesystem::path(path).parent_path().string(), 0700);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && st.st_size == 0)
      text = "Start;End;Minutes;Role;Partner ID;Partner;Remote PC;Files sent;Files received;Chat messages\n";
    std::int64_t end = FEnv.WallMs();
    auto minutes = std::lround(static_cast<double>(end - FStart) / 60000.0);
    text += LocalTimeMinutesText(FStart) + ";" + LocalTimeMinutesText(end) + ";" + std::to_string(minutes) + ";" +
            (FIsViewer ? "Helper" : "Helped") + ";" + HistoryField(FPartnerID) + ";" + HistoryField(FPartnerName) +
            ";" + HistoryField(FRemoteInfo) + ";" + std::to_string(FFilesSent) + ";" +
            std::to_string(FFilesReceived) + ";" + std::to_string(FChats) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace kelvo
