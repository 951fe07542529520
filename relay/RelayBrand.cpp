/*
 * Keeps a company name and a logo in the relay's data folder and hands them to registered clients.
 * The free functions read, check and write the two files; ReadBrand also derives a short hash of
 * the logo and splits its Base64 text into parts. TRelay::LoadBrand copies a TBrand into the
 * relay's fields under FLock, SendBrand announces the hash, part count and name, and HandleLogoGet
 * answers a request with the parts. SetBrand is the change path: it writes the files, reloads
 * them, logs the change and broadcasts to every registered client.
 */
#include "relay/RelayBrand.h"

#include <filesystem>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "base/Hex.h"
#include "base/IniFile.h"
#include "base/SanitizeText.h"
#include "crypto/KelvoCrypto.h"
#include "protocol/RelayCommands.h"
#include "relay/RelayCore.h"
#include "relay/RelaySessions.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

fs::path LogoPath(const std::string& ADataDir) { return fs::path(ADataDir) / "BrandLogo.dat"; }
fs::path IniPath(const std::string& ADataDir) { return fs::path(ADataDir) / "Brand.ini"; }

}  // namespace

// Trimming happens both before and after the cut, so cutting at 60 UTF-8 characters cannot leave
// trailing spaces behind.
std::string CleanBrandName(std::string_view AName) {
  return TrimSpaces(CutUtf8(TrimSpaces(SanitizeText(AName)), KBrandNameMax));
}

TBrand ReadBrand(const std::string& ADataDir) {
  TBrand B;
  // A missing file or key reads as empty, which means no name.
  B.Name = CleanBrandName(TIniFile(IniPath(ADataDir)).ReadString("Brand", "Name", ""));
  TBytes Logo;
  // A failed or over-limit read, or an empty file, leaves Logo, LogoHash and LogoParts empty, and
  // HandleLogoGet then answers with BuildLogoNone.
  if (ReadFileBytes(LogoPath(ADataDir), Logo, KLogoMaxBytes) && !Logo.empty()) {
    B.Logo = std::move(Logo);
    // 16 hex digits are the first 8 bytes of the SHA-256.
    B.LogoHash = BytesToHex(Sha256(B.Logo)).substr(0, 16);
    const std::string Text = Base64Encode(B.Logo);
    // Example: a 32768-byte logo encodes to 43692 characters, which gives 49 parts: 48 of 900
    // characters and a last one of 492.
    for (std::size_t i = 0; i < Text.size(); i += KLogoPartChars) B.LogoParts.push_back(Text.substr(i, KLogoPartChars));
  }
  return B;
}

std::string CheckBrandLogo(std::string_view ALogo, TBytes& ADecoded) {
  ADecoded.clear();
  // Both an empty argument and "-" pass with ADecoded empty; WriteBrand tells the two apart by
  // looking at ALogo itself.
  if (ALogo.empty() || ALogo == "-") return "";
  // A Base64 decoding failure gets this same size message.
  if (!Base64Decode(ALogo, ADecoded) || ADecoded.empty() || ADecoded.size() > KLogoMaxBytes)
    return "The logo must be at most " + std::to_string(KLogoMaxBytes / 1024) + " KB";
  // Only the first two bytes are compared; a PNG must also be longer than 8 bytes and a JPEG
  // longer than 3.
  const bool Png = ADecoded.size() > 8 && ADecoded[0] == 0x89 && ADecoded[1] == 'P';
  const bool Jpeg = ADecoded.size() > 3 && ADecoded[0] == 0xFF && ADecoded[1] == 0xD8;
  if (!Png && !Jpeg) return "The logo must be a PNG or JPEG picture";
  return "";
}

std::string WriteBrand(const std::string& ADataDir, std::string_view AName, std::string_view ALogo) {
  TBytes Logo;
  std::string Error = CheckBrandLogo(ALogo, Logo);
  if (!Error.empty()) return Error;
  if (ALogo == "-") {
    std::error_code Ec;
    // With an error_code, removing a file that is already absent is not an error, so deleting
    // twice succeeds.
    fs::remove(LogoPath(ADataDir), Ec);
    if (Ec) return "Could not delete " + LogoPath(ADataDir).string() + ": " + Ec.message();
  } else if (!Logo.empty() && !WriteFileAtomic(LogoPath(ADataDir), TByteView(Logo), 0644, &Error)) {
    return "Could not save " + LogoPath(ADataDir).string() + ": " + Error;
  }
  // The name is written on every path that reaches here, so an empty AName clears the stored name.
  // If writing the name fails, a logo change made just above stays in place.
  try {
    TIniFile(IniPath(ADataDir)).WriteString("Brand", "Name", CleanBrandName(AName));
  } catch (const std::exception& E) {
    return E.what();
  }
  return "";
}

// ---------------------------------------------------------------- the relay's side

void TRelay::LoadBrand() {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // Without a data folder the fields keep their current values.
  if (FOptions.DataDir.empty()) return;
  TBrand B = ReadBrand(FOptions.DataDir);
  FBrandName = std::move(B.Name);
  FLogo = std::move(B.Logo);
  FLogoHash = std::move(B.LogoHash);
  FLogoParts = std::move(B.LogoParts);
}

void TRelay::SendBrand(TClientRec& ARec) {
  SendText(ARec, BuildBrand(FLogoHash, static_cast<unsigned>(FLogoParts.size()),
                            FBrandName.empty() ? std::string() : Base64Encode(Utf8Bytes(FBrandName))));
}

void TRelay::BroadcastBrand() {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // Without UDP nothing is sent and nothing is logged, even to TCP clients.
  if (!FTransport.HasUdp()) return;
  int Count = 0;
  for (auto& [Key, Rec] : FClients)
    if (Rec->Registered) {
      SendBrand(*Rec);
      ++Count;
    }
  Event("Company name and logo sent to " + std::to_string(Count) + " Kelvo Out client(s)");
}

void TRelay::HandleLogoGet(TClientRec& ARec) {
  // When BookWindowFull is true, the request gets no reply at all.
  if (BookWindowFull(ARec)) return;
  if (FLogoParts.empty()) {
    SendText(ARec, BuildLogoNone());
    return;
  }
  const auto Count = static_cast<unsigned>(FLogoParts.size());
  // One message per part, so the largest logo takes 49 sealed messages.
  for (unsigned i = 0; i < Count; ++i) SendText(ARec, BuildLogo(FLogoHash, i, Count, FLogoParts[i]));
}

std::vector<std::string> TRelay::BrandFields() const {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // The third field is the whole logo in Base64, or empty when there is none.
  return {FBrandName, FLogoHash, FLogo.empty() ? std::string() : Base64Encode(FLogo)};
}

std::string TRelay::SetBrand(std::string_view AName, std::string_view ALogo) {
  if (FOptions.DataDir.empty()) return "This relay has no data folder";
  // The files are written without FLock; only the reload and the broadcast hold it.
  const std::string Error = WriteBrand(FOptions.DataDir, AName, ALogo);
  if (!Error.empty()) return Error;
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // LoadBrand locks FLock again, which works because the mutex is recursive.
  LoadBrand();
  Event("Company name and logo changed");
  BroadcastBrand();
  return "";
}

}  // namespace kelvo
