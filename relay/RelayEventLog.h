#pragma once
// The relay's event lines: the last 1000 in memory for the screen and the control socket, and
// every line appended to KelvoRelay.log, which rolls over to "KelvoRelay.log.1" past 5 MiB.
// Callable from any thread; the memory list and the file each have their own lock, taken after
// the registry lock and never before it.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class TRelayEventLog {
 public:
  static constexpr std::size_t KMaxLines = 1000;
  static constexpr std::uint64_t KRollOverBytes = 5242880;

  // An empty path keeps the events in memory only.
  explicit TRelayEventLog(std::string ALogFile);

  // Writes one event; control characters in the text are replaced first.
  void Event(std::string_view AText);

  std::vector<std::string> Lines() const;   // oldest first
  std::uint64_t Sequence() const;
  const std::string& LogFile() const { return FLogFile; }

  // Local time text of a line; replaceable in tests.
  std::function<std::string()> Timestamp;
  // Called with each new line (after it is stored); for a console that echoes events.
  std::function<void(const std::string&)> OnLine;

 private:
  void AppendToFile(const std::string& ALine);

  std::string FLogFile;
  mutable std::mutex FLinesLock;
  std::deque<std::string> FLines;
  std::uint64_t FSeq = 0;
  std::mutex FFileLock;
};

// "yyyy-mm-dd hh:nn:ss" of the current local time.
std::string LocalTimeText();

}  // namespace kelvo
