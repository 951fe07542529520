/*
 * Resolves the path with canonical, then walks from the file up to "/" with lstat. It fails at the
 * first entry not owned by uid 0 or writable by group or others, and fail stores that entry's
 * message.
 */
#include "platform/ProgramOwnership.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelvo {

bool IsOwnedByRootOnly(const std::string& APath, std::string* AWhy) {
  auto fail = [AWhy](const std::string& AText) {
    if (AWhy != nullptr) *AWhy = AText;
    return false;
  };
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(APath, ec);
  if (ec) return fail(APath + ": " + ec.message());
  bool first = true;
  for (std::filesystem::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return fail(p.string() + ": " + std::strerror(errno));
    if (st.st_uid != 0) return fail(p.string() + " is not owned by root");
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    // The sticky bit excuses only folders above the file. A parent /tmp with mode 1777 passes, but
    // a program file itself with mode 1777 fails because first is true.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (first || !sticky))
      return fail(p.string() + " is writable by group or others");
    first = false;
    // "/" is its own parent, so the loop ends right after checking it.
    if (p == p.parent_path()) break;
  }
  return true;
}

}  // namespace kelvo
