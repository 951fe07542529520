/*
 * Appends event lines to the file named by KELVO_EVENT_LOG, one write call per line; a failed
 * write is not reported.
 */
#include "client/shell/KelvoEventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/SanitizeText.h"

namespace kelvo {

std::unique_ptr<TEventLog> TEventLog::FromEnvironment() {
  const char* path = std::getenv("KELVO_EVENT_LOG");
  if (!path || !*path) return nullptr;
  // Mode 0600 applies only when the file is created, and O_CLOEXEC keeps the descriptor from child
  // programs.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<TEventLog>(fd);
}

TEventLog::~TEventLog() {
  if (FFd >= 0) ::close(FFd);
}

void TEventLog::Line(std::string_view AText) {
  const std::string line = SanitizeText(AText) + "\n";
  // O_APPEND and one write per line: lines of several processes never interleave.
  const ssize_t written = ::write(FFd, line.data(), line.size());
  (void)written;
}

}  // namespace kelvo
