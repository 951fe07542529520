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

}  // namespace kelvo
