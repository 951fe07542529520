#pragma once
// The helped PC's facilities of the session tools on Linux: host, user and system names,
// RandR monitors and thumbnails from X11, restart through logind, and the one start after it.
#include <memory>
#include <string>

#include "client/media/capture/CaptureTypes.h"
#include "client/session/KelvoTools.h"

namespace kelvo {

// The description of /etc/os-release text: PRETTY_NAME, else NAME and VERSION, else "Linux".
std::string OsReleaseDescription(const std::string& AText);

// The picture stretched to AW x AH with box filtering, 24-bit, blue-green-red, rows top to bottom.
TBytes ShrinkToBgr(const TBitmap32& APicture, int AW, int AH);

// The run-once autostart file: written before a restart, deleted when the program starts.
std::string RunOnceFile();
bool WriteRunOnce(const std::string& AProgram, std::string& AError);
void ClearRunOnce();

// ADisplay empty: $DISPLAY.
std::unique_ptr<IToolsPlatform> CreateLinuxToolsPlatform(const std::string& ADisplay = {});

}  // namespace kelvo
