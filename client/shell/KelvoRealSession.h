#pragma once
// The session factory of the program: a TKelvoSession on the link's relay client, Qt timers and
// the consent dialog; the helper side shows pictures on a surface made by CreateViewer.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/session/ViewerSurface.h"
#include "client/session/UnattendedPassword.h"
#include "client/shell/KelvoSessionHost.h"

namespace kelvo {

struct TRealSessionOptions {
  // The stored unattended-access record (read when a session starts).
  std::function<std::optional<TUnattendedPassword>()> StoredPassword;
  // Null: the in-memory viewer without a window.
  std::function<std::unique_ptr<IViewerSurface>(const std::string& ACaption)> CreateViewer;
};

// Links without a relay client (Client() null) get the stand-in session.
TSessionFactory RealSessionFactory(TRealSessionOptions AOptions);

}  // namespace kelvo
