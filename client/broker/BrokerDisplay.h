#pragma once
// Finding and trusting the X server of a login session from root. Only three facts are used:
// the display logind names, the uid of the process that answers on that display's socket, and
// that process's own "-auth" argument. Names in /tmp or process names prove nothing.
#include <sys/types.h>

#include <string>

#include "base/Bytes.h"
#include "platform/LoginSessions.h"

namespace kelvo {

// The number of a local display (":0", ":1.0"); false for anything else (remote displays too).
bool LocalDisplayNumber(const std::string& ADisplay, int& ANumber);

// The file after "-auth" in the process's command line; empty when there is none.
std::string ServerAuthArgument(pid_t APid);

// The MIT-MAGIC-COOKIE-1 data for display ADisplay from an authority file that must be a
// regular file owned by AOwner (links are not followed). False with AWhy.
bool ReadDisplayCookie(const std::string& AFile, uid_t AOwner, int ADisplay, TBytes& ACookie, std::string* AWhy);

// An authority file with one entry, valid for display ADisplay on any address.
TBytes AuthorityEntry(int ADisplay, TByteView ACookie);

struct TTrustedServer {
  pid_t Pid = 0;
  uid_t Uid = 0;
  std::string AuthFile;
};

// Checks the X server of ASession: its display must be local, the process answering on the
// display's socket (and on the abstract name of the same display, when one answers there) must
// be one process running as root, or as the session's user for a login or lock screen, and it
// must name its authority file. ASocketFolder is /tmp/.X11-unix except in tests.
bool CheckSessionServer(const TLoginSession& ASession, const std::string& ASocketFolder, TTrustedServer& AServer,
                        std::string* AWhy);

}  // namespace kelvo
