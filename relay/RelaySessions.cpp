/*
 * Keeps the relay's log of finished help sessions: a tab-separated file appended through a queue,
 * the last KMaxEntries entries in memory, and an archive step that moves the file away. Each
 * session becomes one line via SupportSessionLine and is read back by ParseSupportSessionLine.
 * TLineFile lets callers queue lines under their own lock and write them later under its write
 * lock. TSupportLog keeps FRecent oldest first. Its archived entries sit at the front, counted by
 * FArchivedCount, so RecentText can hide them while Between still sees them. The file helpers
 * above TLineFile are shared by other line stores.
 */
#include "relay/RelaySessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "base/TimeText.h"

namespace kelvo {

namespace fs = std::filesystem;

TUnixClock SystemUnixClock() {
  return [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// Unix seconds are turned into milliseconds for LocalTimeText.
std::string LocalStampText(std::int64_t AUnix, bool AZeroEmpty) {
  if (AZeroEmpty && AUnix == 0) return "";
  return LocalTimeText(AUnix * 1000);
}

namespace {

bool Digits(std::string_view AText, std::size_t APos, std::size_t ACount, int& AValue) {
  AValue = 0;
  // The caller checks the length first, so every index read here is inside AText.
  for (std::size_t i = APos; i < APos + ACount; ++i) {
    if (AText[i] < '0' || AText[i] > '9') return false;
    AValue = AValue * 10 + (AText[i] - '0');
  }
  return true;
}

}  // namespace

std::int64_t ParseLocalStamp(std::string_view AText) {
  // Only the exact 19-character layout is accepted; any other length or separator gives 0, the
  // value callers treat as no time.
  if (AText.size() != 19 || AText[4] != '-' || AText[7] != '-' || AText[10] != ' ' || AText[13] != ':' ||
      AText[16] != ':')
    return 0;
  int Y, Mo, D, H, Mi, S;
  if (!Digits(AText, 0, 4, Y) || !Digits(AText, 5, 2, Mo) || !Digits(AText, 8, 2, D) || !Digits(AText, 11, 2, H) ||
      !Digits(AText, 14, 2, Mi) || !Digits(AText, 17, 2, S))
    return 0;
  // The day is only checked against 31 here; a day too large for its month is caught after mktime.
  if (Y < 1970 || Mo < 1 || Mo > 12 || D < 1 || D > 31 || H > 23 || Mi > 59 || S > 59) return 0;
  std::tm Tm{};
  Tm.tm_year = Y - 1900;
  Tm.tm_mon = Mo - 1;
  Tm.tm_mday = D;
  Tm.tm_hour = H;
  Tm.tm_min = Mi;
  Tm.tm_sec = S;
  // A tm_isdst of -1 lets mktime decide daylight saving for that local time.
  Tm.tm_isdst = -1;
  const std::time_t T = std::mktime(&Tm);
  // mktime moves an impossible day (31 April) into the next month: such a text is no date.
  if (T == static_cast<std::time_t>(-1) || Tm.tm_mday != D || Tm.tm_mon != Mo - 1) return 0;
  return static_cast<std::int64_t>(T);
}

std::int32_t ParseSeconds32(std::string_view AText) {
  // More than 10 digits would overflow the 32-bit range, so such text is rejected before parsing;
  // a 10-digit value is checked against the int32 maximum at the end.
  if (AText.empty() || AText.size() > 10) return 0;
  std::int64_t Value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return 0;
    Value = Value * 10 + (c - '0');
  }
  return Value > std::numeric_limits<std::int32_t>::max() ? 0 : static_cast<std::int32_t>(Value);
}

std::vector<std::string> ReadLastLines(const std::string& APath, std::size_t AMax) {
  std::string Text;
  if (!ReadFileText(APath, Text)) return {};
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  // A final line end does not add an empty line, because the loop stops once Start reaches the
  // size. Blank lines in the middle are kept as empty strings: "a\r\n\nb" gives {"a", "", "b"}.
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::size_t Stop = End;
    if (Stop > Start && Text[Stop - 1] == '\r') --Stop;
    Lines.emplace_back(Text, Start, Stop - Start);
    Start = End + 1;
  }
  // Only the newest AMax lines are kept. An AMax of 0 keeps none.
  if (Lines.size() > AMax) Lines.erase(Lines.begin(), Lines.end() - static_cast<std::ptrdiff_t>(AMax));
  return Lines;
}

bool AppendWithRoll(const std::string& APath, std::string_view AText, std::uint64_t ARollBytes) {
  std::error_code Ec;
  // The file is rolled before the append, not after it, so the file can grow past ARollBytes by
  // one text. A missing file makes file_size fail and skips the roll. Errors from remove and
  // rename are ignored, and the append then goes to the old file.
  const auto Size = fs::file_size(APath, Ec);
  if (!Ec && Size > ARollBytes) {
    fs::remove(APath + ".1", Ec);
    fs::rename(APath, APath + ".1", Ec);
  }
  const int Fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd < 0) return false;
  bool Ok = true;
  std::size_t Done = 0;
  while (Done < AText.size()) {
    const ssize_t N = ::write(Fd, AText.data() + Done, AText.size() - Done);
    // A write cut short by a signal is retried. A zero-byte write counts as a failure, so the loop
    // cannot spin forever.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      Ok = false;
      break;
    }
    Done += static_cast<std::size_t>(N);
  }
  return ::close(Fd) == 0 && Ok;
}

