// The relay's address-book store, pairing codes, and the life of the stores inside TRelay.
#include <filesystem>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "base/Hex.h"
#include "protocol/RelayCommands.h"
#include "relay/RelayCore.h"
#include "relay/RelayText.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// Book commands from one client are counted in windows of this length; see BookWindowFull for how
// a window starts and resets.
constexpr std::uint64_t KBookWindowMs = 10000;
constexpr int KBookCommandsPerWindow = 40;
constexpr std::size_t KBookUploadsMax = 200;
constexpr int KBookUploadsPerIp = 20;
constexpr int KBooksMax = 2000;
constexpr std::uint64_t KBookUploadLifeMs = 60000;
// The largest encrypted pairing blob accepted, counted in base64 characters.
constexpr std::size_t KPairBlobMax = 256;
constexpr int KPairsPerIp = 10;
constexpr std::size_t KPairsMax = 500;
// A pairing code lives 10 minutes from its upload. After its first fetch, only the first fetcher's
// IP may fetch it again, and only for KPairRefetchMs.
constexpr std::uint64_t KPairLifeMs = 600000;
constexpr std::uint64_t KPairRefetchMs = 30000;
constexpr std::uint64_t KIntakeUploadLifeMs = 120000;
constexpr std::uint64_t KHourMs = 3600000;
constexpr std::uint64_t KPendingReportLifeMs = 86400000;
constexpr std::uint64_t KUsageCheckMs = 60000;

// Accepts at most two characters, so the value fits in 0..99 and the cast to unsigned cannot lose
// bits. For example, "7" gives 7, while "100" is refused by its length before it is parsed.
bool SmallNumber(std::string_view AWord, unsigned& AValue) {
  std::uint64_t V = 0;
  if (AWord.size() > 2 || !ParseNumberWord(AWord, V)) return false;
  AValue = static_cast<unsigned>(V);
  return true;
}

template <class TMap, class TPred>
void EraseIf(TMap& AMap, TPred APred) {
  // The erase result is taken as the next iterator, so the loop stays valid after removing an
  // element. Only the mapped values are passed to the predicate.
  for (auto It = AMap.begin(); It != AMap.end();) It = APred(It->second) ? AMap.erase(It) : std::next(It);
}

}  // namespace

// ---------------------------------------------------------------- book files

std::string BookKeyOf(std::string_view ASecretHex) {
  // The file name comes from the SHA-256 of the secret's bytes, not from the secret itself. The
  // hex is forced to lower case so the file name matches IsBookFileStem and stays the same on
  // every run.
  return AsciiLower(BytesToHex(Sha256(HexToBytes(ASecretHex))));
}

bool ParseBookStamp(std::string_view AWord, std::uint64_t& AStamp) {
  // Nineteen digits at most keeps every accepted value below 10^19, which fits in 64 bits. Zero is
  // refused so that a stamp of 0 never stands for a real version.
  return AWord.size() <= 19 && ParseNumberWord(AWord, AStamp) && AStamp > 0;
}

bool IsBookFileStem(std::string_view AStem) { return IsHexWord(AStem, 64); }

std::optional<TBookFile> ParseBookFile(std::string_view AText) {
  std::vector<std::string_view> Lines;
  // Text that ends without CR LF, including a final line missing it, makes the whole file invalid
  // rather than being cut short. Empty text gives no lines and fails the count check below.
  while (!AText.empty()) {
    const auto End = AText.find("\r\n");
    if (End == std::string_view::npos) return std::nullopt;  // every line ends with CR LF
    Lines.push_back(AText.substr(0, End));
    AText.remove_prefix(End + 2);
  }
  TBookFile Book;
  std::uint64_t Count = 0;
  // Worked example: "5\r\n2\r\nAA==\r\nBB==\r\n" gives four lines, stamp 5 and count 2, and 2 + 2
  // = 4 lines passes. A file with an extra or a missing part line is refused as a whole.
  if (Lines.size() < 3 || !ParseBookStamp(Lines[0], Book.Stamp) || Lines[1].size() > 2 ||
      !ParseNumberWord(Lines[1], Count) || Count < 1 || Count > KBookPartsMax || Lines.size() != 2 + Count)
    return std::nullopt;
  for (std::size_t i = 2; i < Lines.size(); ++i) {
    if (Lines[i].empty() || Lines[i].size() > KBookPartMax || !IsBase64Word(Lines[i])) return std::nullopt;
    Book.Parts.emplace_back(Lines[i]);
  }
  return Book;
}

