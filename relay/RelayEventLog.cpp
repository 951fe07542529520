#include "relay/RelayEventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "relay/RelayText.h"

namespace kelvo {

std::string LocalTimeText() {
  std::time_t Now = std::time(nullptr);
  std::tm Tm{};
  localtime_r(&Now, &Tm);
  char Buf[32];
  std::strftime(Buf, sizeof Buf, "%Y-%m-%d %H:%M:%S", &Tm);
  return Buf;
}

TRelayEventLog::TRelayEventLog(std::string ALogFile) : Timestamp(LocalTimeText), FLogFile(std::move(ALogFile)) {}

void TRelayEventLog::Event(std::string_view AText) {
  std::string Line = Timestamp() + "  " + SafeText(AText, 1000);
  {
    std::lock_guard<std::mutex> Guard(FLinesLock);
    ++FSeq;
    FLines.push_back(Line);
    while (FLines.size() > KMaxLines) FLines.pop_front();
  }
  if (OnLine) OnLine(Line);
  AppendToFile(Line);
}

void TRelayEventLog::AppendToFile(const std::string& ALine) {
  if (FLogFile.empty()) return;
  std::lock_guard<std::mutex> Guard(FFileLock);
  struct stat St {};
  if (::stat(FLogFile.c_str(), &St) == 0 && static_cast<std::uint64_t>(St.st_size) > KRollOverBytes) {
    std::string Old = FLogFile + ".1";
    ::unlink(Old.c_str());
    ::rename(FLogFile.c_str(), Old.c_str());
  }
  int Fd = ::open(FLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (Fd < 0) return;  // the event stays in memory
  std::string Data = ALine + "\r\n";
  ssize_t Ignored = ::write(Fd, Data.data(), Data.size());
  (void)Ignored;
  ::close(Fd);
}

std::vector<std::string> TRelayEventLog::Lines() const {
  std::lock_guard<std::mutex> Guard(FLinesLock);
  return {FLines.begin(), FLines.end()};
}

std::uint64_t TRelayEventLog::Sequence() const {
  std::lock_guard<std::mutex> Guard(FLinesLock);
  return FSeq;
}

}  // namespace kelvo
