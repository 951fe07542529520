#pragma once
// Bounded reading of whole files.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/Bytes.h"

namespace kelvo {

constexpr std::uint64_t KDefaultReadLimit = 64ull * 1024 * 1024;

// Reads the whole file when it is at most AMaxBytes long. False (with a reason when asked)
// when it is missing, unreadable, not a regular file or too large; AOut is then empty.
bool ReadFileBytes(const std::filesystem::path& APath, TBytes& AOut, std::uint64_t AMaxBytes = KDefaultReadLimit,
                   std::string* AError = nullptr);
bool ReadFileText(const std::filesystem::path& APath, std::string& AOut, std::uint64_t AMaxBytes = KDefaultReadLimit,
                  std::string* AError = nullptr);

}  // namespace kelvo
