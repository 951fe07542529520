#pragma once
// Files that must never be half-written: the data goes to "<name>.tmp", is flushed to disk
// and then renamed over the target, so readers see either the old or the new file whole.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace kelvo {

class TAtomicFile {
 public:
  // Opens "<target>.tmp" for writing with the given mode (0600 for secrets). Another writer
  // of the same target, in this or another process, waits until this one is done.
  explicit TAtomicFile(std::filesystem::path ATarget, mode_t AMode = 0644);
  // Without Commit the temporary file is removed and the target stays as it was.
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  bool IsOpen() const { return FFd >= 0; }
  bool Write(TByteView AData);
  bool Write(std::string_view AText);
  // Flushes, renames over the target and flushes the folder. False on any failure (see Error).
  bool Commit();
  // Text of the first failure, empty while all went well.
  const std::string& Error() const { return FError; }
  const std::filesystem::path& Target() const { return FTarget; }

 private:
  void Fail(const char* AWhat);
  void Discard();

  std::filesystem::path FTarget;
  std::filesystem::path FTemp;
  int FFd = -1;
  std::string FError;
};

// Writes a whole file atomically. On failure returns false and, when given, the reason.
bool WriteFileAtomic(const std::filesystem::path& APath, TByteView AData, mode_t AMode = 0644,
                     std::string* AError = nullptr);
bool WriteFileAtomic(const std::filesystem::path& APath, std::string_view AText, mode_t AMode = 0644,
                     std::string* AError = nullptr);

}  // namespace kelvo
