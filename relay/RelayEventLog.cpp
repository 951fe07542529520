/*
 * Keeps the relay's event lines in memory and hands them to a writer thread that echoes them and
 * appends them to the log file. Event and StartEvent call Store under FLinesLock, which stamps and
 * sanitizes the line, adds it to the in-memory ring and, while there is room, to the bounded
 * queue. Run waits on FWake, swaps out the queue, and releases the lock while WriteBatch echoes
 * and writes. It then raises FHandled and notifies FIdle, which is what Flush waits for. The
 * destructor sets FStop, and Run drains everything pending before it exits.
 */
#include "relay/RelayEventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/SanitizeText.h"
#include "base/TimeText.h"

namespace kelvo {

namespace {

// The log is opened without following a symbolic link and is readable by its owner only.
int OpenLog(const std::string& APath) {
  // O_APPEND puts every write at the current end of the file. The fchmod reapplies 0600 because
  // open's mode only applies to a newly created file, and then after the umask.
  int Fd = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd >= 0) ::fchmod(Fd, 0600);
  return Fd;
}

void WriteAll(int AFd, const std::string& AData) {
  std::size_t Done = 0;
  while (Done < AData.size()) {
    ssize_t N = ::write(AFd, AData.data() + Done, AData.size() - Done);
    // An interrupted write is retried; a zero or failed result ends the loop, and the rest of the
    // data is not written.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Done += static_cast<std::size_t>(N);
  }
}

}  // namespace

TRelayEventLog::TRelayEventLog(std::string ALogFile, const ITickClock& AClock,
                               std::function<void(const std::string&)> AOnLine)
    : FLogFile(std::move(ALogFile)), FClock(AClock), FOnLine(std::move(AOnLine)) {
  FWriter = std::thread([this] { Run(); });
}

TRelayEventLog::~TRelayEventLog() {
  {
    std::lock_guard<std::mutex> Guard(FLinesLock);
    // FStop is set under the lock so the writer's wait predicate cannot miss it, and join returns
    // only after Run has drained the queue.
    FStop = true;
  }
  FWake.notify_all();
  if (FWriter.joinable()) FWriter.join();
}

std::string TRelayEventLog::Store(std::string_view AText) {
  // Nothing a client sent can break the line or reach the terminal as a control sequence.
  std::string Line = LocalTimeText(FClock.UnixMs()) + "  " + SanitizeText(AText, 1000);
  // FSeq counts every line ever stored, not only those kept; Lines() relies on this to number the
  // oldest kept line.
  ++FSeq;
  FLines.push_back(Line);
  while (FLines.size() > KMaxLines) FLines.pop_front();
  // With KQueueLimit (4096) lines already waiting, the line still enters the memory list but
  // reaches the file only as part of the drop count.
  if (FQueue.size() < KQueueLimit) {
    FQueue.push_back(Line);
    ++FQueued;
  } else {
    ++FDropped;
  }
  return Line;
}

void TRelayEventLog::Event(std::string_view AText) {
  {
    std::lock_guard<std::mutex> Guard(FLinesLock);
    Store(AText);
  }
  FWake.notify_one();
}

void TRelayEventLog::StartEvent(std::string_view AText) {
  {
    std::lock_guard<std::mutex> Guard(FLinesLock);
    FStartLine = Store(AText);
    // After Store, FSeq is the start line's own sequence number.
    FStartSeq = FSeq;
  }
  FWake.notify_one();
}

std::vector<std::string> TRelayEventLog::Lines() const {
  std::lock_guard<std::mutex> Guard(FLinesLock);
  std::vector<std::string> Out;
  Out.reserve(FLines.size() + 1);
  // Example: FSeq 1500 with 1000 lines kept gives Oldest 501. If the start line was number 1, it
  // goes first and the oldest kept line is skipped, so the result stays at 1000 lines.
  const std::uint64_t Oldest = FSeq - FLines.size() + 1;
  auto From = FLines.begin();
  if (!FStartLine.empty() && FStartSeq < Oldest) {
    Out.push_back(FStartLine);
    ++From;
  }
  Out.insert(Out.end(), From, FLines.end());
  return Out;
}

std::uint64_t TRelayEventLog::Sequence() const {
  std::lock_guard<std::mutex> Guard(FLinesLock);
  return FSeq;
}

std::uint64_t TRelayEventLog::Dropped() const {
  std::lock_guard<std::mutex> Guard(FLinesLock);
  return FDropped;
}

void TRelayEventLog::Flush() {
  std::unique_lock<std::mutex> Guard(FLinesLock);
  // Target is read once on entry, so lines queued later do not prolong the wait; FStop also ends
  // it.
  const std::uint64_t Target = FQueued;
  FIdle.wait(Guard, [&] { return FHandled >= Target || FStop; });
}

void TRelayEventLog::WriteBatch(const std::vector<std::string>& ALines) {
  if (FOnLine)
    for (const auto& Line : ALines) FOnLine(Line);
  if (FLogFile.empty()) return;
  int Fd = OpenLog(FLogFile);
  if (Fd < 0) return;  // the events stay in memory only
  std::string StartLine;
  struct stat St {};
  // Size is checked before this batch is written, so a file can exceed KRollOverBytes by one
  // batch. FStartLine is read under FLinesLock because WriteBatch runs without the lock.
  if (::fstat(Fd, &St) == 0 && static_cast<std::uint64_t>(St.st_size) > KRollOverBytes) {
    // rename replaces the previous generation in one step; the new file starts with the
    // start-up line so that the server key stays on record.
    ::close(Fd);
    // When the rename fails, this batch reaches only the echo, not the file.
    if (::rename(FLogFile.c_str(), (FLogFile + ".1").c_str()) != 0) return;
    Fd = OpenLog(FLogFile);
    if (Fd < 0) return;
    std::lock_guard<std::mutex> Guard(FLinesLock);
    StartLine = FStartLine;
  }
  std::string Data;
  if (!StartLine.empty()) Data += StartLine + "\r\n";
  for (const auto& Line : ALines) Data += Line + "\r\n";
  WriteAll(Fd, Data);
  ::close(Fd);
}

void TRelayEventLog::Run() {
  std::unique_lock<std::mutex> Guard(FLinesLock);
  for (;;) {
    // Waking on an unreported drop count lets the drop notice be written even when the queue is
    // empty.
    FWake.wait(Guard, [&] { return FStop || !FQueue.empty() || FDropped != FDroppedReported; });
    // Stopping waits until the queue is empty and every drop has been reported, so shutdown loses
    // nothing already queued.
    if (FQueue.empty() && FDropped == FDroppedReported && FStop) break;
    std::vector<std::string> Batch;
    Batch.swap(FQueue);
    // Upto is taken together with the batch under the lock; storing it in FHandled after the write
    // tells Flush that every line queued up to then has been handled.
    const std::uint64_t Upto = FQueued;
    const std::uint64_t Dropped = FDropped - FDroppedReported;
    FDroppedReported = FDropped;
    Guard.unlock();
    if (Dropped > 0)
      Batch.push_back(LocalTimeText(FClock.UnixMs()) + "  " + std::to_string(Dropped) +
                      " event line(s) were not written: the log could not keep up");
    WriteBatch(Batch);
    Guard.lock();
    FHandled = Upto;
    FIdle.notify_all();
  }
}

}  // namespace kelvo
