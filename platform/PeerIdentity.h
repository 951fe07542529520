#pragma once
// Who is at the other end of a local socket: the program file a process runs, judged by the
// file's identity (device and inode) rather than by its path, and whether anything can have
// changed what that program does (a tracer attached, or loader variables in its environment).
#include <sys/types.h>

#include <string>

namespace kelvo {

struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// The identity of the file at APath (links followed); false when it cannot be read.
bool FileIdentity(const std::string& APath, TFileIdentity& AIdentity);

// The process's tracer (0 when none); -1 when its status cannot be read.
pid_t TracerOf(pid_t APid);

// The first of LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH present in the process's environment,
// empty when none is; false when the environment cannot be read.
bool LoaderVariableOf(pid_t APid, std::string& AName);

// Checks that process APid runs exactly the file AProgram (the same file now at that path: a
// copy elsewhere, or the old file after the path was replaced, is another program), with no
// tracer and no loader variables. Empty when it does; else the reason, naming the process.
std::string CheckPeerProgram(pid_t APid, const std::string& AProgram);

}  // namespace kelvo
