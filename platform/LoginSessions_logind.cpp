/*
 * Reads seat0's sessions from systemd-logind through sd-login. ActiveSession asks for the seat's
 * active session id and hands it to Session, which fills a TLoginSession one field at a time. A
 * session whose uid cannot be read counts as gone. The other text fields fall back to empty, and
 * the leader falls back to 0, when they cannot be read.
 */
#include "platform/LoginSessions.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <fstream>

namespace kelvo {
namespace {

// Frees the sd-login out-string on every path, including a null one. A negative return code gives
// empty even when a pointer came back.
std::string TakeString(int ARc, char* AValue) {
  std::string out = ARc >= 0 && AValue != nullptr ? AValue : "";
  std::free(AValue);
  return out;
}

// The session's leading process, from the login manager's session record (this library
// version has no call for it); 0 when unknown.
pid_t SessionLeader(const std::string& AId) {
  std::ifstream in("/run/systemd/sessions/" + AId);
  std::string line;
  // A session with no record file leaves the stream failed, so the loop ends at once and 0 is
  // returned. The offset 7 skips the seven characters of "LEADER=".
  while (std::getline(in, line))
    if (line.rfind("LEADER=", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 7));
  return 0;
}

class TLogindSessions final : public ILoginSessions {
 public:
  std::optional<TLoginSession> ActiveSession() override {
    char* id = nullptr;
    int rc = sd_seat_get_active("seat0", &id, nullptr);
    std::string sid = TakeString(rc, id);
    // An sd-login error also gives empty here, so a failed query reads as no active session.
    if (sid.empty()) return std::nullopt;
    return Session(sid);
  }

  std::optional<TLoginSession> Session(const std::string& AId) override {
    TLoginSession s;
    s.Id = AId;
    uid_t uid = 0;
    // The uid is the one field whose failure rejects the session.
    if (sd_session_get_uid(AId.c_str(), &uid) < 0) return std::nullopt;
    s.Uid = uid;
    char* v = nullptr;
    int rc = sd_session_get_class(AId.c_str(), &v);
    s.Class = TakeString(rc, v);
    v = nullptr;
    rc = sd_session_get_type(AId.c_str(), &v);
    s.Type = TakeString(rc, v);
    v = nullptr;
    rc = sd_session_get_state(AId.c_str(), &v);
    s.State = TakeString(rc, v);
    v = nullptr;
    rc = sd_session_get_display(AId.c_str(), &v);
    s.Display = TakeString(rc, v);
    s.Leader = SessionLeader(AId);
    return s;
  }
};

}  // namespace

std::unique_ptr<ILoginSessions> CreateLogindSessions() { return std::make_unique<TLogindSessions>(); }

}  // namespace kelvo
