// Program file images with arbitrary ends: the trailer reader never reads outside the image and
// what it finds fits inside it.
#include <cstdlib>

#include "client/update/KelvoBuiltInSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  kelvo::TByteView image(AData, ASize);
  std::string settings = kelvo::SettingsOfImage(image);
  kelvo::TByteView kept = kelvo::ImageWithoutSettings(image);
  if (kept.size() > ASize) std::abort();
  if (!settings.empty() && kept.size() + settings.size() + kelvo::KTrailerSize != ASize) std::abort();
  if (settings.size() > kelvo::KMaxBuiltInSettings) std::abort();
  (void)kelvo::TIniDocument::Parse(settings);
  return 0;
}