std::string BookFileText(const TBookFile& ABook) {
  // Writes the exact form ParseBookFile reads: the stamp, the part count, then one part per line,
  // each ending in CR LF, including the last.
  std::string Out = std::to_string(ABook.Stamp) + "\r\n" + std::to_string(ABook.Parts.size()) + "\r\n";
  for (const auto& P : ABook.Parts) Out += P + "\r\n";
  return Out;
}

namespace {

std::optional<TBookFile> ReadBook(const std::string& APath) {
  std::string Text;
  // The 64 KiB read cap is above the largest valid file (16 parts of 900 characters plus headers).
  // An empty path means there is no data folder, and it reads as "no book".
  if (APath.empty() || !ReadFileText(APath, Text, 64 * 1024)) return std::nullopt;
  return ParseBookFile(Text);
}

}  // namespace

// ---------------------------------------------------------------- lock and life of the stores

TRelay::TCoreLock::TCoreLock(TRelay& ARelay) : FRelay(ARelay) {
  FRelay.FLock.lock();
  // FLock is recursive, so the depth counts nesting. Only the outermost guard collects the
  // deferred jobs.
  ++FRelay.FLockDepth;
}

TRelay::TCoreLock::~TCoreLock() {
  std::vector<std::function<void()>> Jobs;
  // The depth is lowered and the job list taken while the lock is still held. Jobs queued by
  // nested guards therefore wait until the outermost one releases the lock.
  if (--FRelay.FLockDepth == 0) Jobs.swap(FRelay.FDeferred);
  FRelay.FLock.unlock();
  // Deferred jobs run after FLock is unlocked, so disk and mail work never blocks other threads
  // waiting on the lock. An exception from one job is logged, and the remaining jobs still run.
  for (auto& Job : Jobs) {
    try {
      Job();
    } catch (const std::exception& E) {
      FRelay.Event(std::string("Store: ") + E.what());
    }
  }
}

std::string TRelay::BookPath(const std::string& AKey) const {
  // Returns an empty path when there is no data folder. Callers treat that as "nothing stored" and
  // "cannot save".
  return FBookDir.empty() ? std::string() : (fs::path(FBookDir) / (AKey + ".txt")).string();
}

void TRelay::StartStores() {
  if (FOptions.DataDir.empty()) return;
  FBookDir = (fs::path(FOptions.DataDir) / "Books").string();
  LoadBrand();
  // Must follow the setting of FBookDir. CountBooks returns 0 without scanning while FBookDir is
  // empty.
  CountBooks();
  FSessions = std::make_unique<TSupportLog>(FOptions.DataDir, [this] { return WallClock(); });
  FReports = std::make_unique<TReportLog>(FOptions.DataDir);
  FUptime = std::make_unique<TUptimeTracker>(FOptions.DataDir, [this] { return WallClock(); });
}

void TRelay::StopStores() {
  if (FUptime) FUptime->Stop();
  if (FSessions) FSessions->Flush();
  if (FReports) FReports->Flush();
}

int TRelay::CountBooks() {
  if (FBookDir.empty()) return 0;
  int Count = 0;
  std::error_code Ec;
  if (fs::exists(FBookDir, Ec)) {
    // Uses the error_code forms so a folder that cannot be read stops the scan instead of
    // throwing. Only files named with 64 hex digits plus ".txt" are counted.
    for (fs::directory_iterator It(FBookDir, Ec), End; !Ec && It != End; It.increment(Ec))
      if (It->path().extension() == ".txt" && IsBookFileStem(It->path().stem().string())) ++Count;
  }
  if (Ec) {
    Event("Could not count the address books in " + FBookDir + ": " + Ec.message());
    // On a scan error the previous count is kept, so a passing error does not reset the limit
    // check to zero.
    return FBookCount;
  }
  FBookCount = Count;
  Event(std::to_string(Count) + " address book(s) stored");
  return Count;
}

