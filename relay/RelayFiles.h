#pragma once
// The relay's small files: PinnedIDs.txt, the key with its published public half, and writes
// that never leave a half-written file behind.
#include <map>
#include <memory>
#include <string>

#include "base/Bytes.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo {

// Writes "name.tmp", flushes it to disk and moves it over the target. AMode for a new file.
bool WriteFileAtomic(const std::string& APath, TByteView AData, unsigned AMode, std::string& AError);
bool ReadWholeFile(const std::string& APath, TBytes& AData, std::string& AError, std::size_t AMaxSize);

// ID -> lower-case hex hash. Lines that are not "nine digits = 64 hex digits" are skipped;
// later lines win. A missing file gives no pins and no error.
std::map<std::string, std::string> ReadPinFile(const std::string& APath, std::string& AError);
bool WritePinFile(const std::string& APath, const std::map<std::string, std::string>& APins,
                  std::string& AError);

// Loads KelvoRelay.key from the data folder, or creates and stores a new key, then rewrites
// KelvoRelay.pub.txt. Throws when an existing key cannot be read.
std::unique_ptr<TEcdsaKey> LoadOrCreateRelayKey(const std::string& ADataDir, const std::string& AExePath);

}  // namespace kelvo
