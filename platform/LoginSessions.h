#pragma once
// The login sessions of the machine's console seat, as the login manager reports them.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace kelvo {

struct TLoginSession {
  std::string Id;
  std::string Class;    // "user", "greeter", "lock-screen", ...
  std::string Type;     // "x11", "wayland", "tty", ...
  std::string State;    // "online", "active", "closing"
  uid_t Uid = 0;
  std::string Display;  // X display, empty when the session has none
  pid_t Leader = 0;
};

class ILoginSessions {
 public:
  virtual ~ILoginSessions() = default;
  // The active session of seat0; none while no session is active (for instance while
  // sessions switch).
  virtual std::optional<TLoginSession> ActiveSession() = 0;
  // A session by id; none when it is gone.
  virtual std::optional<TLoginSession> Session(const std::string& AId) = 0;
};

std::unique_ptr<ILoginSessions> CreateLogindSessions();

}  // namespace kelvo