void TRelay::SweepStores() {
  const std::uint64_t Now = FNow;
  // An upload marked Storing is kept even when old, because StoreBook must still find it to record
  // its answer. After storing, Started is reset, so the finished upload lingers another minute to
  // answer repeated parts.
  EraseIf(FBookUploads, [&](const TBookUpload& U) { return Now - U.Started > KBookUploadLifeMs && !U.Storing; });
  EraseIf(FFeedback, [&](const TFeedbackUpload& U) { return Now - U.Started > KIntakeUploadLifeMs; });
  EraseIf(FReportUploads, [&](const TFeedbackUpload& U) { return Now - U.Started > KIntakeUploadLifeMs; });
  EraseIf(FFeedbackRates, [&](const TFeedbackRate& R) { return Now - R.WindowStart > KHourMs; });
  EraseIf(FReportRates, [&](const TFeedbackRate& R) { return Now - R.WindowStart > KHourMs; });
  EraseIf(FPendingReports, [&](const TPendingReport& P) { return Now - P.Created > KPendingReportLifeMs; });
  // Example: a code fetched first at minute 2 is dropped once 30 s have passed since that fetch,
  // well before its 10-minute life ends.
  EraseIf(FPairs, [&](const TPairEntry& P) {
    return Now - P.Created > KPairLifeMs || (!P.FetchedBy.empty() && Now - P.FetchedAt > KPairRefetchMs);
  });
  // Once a second outside the lock: the uptime heartbeat, and every minute the usage report.
  if (FUptime)
    Defer([this] {
      const std::string Text = FUptime->Beat();
      if (!Text.empty()) Event("Uptime: " + Text);
    });
  // FReportChecked makes the first sweep run the check at once. After that the check runs at most
  // once per KUsageCheckMs.
  if (!FOptions.DataDir.empty() && (!FReportChecked || Now - FLastReportCheck >= KUsageCheckMs)) {
    FReportChecked = true;
    FLastReportCheck = Now;
    Defer([this] {
      try {
        UsageReportCheck();
      } catch (const std::exception& E) {
        Event(std::string("Usage report: ") + E.what());
      }
    });
  }
}

// ---------------------------------------------------------------- commands

bool TRelay::BookWindowFull(TClientRec& ARec) {
  // A window starts on the first counted command, or once 10 s have passed since the window began.
  // Example: 40 commands inside one window pass, and the 41st gets the rate error until the window
  // resets.
  if (ARec.BookCommands == 0 || FNow - ARec.BookWindowStart > KBookWindowMs) {
    ARec.BookWindowStart = FNow;
    ARec.BookCommands = 0;
  }
  if (ARec.BookCommands >= KBookCommandsPerWindow) {
    ++FStats.RateLimited;
    SendText(ARec, BuildErr(KErrBookRate));
    return true;
  }
  ++ARec.BookCommands;
  return false;
}

void TRelay::HandleBookPut(TClientRec& ARec, const TWords& AWords) {
  if (BookWindowFull(ARec)) return;
  std::uint64_t Stamp = 0;
  unsigned Index = 0, Count = 0;
  // Takes six words: the command, a 64-hex secret, a stamp, a part index, a part count and one
  // base64 part. The index must be below the count, and the count must be 1..16.
  if (AWords.size() != 6 || !IsHexWord(AWords[1], 64) || !ParseBookStamp(AWords[2], Stamp) ||
      !SmallNumber(AWords[3], Index) || !SmallNumber(AWords[4], Count) || AWords[5].empty() ||
      AWords[5].size() > KBookPartMax || !IsBase64Word(AWords[5]) || Count < 1 || Count > KBookPartsMax ||
      Index >= Count) {
    SendText(ARec, BuildErr(KErrBadRequest));
    return;
  }
  const std::string Key = BookKeyOf(AWords[1]);
  // The stamp is part of the upload key, so uploads of two versions of the same book are collected
  // apart.
  const std::string UploadKey = Key + " " + std::to_string(Stamp);
  auto It = FBookUploads.find(UploadKey);
  // A repeated upload with a different part count restarts from nothing. A completed upload being
  // written is left alone so StoreBook can still find it.
  if (It != FBookUploads.end() && It->second.Total != Count && !It->second.Storing) {
    FBookUploads.erase(It);
    It = FBookUploads.end();
  }
  if (It == FBookUploads.end()) {
    TIpLimit& Limit = IpLimit(ARec.PublicIPValue);
    if (FBookUploads.size() >= KBookUploadsMax || Limit.BookUploads >= KBookUploadsPerIp) {
      ++FStats.RateLimited;
      SendText(ARec, BuildErr(KErrBookRate));
      return;
    }
    std::error_code Ec;
    // At the book limit, a new upload is still allowed when it would replace a book file that
    // already exists. StoreBook checks the limit again under FBookLock.
    if (FBookCount >= KBooksMax && !fs::exists(BookPath(Key), Ec)) {
      SendText(ARec, BuildErr(KErrBookFull));
      return;
    }
    ++Limit.BookUploads;
    TBookUpload U;
    U.Key = Key;
    U.Stamp = Stamp;
    U.Total = Count;
    U.Parts.resize(Count);
    U.Started = FNow;
    It = FBookUploads.emplace(UploadKey, std::move(U)).first;
  }
  TBookUpload& U = It->second;
  // Every part, including a repeat, is acknowledged first. When the upload already has its final
  // answer, that answer is sent again, so a client that lost the reply can get it by re-sending a
  // part.
  SendText(ARec, BuildBookPartOk(Stamp, Index));
  if (!U.Answer.empty()) {
    SendText(ARec, U.Answer);
    return;
  }
  if (U.Storing || Index >= U.Parts.size()) return;  // the result is on its way
  // A part that was already received is not replaced or counted again, so Received reaches Total
  // only once each index has arrived.
  if (U.Parts[Index].empty()) {
    U.Parts[Index] = std::string(AWords[5]);
    ++U.Received;
  }
  if (U.Received < U.Total) return;
  U.Storing = true;
  // The write (with its flush to disk) runs after FLock is released; the answer follows it.
  Defer([this, RecKey = ARec.Key, UploadKey, Describe = Describe(ARec)] { StoreBook(RecKey, UploadKey, Describe); });
}

