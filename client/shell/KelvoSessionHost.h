#pragma once
// How the main window creates the session object of a connection. The session of the session
// subsystem plugs in through TSessionFactory; until then the stand-in only logs.
#include <functional>
#include <memory>
#include <string>

namespace kelvo {

class IKelvoLink;
class IKelvoLog;

class IKelvoSession {
 public:
  virtual ~IKelvoSession() = default;
  // The helper asked the partner to restart (the window then waits and reconnects).
  virtual bool AskedRestart() const = 0;
  // "Chat && files": shows the session's chat-and-files window (nothing where there is none).
  virtual void ShowTools() {}
  // Helped side: the helper's name arrived; the helper allowed access.
  std::function<void(const std::string& AName)> OnHelperInfo;
  std::function<void()> OnAllowed;
};

struct TSessionParams {
  bool Viewer = false;      // this side helps
  bool Unattended = false;  // helped side without a prompt
};

using TSessionFactory =
    std::function<std::unique_ptr<IKelvoSession>(IKelvoLink& ALink, const TSessionParams& AParams, IKelvoLog& ALog)>;

// The stand-in: logs its start and end as session lines and does nothing else.
TSessionFactory StandInSessionFactory();

}  // namespace kelvo
