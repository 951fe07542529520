#pragma once
// The relay's small files: PinnedIDs.txt and the key with its published public half.
#include <map>
#include <memory>
#include <string>

#include "base/Bytes.h"
#include "crypto/KelvoCrypto.h"

namespace kelvo {

// ID -> lower-case hex hash. Lines that are not "nine digits = 64 hex digits" are skipped;
// later lines win. A missing file gives no pins and no error.
std::map<std::string, std::string> ReadPinFile(const std::string& APath, std::string& AError);
bool WritePinFile(const std::string& APath, const std::map<std::string, std::string>& APins,
                  std::string& AError);

// Loads KelvoRelay.key from the data folder, or creates and stores a new key, then rewrites
// KelvoRelay.pub.txt. Throws when an existing key cannot be read.
std::unique_ptr<TEcdsaKey> LoadOrCreateRelayKey(const std::string& ADataDir, const std::string& AExePath);

// Why the data folder cannot be trusted, or "" when it can: it must be a real folder (not a
// symbolic link) owned by the effective user and not writable by group or others, and none of
// the relay's own files in it may be a symbolic link.
std::string CheckDataFolder(const std::string& ADataDir);

}  // namespace kelvo