// Runs as a deferred job, without FLock held at the start. It takes FLock only briefly to move the
// parts out, writes the file under FBookLock, and takes FLock again to record and send the answer.
void TRelay::StoreBook(std::uint64_t ARecKey, const std::string& AUploadKey, const std::string& ADescribe) {
  TBookFile Book;
  std::string Key;
  {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    auto It = FBookUploads.find(AUploadKey);
    if (It == FBookUploads.end()) return;
    Key = It->second.Key;
    Book.Stamp = It->second.Stamp;
    // The parts are moved out under the lock, so the slow write below works on a private copy.
    Book.Parts = std::move(It->second.Parts);
    It->second.Parts.clear();
  }
  const std::string Short = Key.substr(0, 8), Stamp = std::to_string(Book.Stamp);
  std::string Answer;
  {
    // One writer at a time: the version check and the write of a book are one step.
    std::lock_guard<std::mutex> Writer(FBookLock);
    const std::string Path = BookPath(Key);
    std::error_code Ec;
    const bool Exists = !Path.empty() && fs::exists(Path, Ec);
    auto Stored = ReadBook(Path);
    // Only a strictly newer stored stamp refuses the upload. An equal stamp is written over the
    // stored file.
    if (Stored && Stored->Stamp > Book.Stamp) {
      Event("Address book " + Short + " from " + ADescribe + " refused: version " + Stamp +
            " is older than the stored " + std::to_string(Stored->Stamp));
      Answer = BuildErr(KErrBookOlder, std::to_string(Stored->Stamp));
    } else if (!Exists && FBookCount >= KBooksMax) {
      Event("Address book " + Short + " from " + ADescribe + " refused: " + std::to_string(FBookCount.load()) +
            " books stored already");
      Answer = BuildErr(KErrBookFull);
    } else {
      std::string Error = Path.empty() ? std::string("no data folder") : std::string();
      if (Error.empty()) {
        fs::create_directories(FBookDir, Ec);
        // The file is written through WriteFileAtomic with mode 0600. A failure is reported
        // through Error, which leaves Answer empty.
        WriteFileAtomic(Path, std::string_view(BookFileText(Book)), 0600, &Error);
      }
      if (!Error.empty()) {
        Event("Could not save address book " + Short + " from " + ADescribe + ": " + Error);
      } else {
        if (!Exists) ++FBookCount;
        Event("Address book " + Short + " saved by " + ADescribe + " (version " + Stamp + ", " +
              std::to_string(Book.Parts.size()) + " part(s))");
        Answer = BuildBookPutOk(Book.Stamp);
      }
    }
  }
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  auto It = FBookUploads.find(AUploadKey);
  if (It != FBookUploads.end()) {
    // An empty answer means the write failed. The upload is dropped and no reply is sent.
    // Otherwise the answer is cached, and Started is reset for the sweep.
    if (Answer.empty()) {
      FBookUploads.erase(It);
    } else {
      It->second.Answer = Answer;
      It->second.Storing = false;
      It->second.Started = FNow;
    }
  }
  // The client is looked up again by key because it may have gone away while the file was written.
  auto Rec = FClients.find(ARecKey);
  if (!Answer.empty() && Rec != FClients.end()) SendText(*Rec->second, Answer);
}

