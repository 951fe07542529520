/*
 * Tracks the relay's brand name and logo, and picks the logo file to show. Handle takes BRAND
 * messages, which store the name and then either clear the stored logo (hash "-") or, when the
 * hash is new or its file is gone, size FParts and FHave and ask for the parts. LOGO messages fill
 * those slots. When every slot is filled, Complete joins them, checks the hash prefix and saves
 * the file and its hash to the user settings. Tick asks again while parts are awaited.
 * BrandLogoFile chooses the configured, stored-server or built-in logo, in that order.
 */
#include "client/shell/KelvoBrand.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/AtomicFile.h"
#include "base/Hex.h"
#include "client/shell/KelvoConfig.h"
#include "client/shell/KelvoSettings.h"
#include "client/shell/KelvoText.h"
#include "crypto/KelvoCrypto.h"
#include "protocol/RelayCommands.h"

namespace kelvo {
namespace {
constexpr std::uint64_t KAskAgainMs = 5000;
constexpr int KMaxRequests = 3;
constexpr int KMaxParts = 64;

// JPEG data begins with the bytes FF D8; anything else is stored with a .png name.
bool IsJpeg(const TBytes& AData) { return AData.size() >= 2 && AData[0] == 0xFF && AData[1] == 0xD8; }

bool FileHolds(const std::filesystem::path& APath, const TBytes& AData) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) return false;
  const TBytes have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have == AData;
}

bool ParseCount(const std::string& AText, int& AValue) {
  // At most six digits, so stoi cannot overflow; empty text, signs and blanks are refused.
  if (AText.empty() || AText.size() > 6 || AText.find_first_not_of("0123456789") != std::string::npos) return false;
  AValue = std::stoi(AText);
  return true;
}
}  // namespace

std::string WriteBuiltInLogo(const std::string& ABase64, const std::string& AUserFolder, std::string& AError) {
  TBytes logo;
  // Decoded data of three bytes or fewer is not taken as a logo; the result is empty and AError
  // stays untouched.
  if (ABase64.empty() || !Base64Decode(ABase64, logo) || logo.size() <= 3) return {};
  const std::filesystem::path path =
      std::filesystem::path(AUserFolder) / (IsJpeg(logo) ? "BuiltInLogo.jpg" : "BuiltInLogo.png");
  // A file that already holds these exact bytes is not rewritten.
  if (FileHolds(path, logo)) return path.string();
  TAtomicFile file(path, 0600);
  if (!file.IsOpen() || !file.Write(TByteView(logo)) || !file.Commit()) {
    AError = file.Error();
    return {};
  }
  return path.string();
}

std::string BrandLogoFile(const TKelvoConfig& AConfig, const std::string& AProgramFolder,
                          const std::string& AUserFolder, const std::function<void(const std::string&)>& ALog) {
  std::string logo = BrandLogoPath(AConfig, AProgramFolder);
  if (!logo.empty()) return logo;
  logo = AConfig.ReadUserString("ServerBrand", "LogoFile", "");
  std::error_code ec;
  // The stored server logo counts only while its file exists; an error from exists counts as
  // absent.
  if (!logo.empty() && std::filesystem::exists(logo, ec)) return logo;
  std::string error;
  logo = WriteBuiltInLogo(BrandLogoData(AConfig), AUserFolder, error);
  if (!error.empty() && ALog) ALog("Could not save the built-in logo: " + error);
  return logo;
}

TServerBrand::TServerBrand(TKelvoConfig& AConfig, std::string AFolder) : FConfig(AConfig), FFolder(std::move(AFolder)) {}

void TServerBrand::Ask(std::uint64_t ANowMs) {
  FAsked = ANowMs;
  ++FTries;
  if (SendLogoGet) SendLogoGet();
}

void TServerBrand::Drop() {
  FParts.clear();
  FHave.clear();
  FHash.clear();
}

