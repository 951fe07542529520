#pragma once
// Update files: a short signed text that announces the newest program file.
//
//   KELVOUPDATE1
//   build=<number>  size=<bytes>  sha256=<64 hex>  url=https://...  sig=<128 hex: r then s>
//
// The signature is ECDSA P-256 over SHA-256 of UpdateSignedText().
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace kelvo {

struct TUpdateInfo {
  std::int32_t Build = 0;
  std::int64_t Size = 0;
  std::string Sha256;  // lower-case hex
  std::string Url;
};

inline constexpr const char* KUpdateMagic = "KELVOUPDATE1";

// Reasons of a refused file.
inline constexpr const char* KUpdateNotAnUpdateFile = "not a Kelvo Out update file";
inline constexpr const char* KUpdateIncomplete = "the update file is incomplete";
inline constexpr const char* KUpdateNotSigned = "the update file is not signed";
inline constexpr const char* KUpdateBadSignature = "the signature of the update file is not valid";

// Parses and verifies against the key built into the program. True when accepted; AReason is
// then empty, else one of the four reasons above.
bool ParseUpdateFile(std::string_view AText, TUpdateInfo& AInfo, std::string& AReason);
// The same with another verification key (64 bytes, X then Y).
bool ParseUpdateFile(std::string_view AText, TByteView APublicKey, TUpdateInfo& AInfo,
                     std::string& AReason);

// "KELVOUPDATE1|<build>|<size>|<sha256>|<url>" as UTF-8 bytes in a string.
std::string UpdateSignedText(const TUpdateInfo& AInfo);

// The key built into the program; empty when the build was made without one.
TBytes UpdatePublicKey();

}  // namespace kelvo
