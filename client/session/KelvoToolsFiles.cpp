// File sending and receiving of the session tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/SanitizeText.h"
#include "client/session/KelvoTools.h"
#include "platform/UserPaths.h"

namespace kelvo {

namespace {

// Message kinds posted for a file's start, its data pieces, its end and its cancel.
constexpr std::uint8_t ckFileStart = 3, ckFileData = 4, ckFileEnd = 5, ckFileCancel = 6;
// Byte cap for a received file name, kept by both SafeReceivedName and NumberedName.
constexpr std::size_t KMaxNameBytes = 255;

// Only '/' splits here: a path without one comes back whole, and one ending in '/' gives an empty
// name.
std::string BaseName(const std::string& APath) {
  auto slash = APath.find_last_of('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

// Cuts to at most ABytes bytes, never inside a UTF-8 sequence.
std::string CutBytes(const std::string& AText, std::size_t ABytes) {
  if (AText.size() <= ABytes) return AText;
  // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx); AText[end]
  // exists because size > ABytes. Example: bytes 61 C3 A9 with ABytes 2: A9 continues a sequence,
  // so end drops to 1 and only 61 is kept.
  std::size_t end = ABytes;
  while (end > 0 && (static_cast<unsigned char>(AText[end]) & 0xC0) == 0x80) --end;
  return AText.substr(0, end);
}

// Reads until ABytes or the end of the file; -1 on an error.
ssize_t ReadFull(int AFd, std::uint8_t* ABuf, std::size_t ABytes) {
  std::size_t got = 0;
  // An interrupted read is retried; a zero read means the file ended, and the bytes got so far are
  // returned, so a short count marks the end.
  while (got < ABytes) {
    ssize_t n = ::read(AFd, ABuf + got, ABytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int AFd, const std::uint8_t* AData, std::size_t ABytes) {
  while (ABytes > 0) {
    ssize_t n = ::write(AFd, AData, ABytes);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also fails the call, so it cannot loop forever.
    if (n <= 0) return false;
    AData += n;
    ABytes -= static_cast<std::size_t>(n);
  }
  return true;
}

bool IsRegularFile(const std::string& APath) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string SafeReceivedName(const std::string& AName) {
  // Both separators count, then control bytes become '_', the name is cut to 255 bytes and an
  // empty, '.' or '..' result becomes "file". Example: "x/a<TAB>b" gives "a_b".
  auto sep = AName.find_last_of("/\\");
  std::string name = sep == std::string::npos ? AName : AName.substr(sep + 1);
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '_';
  }
  name = CutBytes(name, KMaxNameBytes);
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

std::string NumberedName(const std::string& AName, int AN) {
  auto dot = AName.find_last_of('.');
  // The number goes before the last dot, except with a leading dot or no dot: "report.tar.gz", 2
  // gives "report.tar (2).gz"; ".profile", 2 gives ".profile (2)".
  if (dot == 0 || dot == std::string::npos) dot = AName.size();
  std::string suffix = " (" + std::to_string(AN) + ")";
  std::string ext = AName.substr(dot);
  // An extension too long to fit beside the suffix is dropped; the stem is cut so the whole stays
  // within 255 bytes.
  if (suffix.size() + ext.size() > KMaxNameBytes) ext.clear();
  return CutBytes(AName.substr(0, dot), KMaxNameBytes - suffix.size() - ext.size()) + suffix + ext;
}

std::string ToolsSizeText(std::int64_t ASize) {
  char buf[64];
  // Example: 1023 gives "1023 bytes", 1048575 gives "1024 KB", 5242880 gives "5.0 MB".
  if (ASize < 1024)
    std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(ASize));
  else if (ASize < 1'048'576)
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(ASize) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(ASize) / 1'048'576.0);
  return buf;
}

std::string TSessionTools::ReceiveFolder() const {
  // An empty download folder in the environment means the XDG download folder.
  std::string base = FEnv.DownloadFolder.empty() ? XdgDownloadFolder() : FEnv.DownloadFolder;
  return base + "/Kelvo Out";
}

// --- sending ---

int TSessionTools::SendFiles(const std::vector<std::string>& AFiles) {
  // Returns how many paths were queued; SendStep later takes them from the front.
  int queued = 0;
  for (const std::string& path : AFiles) {
    if (!IsRegularFile(path)) continue;  // folders, pipes and devices are never read
    FSendQueue.push_back(path);
    Log("Queued to send: " + SanitizeText(BaseName(path)));
    ++queued;
  }
  return queued;
}

void TSessionTools::CancelSend() {
  // The queue empties even with no open file; the cancel names only the open file, by its 4-byte
  // little-endian ID.
  FSendQueue.clear();
  if (FTx < 0) return;
  std::uint8_t id[4];
  PutU32LE(id, FTxID);
  SafePost(ckFileCancel, TByteView(id, 4));
  Log("Cancelled sending " + SanitizeText(BaseName(FTxName)));
  FinishSend();
}

void TSessionTools::FinishSend() {
  if (FTx < 0) return;
  ::close(FTx);
  FTx = -1;
  FTxName.clear();
  FTxSize = FTxDone = 0;
  if (OnProgressText) OnProgressText("");
}

void TSessionTools::StartNextFile() {
  // Without a channel or room the file stays queued; callers make sure the queue is not empty.
  if (!FChannel || FChannel->Room() == 0) return;
  std::string path = FSendQueue.front();
  FSendQueue.erase(FSendQueue.begin());
  std::string name = BaseName(path);
  // Not blocking on open: a path that turned into a pipe since it was queued is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  std::string error;
  // Once the path proves a regular file, blocking mode returns so ReadFull waits normally.
  if (fd < 0) {
    error = std::strerror(errno);
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  // A file that cannot be opened leaves the queue with a log line; the next SendStep starts the
  // following one.
  if (!error.empty()) {
    if (fd >= 0) ::close(fd);
    Log("Could not open " + SanitizeText(name) + ": " + error, true);
    return;
  }
  // Start message: 4-byte ID, 8-byte size, both little-endian, then the name bytes: the layout
  // RxStart reads.
  TBytes start(12);
  PutU32LE(start.data(), FNextFileID);
  PutU64LE(start.data() + 4, static_cast<std::uint64_t>(st.st_size));
  start.insert(start.end(), name.begin(), name.end());
  // On a failed post the file is closed and its ID is not used up.
  if (!SafePost(ckFileStart, start)) {
    ::close(fd);
    return;
  }
  FTx = fd;
  FTxID = FNextFileID++;
  FTxName = path;
  FTxSize = st.st_size;
  FTxDone = 0;
  Log("Sending " + SanitizeText(name) + " (" + ToolsSizeText(FTxSize) + ")...");
}

// Every piece is filled to its size or to the announced end; a file that shrank ends early
// and the receiver reports it incomplete.
void TSessionTools::SendStep() {
  if (FTx < 0 && !FSendQueue.empty()) {
    StartNextFile();
    SendProgress(true);
  }
  while (FTx >= 0 && FChannel && FChannel->Backlog() <= KFileBacklog && FChannel->Room() > 0) {
    // The chunk size or what is left of the announced size; 0 once everything went or for an empty
    // file.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(KFileChunk, FTxSize - FTxDone));
    TBytes msg(4 + want);
    PutU32LE(msg.data(), FTxID);
    ssize_t n = want > 0 ? ReadFull(FTx, msg.data() + 4, want) : 0;
    if (n < 0) {
      Log("Could not read " + SanitizeText(BaseName(FTxName)) + ": " + std::strerror(errno), true);
      CancelSend();
      return;
    }
    if (n > 0) {
      msg.resize(4 + static_cast<std::size_t>(n));
      if (!SafePost(ckFileData, msg)) return;
      FTxDone += n;
    }
    // The end follows a short read (the file ended, maybe early) or the last announced byte.
    // Example: a file exactly KFileChunk long reads one full piece, then FTxDone equals FTxSize.
    if (static_cast<std::size_t>(n) < KFileChunk || FTxDone >= FTxSize) {
      // The file stays open; the next call reads 0 bytes and posts the end here.
      if (FChannel->Room() == 0) return;  // the end goes next tick
      msg.resize(4);
      SafePost(ckFileEnd, msg);
      ++FFilesSent;
      Log("Sent " + SanitizeText(BaseName(FTxName)));
      FinishSend();
    }
  }
  SendProgress(false);
}

void TSessionTools::SendProgress(bool AForce) {
  std::uint64_t now = Now();
  if (FTx >= 0) {
    // Throttled to 250 ms for the text and 149 ms for the panel unless forced; an empty file shows
    // 100%. Example: 50 of 200 bytes gives "Sending 25%".
    if (OnProgressText && (AForce || now - FLastProgress > 250)) {
      FLastProgress = now;
      OnProgressText("Sending " + std::to_string(FTxSize > 0 ? FTxDone * 100 / FTxSize : 100) + "%");
    }
    if (OnSendProgress && (AForce || now - FLastSendProgress > 149)) {
      FLastSendProgress = now;
      FProgressShown = true;
      OnSendProgress(BaseName(FTxName), FTxDone, FTxSize, static_cast<int>(FSendQueue.size()));
    }
  } else if (FSendQueue.empty() && FProgressShown) {
    FProgressShown = false;
    if (OnSendProgress) OnSendProgress("", 0, 0, 0);
  }
}

// --- receiving ---

int TSessionTools::CreateFree(const std::string& AName, std::string& APath, std::string& AError) {
  std::string folder = ReceiveFolder();
  try {
    MakeFolders(folder, 0755);
  } catch (const std::exception& e) {
    AError = e.what();
    return -1;
  }
  // Tries the name, then "name (2)" up to "name (9999)"; O_EXCL makes test and create one step,
  // O_NOFOLLOW refuses a link.
  for (int n = 1; n < 10000; ++n) {
    std::string path = folder + "/" + (n == 1 ? AName : NumberedName(AName, n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      APath = path;
      return fd;
    }
    // Only a taken name moves on; any other error ends the search.
    if (errno != EEXIST) {
      AError = std::strerror(errno);
      return -1;
    }
  }
  AError = "no free name";
  return -1;
}

void TSessionTools::RxStart(TByteView AData) {
  if (AData.size() < 12) return;
  std::uint32_t id = GetU32LE(AData.data());
  auto size = static_cast<std::int64_t>(GetU64LE(AData.data() + 4));
  std::string name = SafeReceivedName(BytesToString(AData.subspan(12)));
  std::string shown = SanitizeText(name);
  // A size past the signed 64-bit range reads negative and is ignored.
  if (size < 0) return;
  if (FRx.count(id)) RxDrop(id, {});  // a start reusing an open ID ends the earlier file
  if (FRx.size() >= KMaxOpenFiles) {
    Log("Could not save " + shown + ": too many files at once", true);
    return;
  }
  std::string path, error;
  int fd = CreateFree(name, path, error);
  if (fd < 0) {
    Log("Could not save " + shown + ": " + error, true);
    return;
  }
  FRx[id] = TRxFile{fd, path, BaseName(path), size, 0};
  Log("Receiving " + SanitizeText(BaseName(path)) + " (" + ToolsSizeText(size) + ")...", true);
}

void TSessionTools::RxDrop(std::uint32_t AID, const std::string& AError) {
  auto it = FRx.find(AID);
  // Unknown IDs are ignored; the partial file is deleted, and a line logged only when an error is
  // given.
  if (it == FRx.end()) return;
  ::close(it->second.Fd);
  ::unlink(it->second.Path.c_str());
  if (!AError.empty()) Log("Could not save " + SanitizeText(it->second.Name) + ": " + AError, true);
  FRx.erase(it);
}

void TSessionTools::RxData(TByteView AData) {
  if (AData.size() < 4) return;
  auto it = FRx.find(GetU32LE(AData.data()));
  if (it == FRx.end()) return;
  TRxFile& rx = it->second;
  TByteView data = AData.subspan(4);
  // Checked before writing, so a file never passes its announced size. Example: Size 100, Done 90,
  // a 20-byte piece drops it.
  if (static_cast<std::int64_t>(data.size()) > rx.Size - rx.Done) {
    RxDrop(it->first, "more data than announced");
    return;
  }
  if (!WriteFull(rx.Fd, data.data(), data.size())) {
    RxDrop(it->first, std::strerror(errno));
    return;
  }
  rx.Done += static_cast<std::int64_t>(data.size());
  std::uint64_t now = Now();
  // An empty announced file skips the percent and its division by zero.
  if (OnProgressText && rx.Size > 0 && now - FLastRxProgress > 250) {
    FLastRxProgress = now;
    OnProgressText("Receiving " + std::to_string(rx.Done * 100 / rx.Size) + "%");
  }
}

void TSessionTools::RxEnd(TByteView AData, bool ACancelled) {
  if (AData.size() < 4) return;
  std::uint32_t id = GetU32LE(AData.data());
  auto it = FRx.find(id);
  if (it == FRx.end()) return;
  std::string name = SanitizeText(it->second.Name);
  if (ACancelled) {
    RxDrop(id, {});
    Log("Cancelled: " + name, true);
  } else {
    // Copied and erased first, so the entry is gone whatever close returns.
    TRxFile rx = it->second;
    FRx.erase(it);
    // close can report a deferred write error; the file is then deleted.
    bool ok = ::close(rx.Fd) == 0;
    if (!ok) {
      ::unlink(rx.Path.c_str());
      Log("Could not save " + name + ": " + std::strerror(errno), true);
    } else {
      ++FFilesReceived;
      // Fewer bytes than announced still keeps the file, logged as incomplete, as when the
      // sender's file shrank.
      if (rx.Done == rx.Size)
        Log("Received " + name + " (in Downloads/Kelvo Out)", true);
      else
        Log("Received " + name + " (incomplete: " + ToolsSizeText(rx.Done) + " of " + ToolsSizeText(rx.Size) + ")",
            true);
      if (OnFileReceived) OnFileReceived(rx.Path, rx.Done, rx.Size);
    }
  }
  if (OnProgressText) OnProgressText("");
}

}  // namespace kelvo
