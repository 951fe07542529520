#include "relay/RelayEventLog.h"

#include "base/SanitizeText.h"
#include "base/TimeText.h"

namespace kelvo {

TRelayEventLog::TRelayEventLog(std::string ALogFile, const ITickClock& AClock)
    : FLogFile(std::move(ALogFile)), FClock(AClock) {
  if (!FLogFile.empty()) FLog = std::make_unique<TLogFile>(FLogFile, KRollOverBytes, FClock);
}

void TRelayEventLog::Event(std::string_view AText) {
  // Nothing a client sent can break the line or reach the terminal as a control sequence.
  std::string Line = LocalTimeText(FClock.UnixMs()) + "  " + SanitizeText(AText, 1000);
  {
    std::lock_guard<std::mutex> Guard(FLinesLock);
    ++FSeq;
    FLines.push_back(Line);
    while (FLines.size() > KMaxLines) FLines.pop_front();
  }
  if (OnLine) OnLine(Line);
  if (FLog) FLog->AppendLine(Line);  // a failure leaves the event in memory only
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
