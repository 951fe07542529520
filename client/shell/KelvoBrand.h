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