bool TServerBrand::Handle(const std::string& AText, std::uint64_t ANowMs) {
  const std::vector<std::string> w = SplitCommandWords(AText);
  if (w.size() >= 4 && w[0] == "BRAND") {
    std::string name;
    if (w[3] != "-") {
      TBytes bytes;
      // A name that does not decode stays empty and is still written, like "-".
      if (Base64Decode(w[3], bytes)) name = TrimText(std::string(bytes.begin(), bytes.end()));
    }
    // Settings write failures are swallowed, so the message still counts as handled.
    try {
      FConfig.Modify([&](TIniDocument& AIni) { AIni.WriteString("ServerBrand", "Name", name); });
    } catch (const std::exception&) {
    }
    const std::string hash = w[1];
    if (hash == "-") {
      const std::string file = FConfig.ReadUserString("ServerBrand", "LogoFile", "");
      try {
        FConfig.Modify([](TIniDocument& AIni) {
          AIni.DeleteKey("ServerBrand", "LogoHash");
          AIni.DeleteKey("ServerBrand", "LogoFile");
        });
      } catch (const std::exception&) {
      }
      std::error_code ec;
      if (!file.empty()) std::filesystem::remove(file, ec);
      Drop();
      return true;
    }
    int count = 0;
    const std::string known = FConfig.ReadUserString("ServerBrand", "LogoHash", "");
    const std::string file = FConfig.ReadUserString("ServerBrand", "LogoFile", "");
    // The download is skipped when the announced hash matches the stored one and that file is
    // still on disk.
    const bool have = SameTextAscii(hash, known) && !file.empty() && std::filesystem::exists(file);
    // Only counts 1..64 start a download; otherwise, or when the logo is already held, nothing is
    // asked and true is still returned.
    if (!have && ParseCount(w[2], count) && count >= 1 && count <= KMaxParts) {
      FHash = hash;
      // A new BRAND replaces any download in progress, and FTries restarts at 0.
      FParts.assign(std::size_t(count), {});
      FHave.assign(std::size_t(count), false);
      FTries = 0;
      Ask(ANowMs);
    }
    return true;
  }
  if (w.size() > 4 && w[0] == "LOGO") {
    int index = 0, count = 0;
    // A part for another hash, with a count other than the announced one, or with an index out of
    // range is ignored. A repeated index overwrites its slot.
    if (FParts.empty() || !SameTextAscii(w[1], FHash) || !ParseCount(w[2], index) || !ParseCount(w[3], count) ||
        count != int(FParts.size()) || index >= count)
      return false;
    FParts[std::size_t(index)] = w[4];
    FHave[std::size_t(index)] = true;
    for (bool h : FHave)
      if (!h) return false;
    return Complete();
  }
  return false;
}

bool TServerBrand::Complete() {
  std::string joined;
  for (const auto& part : FParts) joined += part;
  const std::string hash = FHash;
  // Drop runs before the checks, so a bad logo also ends the download and Tick stops asking.
  Drop();
  TBytes logo;
  if (!Base64Decode(joined, logo) || logo.empty()) return false;
  // Only the first 16 characters of the hex SHA-256 are compared with the announced hash.
  if (!SameTextAscii(BytesToHex(Sha256(logo)).substr(0, 16), hash)) return false;  // dropped silently
  const std::string path = (std::filesystem::path(FFolder) / (IsJpeg(logo) ? "ServerLogo.jpg" : "ServerLogo.png")).string();
  TAtomicFile file(path, 0600);
  if (!file.IsOpen() || !file.Write(TByteView(logo)) || !file.Commit()) {
    if (Log) Log("Could not save the server logo: " + file.Error());
    return false;
  }
  try {
    FConfig.Modify([&](TIniDocument& AIni) {
      AIni.WriteString("ServerBrand", "LogoHash", hash);
      AIni.WriteString("ServerBrand", "LogoFile", path);
    });
  } catch (const std::exception& e) {
    if (Log) Log(std::string("Could not save the server logo: ") + e.what());
    return false;
  }
  if (Log) Log("Server logo received");
  return true;
}

void TServerBrand::Tick(std::uint64_t ANowMs) {
  // Asking again waits more than 5000 ms: asked at 10000, a tick at 15000 waits and one at 15001
  // asks.
  if (FParts.empty() || ANowMs - FAsked <= KAskAgainMs) return;
  // FTries includes the first request, so a download is dropped once the third request has gone 5
  // s unanswered.
  if (FTries >= KMaxRequests) {
    Drop();
    return;
  }
  Ask(ANowMs);
}

}  // namespace kelvo
