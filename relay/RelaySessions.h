#pragma once
// The session log: one line per finished help session in SupportSessions.txt, the last 5000 in
// memory, and the archive that moves the log out of sight while the last 62 days still count
// for usage reports. Also the small file helpers the relay's line stores share.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Wall clock in Unix seconds; the stores take one so that tests can move time.
using TUnixClock = std::function<std::int64_t()>;
TUnixClock SystemUnixClock();

// "yyyy-mm-dd hh:nn:ss" in local time; 0 gives the empty text when AZeroEmpty is set.
std::string LocalStampText(std::int64_t AUnix, bool AZeroEmpty = false);
// The reverse of LocalStampText; anything else (or an impossible date) gives 0.
std::int64_t ParseLocalStamp(std::string_view AText);
// A whole-seconds count of a store line: decimal digits that fit 32 bits, else 0.
std::int32_t ParseSeconds32(std::string_view AText);

// The last AMax lines of a UTF-8 text file (CR LF or LF ends; an unreadable or missing file has
// none).
std::vector<std::string> ReadLastLines(const std::string& APath, std::size_t AMax);
// Moves APath to APath + ".1" (replacing it) once it is larger than ARollBytes, then appends
// AText. False on any file error.
bool AppendWithRoll(const std::string& APath, std::string_view AText, std::uint64_t ARollBytes);
// Text split at every tab (empty fields count).
std::vector<std::string> SplitTabs(std::string_view ALine);
// Spaces, tabs, CR and LF removed at both ends.
std::string TrimSpaces(std::string_view AText);
// ASCII letters changed; other bytes (UTF-8 included) kept.
std::string AsciiUpper(std::string_view AText);
std::string AsciiLower(std::string_view AText);

// A log file that lines reach in the order they were queued: owners queue under their own lock
// and write with Flush, outside every other lock. Write errors are ignored.
class TLineFile {
 public:
  TLineFile(std::string APath, std::uint64_t ARollBytes) : FPath(std::move(APath)), FRollBytes(ARollBytes) {}
  const std::string& Path() const { return FPath; }
  void Queue(std::string ALine);
  void Flush();
  // Runs AWork with every queued line written and no other writer until it returns.
  template <class TWork>
  auto Exclusive(TWork AWork) {
    std::lock_guard<std::mutex> Write(FWriteLock);
    WriteQueued();
    return AWork();
  }

 private:
  void WriteQueued();  // FWriteLock held

  std::string FPath;
  std::uint64_t FRollBytes;
  std::mutex FQueueLock, FWriteLock;
  std::vector<std::string> FQueue;
};

struct TSupportSession {
  std::int64_t Started = 0, Ended = 0;  // Unix seconds, shown in local time
  std::int32_t Seconds = 0;
  std::string HelperID, HelpedID, HelpedIP;
};

std::string SupportSessionLine(const TSupportSession& ASession);  // without the line end
bool ParseSupportSessionLine(std::string_view ALine, TSupportSession& AOut);

class TSupportLog {
 public:
  static constexpr std::size_t KMaxEntries = 5000;
  static constexpr std::uint64_t KRollBytes = 5242880;
  static constexpr std::int64_t KArchiveKeepSeconds = 62 * 86400;

  explicit TSupportLog(const std::string& ADataDir, TUnixClock AClock = SystemUnixClock());

  // Keeps the entry in memory and appends it to the file; file errors are ignored.
  void Add(const TSupportSession& ASession);
  // The same in two steps: memory now, the file at the next Flush, in the order added. The relay
  // core adds under its registry lock and flushes after releasing it.
  void AddLater(const TSupportSession& ASession);
  void Flush();

  // Newest first, CR LF after each line, archived entries left out; AMax 0 = all.
  std::string RecentText(std::size_t AMax) const;
  // Entries (archived ones too) with AFrom <= Ended < ATo, oldest first.
  std::vector<TSupportSession> Between(std::int64_t AFrom, std::int64_t ATo) const;
  std::string FileName() const { return FLines.Path(); }
  // Copies the log into AFolder and keeps only the last 62 days, out of sight of RecentText.
  // Returns the archive's path; throws std::runtime_error with a message for the user.
  std::string Archive(const std::string& AFolder);

 private:
  void Trim();
  std::string ArchiveLocked(const std::string& AFolder);

  mutable std::mutex FLock;
  TLineFile FLines;  // SupportSessions.txt
  std::string FArchivedFile;
  TUnixClock FClock;
  std::vector<TSupportSession> FRecent;  // oldest first
  std::size_t FArchivedCount = 0;
};

}  // namespace kelvo
