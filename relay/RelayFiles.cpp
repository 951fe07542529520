#include "relay/RelayFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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

bool WriteFileAtomic(const std::string& APath, TByteView AData, unsigned AMode, std::string& AError) {
  std::string Tmp = APath + ".tmp";
  int Fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, AMode);
  if (Fd < 0) {
    AError = std::strerror(errno);
    return false;
  }
  std::size_t Done = 0;
  while (Done < AData.size()) {
    ssize_t N = ::write(Fd, AData.data() + Done, AData.size() - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      AError = std::strerror(errno);
      ::close(Fd);
      ::unlink(Tmp.c_str());
      return false;
    }
    Done += static_cast<std::size_t>(N);
  }
  if (::fchmod(Fd, AMode) != 0 || ::fsync(Fd) != 0) {
    AError = std::strerror(errno);
    ::close(Fd);
    ::unlink(Tmp.c_str());
    return false;
  }
  ::close(Fd);
  if (::rename(Tmp.c_str(), APath.c_str()) != 0) {
    AError = std::strerror(errno);
    ::unlink(Tmp.c_str());
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& APath, TBytes& AData, std::string& AError, std::size_t AMaxSize) {
  AData.clear();
  int Fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    AError = std::strerror(errno);
    return false;
  }
  std::uint8_t Buf[4096];
  for (;;) {
    ssize_t N = ::read(Fd, Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      AError = std::strerror(errno);
      ::close(Fd);
      return false;
    }
    if (N == 0) break;
    AData.insert(AData.end(), Buf, Buf + N);
    if (AData.size() > AMaxSize) {
      AError = "file too large";
      ::close(Fd);
      return false;
    }
  }
  ::close(Fd);
  return true;
}

std::map<std::string, std::string> ReadPinFile(const std::string& APath, std::string& AError) {
  std::map<std::string, std::string> Pins;
  AError.clear();
  if (::access(APath.c_str(), F_OK) != 0) return Pins;
  TBytes Data;
  if (!ReadWholeFile(APath, Data, AError, 64 * 1024 * 1024)) return {};
  std::string Text = BytesToString(Data);
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    std::size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string_view Line(Text.data() + Pos, End - Pos);
    Pos = End + 1;
    std::size_t Eq = Line.find('=');
    if (Eq == std::string_view::npos) continue;
    std::string Id = Trim(Line.substr(0, Eq));
    std::string Hash = Trim(Line.substr(Eq + 1));
    for (char& c : Hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (IsNineDigits(Id) && IsLowerHex64(Hash)) Pins[Id] = Hash;
  }
  return Pins;
}

bool WritePinFile(const std::string& APath, const std::map<std::string, std::string>& APins,
                  std::string& AError) {
  std::string Text;
  for (const auto& [Id, Hash] : APins) Text += Id + "=" + Hash + "\r\n";  // std::map keeps them sorted
  return WriteFileAtomic(APath, Utf8Bytes(Text), 0600, AError);
}

std::unique_ptr<TEcdsaKey> LoadOrCreateRelayKey(const std::string& ADataDir, const std::string& AExePath) {
  const std::string KeyFile = ADataDir + "/KelvoRelay.key";
  std::string Error;
  if (::access(KeyFile.c_str(), F_OK) != 0 && !AExePath.empty()) {
    // A key file shipped beside the program is taken over once, never overwriting.
    TBytes Shipped;
    if (ReadWholeFile(AExePath + ".key", Shipped, Error, 4096)) WriteFileAtomic(KeyFile, Shipped, 0600, Error);
  }
  std::unique_ptr<TEcdsaKey> Key;
  if (::access(KeyFile.c_str(), F_OK) == 0) {
    TBytes Blob;
    if (!ReadWholeFile(KeyFile, Blob, Error, 4096))
      throw std::runtime_error("Cannot read " + KeyFile + ": " + Error);
    Key = TEcdsaKey::CreateFromPrivateBlob(Blob);
  } else {
    Key = TEcdsaKey::CreateNew();
    if (!WriteFileAtomic(KeyFile, Key->PrivateBlob(), 0600, Error))
      throw std::runtime_error("Cannot write " + KeyFile + ": " + Error);
  }
  std::string Pub = "; Public key of this Kelvo relay (fingerprint " + KeyFingerprint(Key->PublicKey()) + ").\r\n" +
                    "; Put this line under [Relay] in Kelvo.ini on every PC:\r\n" +
                    "Key=" + BytesToHex(Key->PublicKey()) + "\r\n";
  WriteFileAtomic(ADataDir + "/KelvoRelay.pub.txt", Utf8Bytes(Pub), 0644, Error);
  return Key;
}

}  // namespace kelvo
