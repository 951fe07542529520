#pragma once
// The session factory of the program: a TKelvoSession on the link's relay client, Qt timers,
// the consent dialog and the session tools with their chat-and-files window and the desktop
// clipboard; the helper side shows pictures on a surface made by CreateViewer.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/session/SessionTools.h"
#include "client/session/UnattendedPassword.h"
#include "client/session/KelvoConsent.h"
#include "client/session/ViewerSurface.h"
#include "client/shell/KelvoSessionHost.h"

namespace kelvo {

class TKelvoConfig;

struct TRealSessionOptions {
  // The stored unattended-access record (read when a session starts).
  std::function<std::optional<TUnattendedPassword>()> StoredPassword;
  // Null: the in-memory viewer without a window.
  std::function<std::unique_ptr<IViewerSurface>(const std::string& ACaption)> CreateViewer;
  // The helper's profile sent at the start of a session (read each time); null: none.
  std::function<TSessionProfile()> Profile;
  // The brand the consent dialog shows (read when a session starts); null: none.
  std::function<TConsentBrand()> ConsentBrand;
};

// Section [Profile] of the settings: name (default: the user name), company, e-mail, phone and
// the picture scaled so that its longer side is 96 pixels (none when it does not load).
TSessionProfile ReadSessionProfile(const TKelvoConfig& AConfig);
// The picture file scaled to a longer side of AMaxSide pixels into the profile; false when it
// does not load.
bool LoadProfilePicture(const std::string& APath, TSessionProfile& AProfile, int AMaxSide = 96);

// Links without a relay client (Client() null) get the stand-in session. Made once at program
// start: it also removes the one start after a restart the last session may have arranged.
TSessionFactory RealSessionFactory(TRealSessionOptions AOptions);

}  // namespace kelvo