void TRelay::HandleBookGet(TClientRec& ARec, const TWords& AWords) {
  if (BookWindowFull(ARec)) return;
  if (AWords.size() != 2 || !IsHexWord(AWords[1], 64)) {
    SendText(ARec, BuildErr(KErrBadRequest));
    return;
  }
  const std::string Key = BookKeyOf(AWords[1]);
  // A missing, unreadable or malformed file all give the same "none" reply.
  auto Book = ReadBook(BookPath(Key));
  if (!Book) {
    SendText(ARec, BuildBookNone());
    Event("Address book " + Key.substr(0, 8) + " asked for by " + Describe(ARec) + ": none stored");
    return;
  }
  const auto Count = static_cast<unsigned>(Book->Parts.size());
  // Each stored part goes out as its own message, carrying its index and the total count.
  for (unsigned i = 0; i < Count; ++i) SendText(ARec, BuildBook(Book->Stamp, i, Count, Book->Parts[i]));
  Event("Address book " + Key.substr(0, 8) + " sent to " + Describe(ARec) + " (version " +
        std::to_string(Book->Stamp) + ", " + std::to_string(Count) + " part(s))");
}

void TRelay::HandleBookPair(TClientRec& ARec, const TWords& AWords) {
  const bool Put = AWords.size() == 4 && AWords[1] == KWordPut;
  const bool Get = AWords.size() == 3 && AWords[1] == KWordGet;
  // A put has four words and a get has three. Both need a 32-hex code, and a put also needs a
  // base64 blob of 1..256 characters.
  if ((!Put && !Get) || !IsHexWord(AWords[2], 32) ||
      (Put && (AWords[3].empty() || AWords[3].size() > KPairBlobMax || !IsBase64Word(AWords[3])))) {
    SendText(ARec, BuildErr(KErrBookPairBad));
    return;
  }
  // Codes are stored in upper case, so a lookup does not depend on hex case. Replies echo the code
  // as the client sent it.
  const std::string Code = AsciiUpper(AWords[2]);
  TIpLimit& Limit = IpLimit(ARec.PublicIPValue);
  if (Put) {
    // At the global limit, a code that is already stored may still be replaced. A replacement
    // clears the earlier fetch record through the reset on the next lines.
    if (Limit.PairPuts >= KPairsPerIp || (FPairs.size() >= KPairsMax && !FPairs.count(Code))) {
      ++FStats.RateLimited;
      SendText(ARec, BuildErr(KErrBookPairRate));
      return;
    }
    ++Limit.PairPuts;
    TPairEntry& E = FPairs[Code];
    E = TPairEntry{};
    E.Blob = std::string(AWords[3]);
    E.Created = FNow;
    SendText(ARec, BuildBookPairOk(AWords[2]));
    Event("Address book pairing code stored by " + Describe(ARec) + " (valid 10 minutes)");
    return;
  }
  // Every get is counted against the IP's limit, whether or not the code exists.
  if (Limit.PairGets >= KPairsPerIp) {
    ++FStats.RateLimited;
    SendText(ARec, BuildErr(KErrBookPairRate));
    return;
  }
  ++Limit.PairGets;
  auto It = FPairs.find(Code);
  if (It != FPairs.end()) {
    TPairEntry& E = It->second;
    // The first fetch within the code's life binds it to the fetcher's IP.
    if (E.FetchedBy.empty() && FNow - E.Created <= KPairLifeMs) {
      E.FetchedBy = ARec.PublicIP;
      E.FetchedAt = FNow;
      Event("Address book pairing code used by " + Describe(ARec));
      SendText(ARec, BuildBookPairData(AWords[2], E.Blob));
      return;
    }
    // Later fetches succeed only from that same IP within 30 s of the first fetch. Any other
    // request gets the same "none" reply as an unknown code.
    if (E.FetchedBy == ARec.PublicIP && FNow - E.FetchedAt <= KPairRefetchMs) {
      SendText(ARec, BuildBookPairData(AWords[2], E.Blob));
      return;
    }
  }
  SendText(ARec, BuildBookPairNone(AWords[2]));
}

}  // namespace kelvo
