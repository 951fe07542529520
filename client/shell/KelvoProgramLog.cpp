/*
 * Wraps a size-limited log file whose write exceptions are swallowed, and derives the log path
 * from the settings path by swapping its extension for .log.
 */
#include "client/shell/KelvoProgramLog.h"

namespace kelvo {

TProgramLog::TProgramLog(std::filesystem::path APath, const ITickClock& AClock)
    : FFile(std::move(APath), KProgramLogLimit, AClock) {}

void TProgramLog::Log(std::string_view AText) {
  try {
    FFile.Write(AText);
  } catch (...) {
    // The program log never raises.
  }
}

std::filesystem::path ProgramLogPath(const std::string& AUserIni) {
  return std::filesystem::path(AUserIni).replace_extension(".log");
}

}  // namespace kelvo
