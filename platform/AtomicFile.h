#pragma once
// Files that are never seen half-written.
#include <string>
#include <string_view>

namespace kelvo {

// Writes AData to APath + ".tmp" with AMode, flushes it to disk and renames it over APath,
// then flushes the folder. The target keeps no other mode than AMode. Throws
// std::runtime_error with the path and the system's reason; the temporary file is removed.
void WriteFileAtomic(const std::string& APath, std::string_view AData, unsigned AMode);

// The whole file as bytes in a string; false when it cannot be read or exceeds AMaxBytes.
bool ReadWholeFile(const std::string& APath, std::string& AOut, std::size_t AMaxBytes);

}  // namespace kelvo