std::vector<std::string> SplitTabs(std::string_view ALine) {
  std::vector<std::string> Out;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t Tab = ALine.find('\t', Start);
    // Each tab ends a field, so "a\t\tb" gives {"a", "", "b"}, a trailing tab adds an empty last
    // field, and an empty line gives one empty field.
    Out.emplace_back(ALine.substr(Start, Tab == std::string_view::npos ? std::string_view::npos : Tab - Start));
    if (Tab == std::string_view::npos) return Out;
    Start = Tab + 1;
  }
}

std::string TrimSpaces(std::string_view AText) {
  const auto First = AText.find_first_not_of(" \t\r\n");
  // Text made only of whitespace gives the empty string.
  if (First == std::string_view::npos) return "";
  return std::string(AText.substr(First, AText.find_last_not_of(" \t\r\n") - First + 1));
}

std::string AsciiUpper(std::string_view AText) {
  std::string Out(AText);
  for (char& c : Out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Out;
}

std::string AsciiLower(std::string_view AText) {
  std::string Out(AText);
  for (char& c : Out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Out;
}

namespace {

// Tabs and line ends inside a field become spaces, so one session always stays one line with six
// fields.
std::string OneLine(std::string_view AText) {
  std::string Out(AText);
  for (char& c : Out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return Out;
}

}  // namespace

std::string SupportSessionLine(const TSupportSession& A) {
  return LocalStampText(A.Started) + "\t" + LocalStampText(A.Ended) + "\t" + std::to_string(A.Seconds) + "\t" +
         OneLine(A.HelperID) + "\t" + OneLine(A.HelpedID) + "\t" + OneLine(A.HelpedIP);
}

bool ParseSupportSessionLine(std::string_view ALine, TSupportSession& AOut) {
  auto F = SplitTabs(ALine);
  // Extra fields are ignored. Stamps or second counts that don't parse become 0 rather than
  // rejecting the line.
  if (F.size() < 6) return false;
  AOut.Started = ParseLocalStamp(F[0]);
  AOut.Ended = ParseLocalStamp(F[1]);
  AOut.Seconds = ParseSeconds32(F[2]);
  AOut.HelperID = F[3];
  AOut.HelpedID = F[4];
  AOut.HelpedIP = F[5];
  return true;
}

namespace {

std::vector<TSupportSession> LoadSessions(const std::string& APath, std::size_t AMax) {
  std::vector<TSupportSession> Out;
  // Lines with fewer than six fields are skipped, so the result can be shorter than AMax.
  for (const std::string& Line : ReadLastLines(APath, AMax)) {
    TSupportSession S;
    if (ParseSupportSessionLine(Line, S)) Out.push_back(std::move(S));
  }
  return Out;
}

// Writes all of AParts to a new file, flushed to disk; throws with the reason.
void WriteNewFile(const std::string& APath, const std::function<bool(int)>& AWrite) {
  const int Fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) throw std::runtime_error("Could not write " + APath + ": " + std::strerror(errno));
  // If AWrite fails, fsync is skipped. errno is saved before close, so the reported reason is the
  // one from the write or fsync step.
  const bool Ok = AWrite(Fd) && ::fsync(Fd) == 0;
  const int Err = errno;
  if (::close(Fd) != 0 || !Ok) throw std::runtime_error("Could not write " + APath + ": " + std::strerror(Err));
}

bool WriteAll(int AFd, const char* AData, std::size_t ASize) {
  while (ASize > 0) {
    const ssize_t N = ::write(AFd, AData, ASize);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    AData += N;
    ASize -= static_cast<std::size_t>(N);
  }
  return true;
}

}  // namespace

void TLineFile::Queue(std::string ALine) {
  std::lock_guard<std::mutex> Guard(FQueueLock);
  FQueue.push_back(std::move(ALine));
}

// The queue is swapped out under FQueueLock and written after that lock is released, so Queue
// never waits for disk I/O. The caller's FWriteLock keeps two flushes from interleaving their
// batches. Append errors are dropped.
void TLineFile::WriteQueued() {
  std::vector<std::string> Lines;
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    Lines.swap(FQueue);
  }
  for (const std::string& Line : Lines) AppendWithRoll(FPath, Line, FRollBytes);
}

void TLineFile::Flush() {
  std::lock_guard<std::mutex> Write(FWriteLock);
  WriteQueued();
}

TSupportLog::TSupportLog(const std::string& ADataDir, TUnixClock AClock)
    : FLines((fs::path(ADataDir) / "SupportSessions.txt").string(), KRollBytes),
      FArchivedFile((fs::path(ADataDir) / "SupportSessionsArchived.txt").string()),
      FClock(std::move(AClock)) {
  // The archived file is loaded first and the current log after it, so FRecent is oldest first and
  // the archived entries form its front. Each file adds at most KMaxEntries lines before Trim cuts
  // the total.
  FRecent = LoadSessions(FArchivedFile, KMaxEntries);
  FArchivedCount = FRecent.size();
  auto Current = LoadSessions(FLines.Path(), KMaxEntries);
  FRecent.insert(FRecent.end(), std::make_move_iterator(Current.begin()), std::make_move_iterator(Current.end()));
  Trim();
}

void TSupportLog::Trim() {
  if (FRecent.size() <= KMaxEntries) return;
  const std::size_t Drop = FRecent.size() - KMaxEntries;
  FRecent.erase(FRecent.begin(), FRecent.begin() + static_cast<std::ptrdiff_t>(Drop));
  // Dropped entries come from the front, which holds the archived ones first. For example, 100
  // archived plus 4950 current entries gives 5050. Trim drops 50, which leaves an archived count
  // of 50.
  FArchivedCount = FArchivedCount > Drop ? FArchivedCount - Drop : 0;
}

void TSupportLog::AddLater(const TSupportSession& ASession) {
  std::lock_guard<std::mutex> Guard(FLock);
  FRecent.push_back(ASession);
  Trim();
  // Only the queue is touched under FLock; the line reaches the file at the next Flush.
  FLines.Queue(SupportSessionLine(ASession) + "\r\n");
}

void TSupportLog::Flush() { FLines.Flush(); }

void TSupportLog::Add(const TSupportSession& ASession) {
  AddLater(ASession);
  // Flush runs after AddLater has released FLock, so the file write happens outside the log lock.
  Flush();
}

std::string TSupportLog::RecentText(std::size_t AMax) const {
  std::lock_guard<std::mutex> Guard(FLock);
  std::string Out;
  std::size_t Count = 0;
  // The loop walks from the newest entry back and stops at FArchivedCount, so archived entries are
  // never listed. An AMax of 0 never matches Count after the first increment, so there is no
  // limit.
  for (std::size_t i = FRecent.size(); i > FArchivedCount; --i) {
    if (AMax > 0 && Count == AMax) break;
    Out += SupportSessionLine(FRecent[i - 1]) + "\r\n";
    ++Count;
  }
  return Out;
}

std::vector<TSupportSession> TSupportLog::Between(std::int64_t AFrom, std::int64_t ATo) const {
  std::lock_guard<std::mutex> Guard(FLock);
  std::vector<TSupportSession> Out;
  for (const auto& S : FRecent)
    if (S.Ended >= AFrom && S.Ended < ATo) Out.push_back(S);
  return Out;
}

std::string TSupportLog::Archive(const std::string& AFolder) {
  std::lock_guard<std::mutex> Guard(FLock);
  // Lines still waiting for the file belong into the archive, and none may follow meanwhile.
  return FLines.Exclusive([&] { return ArchiveLocked(AFolder); });
}

std::string TSupportLog::ArchiveLocked(const std::string& AFolder) {
  const std::string& File = FLines.Path();
  std::error_code Ec;
  fs::create_directories(AFolder, Ec);
  if (!fs::is_directory(AFolder)) throw std::runtime_error("Could not make the folder " + AFolder);
  const std::int64_t Now = FClock();
  std::string Stamp = LocalStampText(Now);  // "yyyy-mm-dd hh:nn:ss" -> "yyyymmdd-hhnnss"
  std::string Compact;
  for (char c : Stamp)
    if (c >= '0' && c <= '9') Compact += c;
  // Only the 14 digits of the stamp are kept, and a dash after the eighth digit separates the date
  // from the time.
  Compact.insert(8, "-");
  const std::string Base = (fs::path(AFolder) / ("SupportSessions-" + Compact)).string();
  std::string Name = Base + ".txt";
  // If the name is taken, -2, -3 and so on are tried until a free name is found.
  for (int i = 2; fs::exists(Name, Ec); ++i) Name = Base + "-" + std::to_string(i) + ".txt";

  const std::string Temp = Name + ".tmp";
  try {
    WriteNewFile(Temp, [&](int AFd) {
      bool HasBytes = false;
      // The rolled file is copied first and the current log after it, so the archive stays oldest
      // first. A missing source is skipped.
      for (const std::string& Source : {File + ".1", File}) {
        std::ifstream In(Source, std::ios::binary);
        if (!In) continue;
        std::vector<char> Buf(1048576);
        bool First = true;
        while (In) {
          In.read(Buf.data(), static_cast<std::streamsize>(Buf.size()));
          std::size_t N = static_cast<std::size_t>(In.gcount());
          if (N == 0) break;
          std::size_t Skip = 0;
          // A UTF-8 byte order mark at the start of a later source is dropped once bytes have
          // already been written. The archive then has at most one mark, at its very start.
          if (First && HasBytes && N > 2 && static_cast<unsigned char>(Buf[0]) == 0xEF &&
              static_cast<unsigned char>(Buf[1]) == 0xBB && static_cast<unsigned char>(Buf[2]) == 0xBF)
            Skip = 3;
          First = false;
          if (!WriteAll(AFd, Buf.data() + Skip, N - Skip)) return false;
          HasBytes = HasBytes || N > Skip;
        }
        if (In.bad()) return false;
      }
      return true;
    });
    // The archive never replaces an existing file.
    if (::link(Temp.c_str(), Name.c_str()) != 0)
      throw std::runtime_error("Could not write " + Name + ": " + std::strerror(errno));
    fs::remove(Temp, Ec);
  } catch (...) {
    fs::remove(Temp, Ec);
    throw;
  }

  std::vector<TSupportSession> Keep;
  std::string KeepText;
  for (const auto& S : FRecent)
    if (S.Ended >= Now - KArchiveKeepSeconds) {
      Keep.push_back(S);
      KeepText += SupportSessionLine(S) + "\r\n";
    }
  std::string Error;
  // If this write fails, the new archive is removed and the log files are left in place, so the
  // store ends up as it was before.
  if (!WriteFileAtomic(FArchivedFile, std::string_view(KeepText), 0644, &Error)) {
    fs::remove(Name, Ec);
    throw std::runtime_error("Could not write " + FArchivedFile + ": " + Error);
  }
  fs::remove(File + ".1", Ec);
  fs::remove(File, Ec);
  FRecent = std::move(Keep);
  // Every kept entry now counts as archived, so RecentText shows nothing until new sessions are
  // added.
  FArchivedCount = FRecent.size();
  return Name;
}

}  // namespace kelvo
