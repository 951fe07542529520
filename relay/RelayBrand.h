#pragma once
// The brand the relay shows its clients: the company name in Brand.ini and the logo in
// BrandLogo.dat, both in the data folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

inline constexpr std::size_t KBrandNameMax = 60;
inline constexpr std::size_t KLogoMaxBytes = 32768;
inline constexpr std::size_t KLogoPartChars = 900;

struct TBrand {
  std::string Name;
  TBytes Logo;
  std::string LogoHash;                // first 16 upper-case hex digits of the SHA-256
  std::vector<std::string> LogoParts;  // the logo's Base64 in pieces of 900 characters
};

// Reads the brand files; a missing or unreadable logo (or one over 32 KiB) gives none.
TBrand ReadBrand(const std::string& ADataDir);
// The name as it is stored: control characters as spaces, trimmed, at most 60 characters.
std::string CleanBrandName(std::string_view AName);
// Checks a logo argument of the control socket: empty keeps, "-" deletes, else Base64 of a PNG
// or JPEG of 1 byte to 32 KiB. Returns the error text for the user, or empty.
std::string CheckBrandLogo(std::string_view ALogo, TBytes& ADecoded);
// Writes the brand files (the logo as checked above). Returns an error text, or empty.
std::string WriteBrand(const std::string& ADataDir, std::string_view AName, std::string_view ALogo);

}  // namespace kelvo
