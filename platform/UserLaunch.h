#pragma once
// Starting programs from root inside a login session, with an environment built from scratch
// for that session's user (never inherited from root).
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/LoginSessions.h"

namespace kelvo {

struct TSessionEnvironment {
  bool Ok = false;
  std::string Error;              // why it could not be built (no display, no authority, ...)
  std::vector<std::string> Vars;  // "NAME=value"
  std::string Home;
};

// The environment for AUid in ASession: the password entry (HOME, USER, LOGNAME, SHELL), a
// plain PATH, the session's X display and its authority file, XDG_RUNTIME_DIR and the session
// bus when /run/user/<uid> is the user's own. Fails when the display or an authority file
// owned by the user cannot be found.
TSessionEnvironment BuildSessionEnvironment(const TLoginSession& ASession, uid_t AUid);

// Starts AArgv as AUid (its groups, no root rights left) with exactly AEnv, in AWorkDir.
// ADetached: the program lives on by itself (a session of its own, not our child); else it
// stays our child and APid is to be reaped with ReapChild. False and AError on failure.
bool LaunchAs(uid_t AUid, const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
              const std::string& AWorkDir, bool ADetached, pid_t* APid, std::string* AError);

// True while child APid runs; reaps it once it has ended.
bool ChildRunning(pid_t APid);

}  // namespace kelvo
