/*
 * Reads and writes the relay's files in its data folder: the pin list, the relay's signing key
 * with its public text, and a check of the folder itself. ReadPinFile keeps only lines with a
 * nine-digit ID and a 64-character lowercase hex hash. WritePinFile writes the same "ID=hash" form
 * back through an atomic replace. LoadOrCreateRelayKey takes an existing key file first, then one
 * shipped beside the program, and only otherwise creates a key; it throws if the key cannot be
 * read or written. CheckDataFolder returns an error text, or an empty string when the folder and
 * its known files pass.
 */
#include "relay/RelayFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <stdexcept>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "base/Hex.h"

namespace kelvo {

namespace {

std::string Trim(std::string_view AText) {
  const char* Ws = " \t\r\n";
  std::size_t B = AText.find_first_not_of(Ws);
  if (B == std::string_view::npos) return {};
  std::size_t E = AText.find_last_not_of(Ws);
  return std::string(AText.substr(B, E - B + 1));
}

bool IsNineDigits(const std::string& AText) {
  if (AText.size() != 9) return false;
  for (char c : AText)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsLowerHex64(const std::string& AText) {
  if (AText.size() != 64) return false;
  for (char c : AText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::map<std::string, std::string> ReadPinFile(const std::string& APath, std::string& AError) {
  std::map<std::string, std::string> Pins;
  AError.clear();
  // A missing file is not an error: the result is an empty map with AError empty. A failed read
  // also gives an empty map, but with AError set.
  if (::access(APath.c_str(), F_OK) != 0) return Pins;
  std::string Text;
  if (!ReadFileText(APath, Text, 64 * 1024 * 1024, &AError)) return {};
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    std::size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string_view Line(Text.data() + Pos, End - Pos);
    // When the last line has no newline, Pos goes past the text's size and the loop ends.
    Pos = End + 1;
    std::size_t Eq = Line.find('=');
    if (Eq == std::string_view::npos) continue;
    std::string Id = Trim(Line.substr(0, Eq));
    std::string Hash = Trim(Line.substr(Eq + 1));
    for (char& c : Hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Example: "123456789 = ABCD…" with 64 hex digits is trimmed and lowercased into a kept pin.
    // An eight-digit ID or a line without '=' is dropped, and a later line with the same ID
    // replaces an earlier one.
    if (IsNineDigits(Id) && IsLowerHex64(Hash)) Pins[Id] = Hash;
  }
  return Pins;
}

bool WritePinFile(const std::string& APath, const std::map<std::string, std::string>& APins,
                  std::string& AError) {
  std::string Text;
  // Each line ends in "\r\n"; ReadPinFile's Trim removes the '\r' when the file is read back.
  for (const auto& [Id, Hash] : APins) Text += Id + "=" + Hash + "\r\n";  // std::map keeps them sorted
  return WriteFileAtomic(APath, std::string_view(Text), 0600, &AError);
}

std::unique_ptr<TEcdsaKey> LoadOrCreateRelayKey(const std::string& ADataDir, const std::string& AExePath) {
  const std::string KeyFile = ADataDir + "/KelvoRelay.key";
  std::string Error;
  // The shipped copy is only tried when no key file exists. If reading or writing it fails, the
  // next check finds no file and a new key is created.
  if (::access(KeyFile.c_str(), F_OK) != 0 && !AExePath.empty()) {
    // A key file shipped beside the program is taken over once, never overwriting.
    TBytes Shipped;
    if (ReadFileBytes(AExePath + ".key", Shipped, 4096, &Error)) WriteFileAtomic(KeyFile, Shipped, 0600, &Error);
  }
  std::unique_ptr<TEcdsaKey> Key;
  if (::access(KeyFile.c_str(), F_OK) == 0) {
    TBytes Blob;
    if (!ReadFileBytes(KeyFile, Blob, 4096, &Error))
      throw std::runtime_error("Cannot read " + KeyFile + ": " + Error);
    // The key file is read with a limit of 4096 bytes.
    Key = TEcdsaKey::CreateFromPrivateBlob(Blob);
  } else {
    Key = TEcdsaKey::CreateNew();
    if (!WriteFileAtomic(KeyFile, Key->PrivateBlob(), 0600, &Error))
      throw std::runtime_error("Cannot write " + KeyFile + ": " + Error);
  }
  std::string Pub = "; Public key of this Kelvo relay (fingerprint " + KeyFingerprint(Key->PublicKey()) + ").\r\n" +
                    "; Put this line under [Relay] in Kelvo.ini on every PC:\r\n" +
                    "Key=" + BytesToHex(Key->PublicKey()) + "\r\n";
  // The public text is rewritten with mode 0644 on every call. Its write result does not stop
  // start-up, unlike the key file's.
  WriteFileAtomic(ADataDir + "/KelvoRelay.pub.txt", std::string_view(Pub), 0644, &Error);
  return Key;
}

std::string CheckDataFolder(const std::string& ADataDir) {
  // O_NOFOLLOW makes the open fail if the path itself is a symbolic link, and O_DIRECTORY if it is
  // not a folder. fstat then checks the very object that was opened.
  const int Fd = ::open(ADataDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0)
    return "The data folder " + ADataDir + " cannot be opened as a folder (" + std::strerror(errno) +
           "); it must not be a symbolic link";
  struct stat St {};
  const int Rc = ::fstat(Fd, &St);
  ::close(Fd);
  if (Rc != 0) return "Cannot read the data folder " + ADataDir + ": " + std::strerror(errno);
  if (St.st_uid != ::geteuid())
    return "The data folder " + ADataDir + " belongs to user " + std::to_string(St.st_uid) +
           ", not to the user the relay runs as (" + std::to_string(::geteuid()) + ")";
  // Only group and other write bits are rejected; read and search bits for others pass.
  if (St.st_mode & (S_IWGRP | S_IWOTH))
    return "The data folder " + ADataDir + " can be written by other users; allow that to its owner only (chmod 700)";
  // lstat does not follow links. A name that does not exist passes, and only an existing symbolic
  // link among these names is rejected.
  for (const char* Name : {"KelvoRelay.key", "KelvoRelay.pub.txt", "KelvoRelay.ini", "KelvoRelay.log",
                           "KelvoRelay.log.1", "KelvoRelay.lock", "PinnedIDs.txt"}) {
    struct stat File {};
    const std::string Path = ADataDir + "/" + Name;
    if (::lstat(Path.c_str(), &File) == 0 && S_ISLNK(File.st_mode))
      return Path + " is a symbolic link; the relay only uses real files in its data folder";
  }
  return {};
}

}  // namespace kelvo
