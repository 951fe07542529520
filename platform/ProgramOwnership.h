#pragma once
// Whether a program file is safe for root to run: nobody but root can change it or any folder
// above it.
#include <string>

namespace kelvo {

// True when APath (symbolic links resolved) and every folder above it are owned by root and
// writable by neither group nor others. A root-owned folder with the sticky bit (such as /tmp)
// is accepted, since others cannot rename or remove root's entries in it. On false, AWhy
// (when given) names the first offending path.
bool IsOwnedByRootOnly(const std::string& APath, std::string* AWhy = nullptr);

}  // namespace kelvo
