#pragma once
// The program log of the GUI, Kelvo.log next to the user's settings file: stamped lines, 2 MiB
// roll-over to Kelvo.log.1 (TLogFile). One object per process, shared by the main window, the
// relay client and the session; the session writes its "[sess]" lines through IKelvoLog.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/LogFile.h"

namespace kelvo {

class IKelvoLog {
 public:
  virtual ~IKelvoLog() = default;
  // One entry; never throws, write errors are ignored.
  virtual void Log(std::string_view AText) = 0;
};

class TProgramLog final : public IKelvoLog {
 public:
  explicit TProgramLog(std::filesystem::path APath, const ITickClock& AClock = RealTickClock());
  void Log(std::string_view AText) override;
  // The session's lines carry the "[sess] " prefix.
  void LogSession(std::string_view AText) { Log("[sess] " + std::string(AText)); }
  const std::filesystem::path& Path() const { return FFile.Path(); }

 private:
  TLogFile FFile;
};

// Kelvo.log beside the user's Kelvo.ini.
std::filesystem::path ProgramLogPath(const std::string& AUserIni);

}  // namespace kelvo
