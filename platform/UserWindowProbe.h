#pragma once
// Whether a user's process holds a single-instance marker, asked from root without ever
// blocking on what the user keeps in their folders.
#include <sys/types.h>

#include <string>

namespace kelvo {

enum class TMarkerState { msHeld, msFree, msUnknown };

// Looks at the marker file AName ("<name>.lock") in AFolder: it must be a regular file owned
// by AUid, opened without blocking and without following links; whether someone holds a lock
// on it is read from the kernel's lock table, so a lock held there cannot stall the caller.
TMarkerState ProbeUserMarker(const std::string& AFolder, const std::string& AName, uid_t AUid);

// The user's runtime folder: /run/user/<uid> when it exists and is that user's own folder;
// empty otherwise. AUserRunRoot is "/run/user" unless a test passes its own.
std::string UserRuntimeFolder(uid_t AUid, const std::string& AUserRunRoot = "/run/user");

}  // namespace kelvo
