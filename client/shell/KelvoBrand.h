#pragma once
// The relay's brand: BRAND and LOGO messages, the logo downloaded in parts (asked for again every
// 5 s, given up after the third request), checked against its hash and stored beside the user's
// settings. No GUI; the caller sends LOGOGET and applies the brand when told.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {

class TKelvoConfig;

// The logo to show: [Brand] Logo of the INI files (a name without a folder from AProgramFolder),
// else the stored server logo when its file exists, else the logo of the built-in settings,
// written beside the user's settings as BuiltInLogo.jpg (JPEG data) or BuiltInLogo.png. Empty
// when there is none. A built-in logo that cannot be written is reported through ALog.
std::string BrandLogoFile(const TKelvoConfig& AConfig, const std::string& AProgramFolder,
                          const std::string& AUserFolder, const std::function<void(const std::string&)>& ALog);
// Writes the built-in logo (Base64 text) beside the user's settings unless the file there
// already holds it; returns its path, empty when the data is not a logo or was not written.
std::string WriteBuiltInLogo(const std::string& ABase64, const std::string& AUserFolder, std::string& AError);

class TServerBrand {
 public:
  // AFolder: where ServerLogo.* is stored (the folder of the user's settings).
  TServerBrand(TKelvoConfig& AConfig, std::string AFolder);

  // A BRAND or LOGO message; ANowMs the tick count. True when the brand should be applied again.
  bool Handle(const std::string& AText, std::uint64_t ANowMs);
  // The UI timer's step: asks again while parts are awaited (5 s apart, three requests at most).
  void Tick(std::uint64_t ANowMs);

  std::function<void()> SendLogoGet;          // sends "LOGOGET" to the relay
  std::function<void(const std::string&)> Log;  // program log lines

  bool Awaiting() const { return !FParts.empty(); }
  int Requests() const { return FTries; }

 private:
  void Ask(std::uint64_t ANowMs);
  void Drop();
  bool Complete();
  TKelvoConfig& FConfig;
  std::string FFolder;
  std::string FHash;
  std::vector<std::string> FParts;
  std::vector<bool> FHave;
  std::uint64_t FAsked = 0;
  int FTries = 0;
};

}  // namespace kelvo
