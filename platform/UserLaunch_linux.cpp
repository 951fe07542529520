/*
 * Starts programs as a session's user. BuildSessionEnvironment assembles a fixed environment list
 * from the password database and the session record, taking the first X authority file that is a
 * regular file owned by the user. LaunchAs forks (twice when detached), switches to the user's
 * groups and uid, and execs with exactly that list. A close-on-exec pipe carries back an exec
 * error, or simply closes on success. ChildRunning polls a launched child without blocking and
 * reaps it once it ends.
 */
#include "platform/UserLaunch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/UserWindowProbe.h"

namespace kelvo {
namespace {

// lstat is used, so a symbolic link fails even when it points at the user's own file. Empty or
// relative paths fail too.
bool IsUsersRegularFile(const std::string& APath, uid_t AUid) {
  struct stat st {};
  return !APath.empty() && APath[0] == '/' && lstat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == AUid;
}

// XAUTHORITY as the session's leading process has it; empty when unknown.
std::string LeaderAuthority(pid_t ALeader) {
  if (ALeader <= 0) return {};
  std::ifstream in("/proc/" + std::to_string(ALeader) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "XAUTHORITY=";
  // Walks the NUL-separated entries, treating a last entry without a NUL as ending at the buffer
  // end. For "A=1\0XAUTHORITY=/x\0" it returns "/x". An unreadable environ leaves the buffer empty
  // and gives empty.
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    if (all.compare(pos, key.size(), key) == 0) return all.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return {};
}

}  // namespace

TSessionEnvironment BuildSessionEnvironment(const TLoginSession& ASession, uid_t AUid) {
  TSessionEnvironment env;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An entry too large for the 16384-byte buffer makes getpwuid_r return nonzero, and it is
  // reported like a missing entry.
  if (getpwuid_r(AUid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    env.Error = "no password entry for user " + std::to_string(AUid);
    return env;
  }
  env.Home = pw.pw_dir;
  if (ASession.Display.empty()) {
    env.Error = "session " + ASession.Id + " has no X display";
    return env;
  }
  const std::string runtime = UserRuntimeFolder(AUid);
  std::string authority;
  // Tried in this order: the leader's XAUTHORITY, then <runtime>/gdm/Xauthority, then
  // ~/.Xauthority. An empty candidate never passes.
  for (const std::string& candidate : {LeaderAuthority(ASession.Leader),
                                       runtime.empty() ? std::string() : runtime + "/gdm/Xauthority",
                                       env.Home + "/.Xauthority"}) {
    if (IsUsersRegularFile(candidate, AUid)) {
      authority = candidate;
      break;
    }
  }
  if (authority.empty()) {
    env.Error = "no X authority file of user " + std::string(pw.pw_name) + " for display " + ASession.Display;
    return env;
  }
  env.Vars = {"HOME=" + env.Home,
              std::string("USER=") + pw.pw_name,
              std::string("LOGNAME=") + pw.pw_name,
              std::string("SHELL=") + (pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"),
              "PATH=/usr/local/bin:/usr/bin:/bin",
              "DISPLAY=" + ASession.Display,
              "XAUTHORITY=" + authority,
              "XDG_SESSION_ID=" + ASession.Id,
              "XDG_SEAT=seat0"};
  if (!ASession.Type.empty()) env.Vars.push_back("XDG_SESSION_TYPE=" + ASession.Type);
  // With no runtime folder, neither XDG_RUNTIME_DIR nor the bus is set. The bus address is added
  // only when a socket exists at <runtime>/bus.
  if (!runtime.empty()) {
    env.Vars.push_back("XDG_RUNTIME_DIR=" + runtime);
    struct stat st {};
    if (lstat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      env.Vars.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  env.Ok = true;
  return env;
}

bool LaunchAs(uid_t AUid, const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
              const std::string& AWorkDir, bool ADetached, pid_t* APid, std::string* AError) {
  auto fail = [AError](const std::string& AText) {
    if (AError != nullptr) *AError = AText;
    return false;
  };
  if (AArgv.empty()) return fail("nothing to start");
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(AUid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return fail("no password entry for user " + std::to_string(AUid));
  // A non-root caller may only start programs as itself.
  if (getuid() != 0 && AUid != getuid()) return fail("only root can start a program as another user");
  // Everything the child needs is prepared before fork.
  std::vector<std::string> args = AArgv, envs = AEnv;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const gid_t gid = pw.pw_gid;
  // The groups are looked up before fork: the child may only make plain system calls.
  int groupCount = 64;
  std::vector<gid_t> groups(groupCount);
  // With more than 64 groups, getgrouplist returns -1 and sets groupCount to the real number, so
  // one resize and a retry suffice. The final resize trims unused slots.
  if (getgrouplist(pw.pw_name, gid, groups.data(), &groupCount) < 0) {
    groups.resize(groupCount);
    if (getgrouplist(pw.pw_name, gid, groups.data(), &groupCount) < 0) return fail("cannot read the user's groups");
  }
  groups.resize(groupCount);
  // Root starting root, or a user starting itself, has no rights to drop.
  const bool dropRights = getuid() == 0 && AUid != 0;
  int report[2];
  // Close-on-exec makes a successful execve close the write end, so the parent reads end-of-file.
  // A failure writes its errno instead.
  if (pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));

  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return fail(std::strerror(errno));
  }
  if (child == 0) {
    close(report[0]);
    // Sends errno to the parent and exits with 127 without running any exit handlers.
    auto die = [&](int AErr) {
      (void)!write(report[1], &AErr, sizeof AErr);
      _exit(127);
    };
    // A new session, which detaches the program from our terminal and process group.
    setsid();
    if (ADetached) {
      // The middle child reports 0 and the grandchild's pid, then exits. The grandchild goes on to
      // exec, and once the parent reaps the middle child, the grandchild is no longer our child.
      pid_t grandchild = fork();
      if (grandchild < 0) die(errno);
      if (grandchild > 0) {
        int zero = 0;
        (void)!write(report[1], &zero, sizeof zero);
        (void)!write(report[1], &grandchild, sizeof grandchild);
        _exit(0);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    // Clears any signal mask inherited from the caller.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    if (dropRights) {
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(AUid) != 0) die(errno);
      // Once uid is non-root, regaining uid 0 must fail. If it succeeds, the launch is aborted
      // with EPERM.
      if (setuid(0) == 0) die(EPERM);  // the rights must be gone for good
    }
    // An unusable work folder falls back to "/".
    if (!AWorkDir.empty() && chdir(AWorkDir.c_str()) != 0) (void)!chdir("/");
    // argv[0] is taken as the path, and execve searches no PATH.
    execve(argv[0], argv.data(), envp.data());
    die(errno);
  }
  close(report[1]);
  int err = 0;
  pid_t started = child;
  // When not detached, n is 0 on a successful exec and sizeof err on failure. When detached, the
  // first value is the middle child's 0, followed by the pid and then either the grandchild's
  // errno or end-of-file.
  ssize_t n = read(report[0], &err, sizeof err);
  // A short read of the pid leaves started at -1, which fails the launch.
  if (ADetached && n == sizeof err && err == 0 && read(report[0], &started, sizeof started) != sizeof started)
    started = -1;
  // The detached launch waits for the exec of the grandchild through the pipe's close.
  if (ADetached && n == sizeof err && err == 0) {
    int late = 0;
    if (read(report[0], &late, sizeof late) == sizeof late) err = late;
  }
  close(report[0]);
  // The detached middle child is always reaped. A non-detached child is reaped only when it
  // reported an error and already exited, and is otherwise left for ChildRunning.
  if (ADetached) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (n == sizeof err) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // ECHILD is given when the pid could not be read and no errno arrived.
  if ((n == sizeof err && err != 0) || started <= 0) return fail(std::strerror(err != 0 ? err : ECHILD));
  if (APid != nullptr) *APid = started;
  return true;
}

bool ChildRunning(pid_t APid) {
  if (APid <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs and returns its pid once it has ended and been reaped.
  pid_t r = waitpid(APid, &status, WNOHANG);
  if (r == 0) return true;
  if (r == APid) return false;
  // An error such as ECHILD for a process that is not our child falls back to signal 0, which only
  // tests existence.
  return kill(APid, 0) == 0;  // not our child: ask whether it is still there
}

}  // namespace kelvo
