#pragma once
// Shared by the broker tests that start X servers: an authority file such as a display manager
// writes for its server.
#include <sys/stat.h>

#include <string>

#include "base/Bytes.h"
#include "tests/platform/TestSupport.h"

namespace kelvo::test {

// One MIT-MAGIC-COOKIE-1 entry for any address and display (a server takes every cookie in its
// file), mode 0600.
inline void WriteServerAuthority(const std::string& APath, const TBytes& ACookie) {
  const std::string name = "MIT-MAGIC-COOKIE-1";
  std::string file{'\xFF', '\xFF', 0, 0, 0, 0, 0, static_cast<char>(name.size())};
  file += name;
  file += static_cast<char>(0);
  file += static_cast<char>(ACookie.size());
  file.append(ACookie.begin(), ACookie.end());
  WriteText(APath, file);
  chmod(APath.c_str(), 0600);
}

}  // namespace kelvo::test
