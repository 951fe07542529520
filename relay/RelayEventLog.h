#pragma once
// The relay's event lines: the last 1000 in memory for the screen and the control socket, and
// every line appended to KelvoRelay.log, which rolls over to "KelvoRelay.log.1" past 5 MiB.
// Event() only stores the line and queues it: a thread of the log's own writes the file and
// calls OnLine, so a slow disk or a slow reader of the echo never holds up the caller (which
// may hold the registry lock). The queue is bounded; lines that do not fit are counted and the
// count is written once there is room again. The start-up line stays at the top of the memory
// list and is written again at the top of each new log generation.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/LogFile.h"
#include "base/TickClock.h"

namespace kelvo {

class TRelayEventLog {
 public:
  static constexpr std::size_t KMaxLines = 1000;
  static constexpr std::uint64_t KRollOverBytes = KRelayLogLimit;
  static constexpr std::size_t KQueueLimit = 4096;

  // An empty path keeps the events in memory only. AClock stamps the lines. AOnLine, when
  // given, gets every line on the writer thread (a console or journal echo).
  explicit TRelayEventLog(std::string ALogFile, const ITickClock& AClock = RealTickClock(),
                          std::function<void(const std::string&)> AOnLine = {});
  ~TRelayEventLog();  // writes what is queued, then stops the writer

  // Writes one event; control characters in the text are replaced first.
  void Event(std::string_view AText);
  // The start-up event, which is kept in view (see above).
  void StartEvent(std::string_view AText);

  std::vector<std::string> Lines() const;   // oldest first
  std::uint64_t Sequence() const;
  std::uint64_t Dropped() const;            // lines the writer never got
  const std::string& LogFile() const { return FLogFile; }
  // Waits until the writer has handled every line queued so far.
  void Flush();

 private:
  std::string Store(std::string_view AText);
  void Run();
  void WriteBatch(const std::vector<std::string>& ALines);

  std::string FLogFile;
  const ITickClock& FClock;
  std::function<void(const std::string&)> FOnLine;
  mutable std::mutex FLinesLock;
  std::condition_variable FWake, FIdle;
  std::deque<std::string> FLines;
  std::uint64_t FSeq = 0;
  std::string FStartLine;
  std::uint64_t FStartSeq = 0;
  std::vector<std::string> FQueue;
  std::uint64_t FQueued = 0, FHandled = 0, FDropped = 0, FDroppedReported = 0;
  bool FStop = false;
  std::thread FWriter;
};

}  // namespace kelvo
