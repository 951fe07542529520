/*
 * Builds a throwaway login-manager world inside a private mount namespace and keeps its records in
 * step with the fixture's lists of users and sessions. Enter makes a temporary folder with copies
 * of the user and group files, moves the process into its own mount namespace, mounts an empty
 * tmpfs over /run and binds the copies over /etc/passwd and /etc/group, then watches the seats
 * folder with inotify. AddUser appends to the bound copies. WriteSession, RemoveSession and
 * SetActive update FSessions and FActive, then rewrite the affected session, user and seat records
 * through WriteRecord. SeatReads and WaitSeatReads count the opens of seat0 that inotify reports.
 */
#include "tests/support/LogindFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* KSeats = "/run/systemd/seats";
constexpr const char* KSessions = "/run/systemd/sessions";
constexpr const char* KUsers = "/run/systemd/users";

// Space-separated words; no words give an empty string, so a field such as "SESSIONS=" is written
// with nothing after it.
std::string Joined(const std::vector<std::string>& AWords) {
  std::string out;
  for (const std::string& w : AWords) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An existing folder is accepted, and its mode and owner are set again either way; the chmod also
// undoes whatever the umask took away from mkdir's mode.
void MakeFolder(const std::string& APath, mode_t AMode, uid_t AUid = 0, gid_t AGid = 0) {
  if (mkdir(APath.c_str(), AMode) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir " + APath + ": " + std::strerror(errno));
  if (chmod(APath.c_str(), AMode) != 0 || chown(APath.c_str(), AUid, AGid) != 0)
    throw std::runtime_error("chmod/chown " + APath + ": " + std::strerror(errno));
}

}  // namespace

// Any early return of null destroys f, so the destructor removes a folder already made and returns
// to the old namespace if its handle was opened.
std::unique_ptr<TLogindFixture> TLogindFixture::Enter(std::string& AReason) {
  if (geteuid() != 0) {
    AReason = "needs root to make a private mount namespace";
    return nullptr;
  }
  std::unique_ptr<TLogindFixture> f(new TLogindFixture);
  char cwd[PATH_MAX];
  // Kept so the destructor can chdir back, because setns into a mount namespace moves the working
  // folder to that namespace's root.
  if (getcwd(cwd, sizeof cwd) != nullptr) f->FOldCwd = cwd;
  std::string pattern = "/tmp/kelvo-logind-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string itself, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    AReason = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  f->FFolder = pattern;
  try {
    // mkdtemp makes the folder 0700; 0755 lets test users reach their homes under <folder>/home.
    chmod(f->FFolder.c_str(), 0755);
    MakeFolder(f->FFolder + "/etc", 0755);
    MakeFolder(f->FFolder + "/home", 0755);
    // The copies are made while still in the machine's view, from the real files they will later
    // be bound over.
    fs::copy_file("/etc/passwd", f->FFolder + "/etc/passwd");
    fs::copy_file("/etc/group", f->FFolder + "/etc/group");
  } catch (const std::exception& e) {
    AReason = e.what();
    return nullptr;
  }
  // The handle to the current namespace is taken before unshare so the destructor can setns back
  // to it.
  f->FOldNamespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (f->FOldNamespace < 0 || unshare(CLONE_NEWNS) != 0) {
    AReason = std::string("no private mount namespace here: ") + std::strerror(errno);
    return nullptr;
  }
  // Private first, so that nothing mounted below reaches the machine's own view.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("kelvo-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
      mount((f->FFolder + "/etc/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      mount((f->FFolder + "/etc/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    AReason = std::string("mount in the private namespace failed: ") + std::strerror(errno);
    return nullptr;
  }
  try {
    // Made after the tmpfs mount, so they exist only in the private /run.
    for (const char* folder : {"/run/systemd", KSeats, KSessions, KUsers, "/run/user"}) MakeFolder(folder, 0755);
  } catch (const std::exception& e) {
    AReason = e.what();
    return nullptr;
  }
  f->FInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Only opens are watched, so writes and renames in the folder add no events.
  if (f->FInotify < 0 || inotify_add_watch(f->FInotify, KSeats, IN_OPEN) < 0) {
    AReason = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  // An initial seat0 record with no sessions, so readers find a seat from the start.
  f->WriteSeat();
  return f;
}

TLogindFixture::~TLogindFixture() {
  if (FInotify >= 0) close(FInotify);
  if (FOldNamespace >= 0) {
    // Back to the machine's view; the private one goes with its last process.
    if (setns(FOldNamespace, CLONE_NEWNS) != 0) std::perror("setns");
    close(FOldNamespace);
    if (!FOldCwd.empty() && chdir(FOldCwd.c_str()) != 0) std::perror("chdir");
  }
  if (!FFolder.empty()) {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }
}

TFakeUser TLogindFixture::AddUser(const std::string& AName) {
  TFakeUser user;
  user.Name = AName;
  // Ids start at 61000 and skip any id that passwd or group already resolves, or that an earlier
  // test user holds; with 61000 taken, the first test user gets 61001.
  uid_t id = 61000;
  while (getpwuid(id) != nullptr || getgrgid(id) != nullptr ||
         std::any_of(FUsers.begin(), FUsers.end(), [id](const TFakeUser& u) { return u.Uid == id; }))
    ++id;
  user.Uid = id;
  user.Gid = id;
  user.Home = FFolder + "/home/" + AName;
  user.Runtime = "/run/user/" + std::to_string(id);
  // Appended in place: the file is the one mounted over /etc/passwd.
  std::ofstream(FFolder + "/etc/passwd", std::ios::app)
      << AName << ":x:" << id << ":" << id << ":Kelvo test user:" << user.Home << ":/bin/sh\n";
  // The group has the user's own name and the same number as the uid.
  std::ofstream(FFolder + "/etc/group", std::ios::app) << AName << ":x:" << id << ":\n";
  MakeFolder(user.Home, 0700, id, id);
  MakeFolder(user.Runtime, 0700, id, id);
  FUsers.push_back(user);
  return user;
}

void TLogindFixture::WriteRecord(const std::string& APath, const std::vector<std::string>& ALines) {
  // Written beside and renamed into place, as the login manager does, so a reader never sees
  // half a record.
  const std::string temp = fs::path(APath).parent_path().string() + "/.#" + fs::path(APath).filename().string();
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "# This is private data. Do not parse.\n";
    for (const std::string& line : ALines) out << line << "\n";
  }
  chmod(temp.c_str(), 0644);
  if (rename(temp.c_str(), APath.c_str()) != 0) throw std::runtime_error("rename " + APath);
}

// Sessions c1 and c2 of uid 61000 and c3 of uid 61001 give SESSIONS=c1 c2 c3 and UIDS=61000 61001.
// ACTIVE_UID stays empty when FActive names no known session.
void TLogindFixture::WriteSeat() {
  std::vector<std::string> sessions, uids;
  std::string activeUid;
  for (const TFakeSession& s : FSessions) {
    sessions.push_back(s.Id);
    const std::string uid = std::to_string(s.User.Uid);
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
    if (s.Id == FActive) activeUid = uid;
  }
  std::vector<std::string> lines{"IS_SEAT0=1", "CAN_MULTI_SESSION=1", "CAN_TTY=1", "CAN_GRAPHICAL=1"};
  if (!FActive.empty()) {
    lines.push_back("ACTIVE=" + FActive);
    lines.push_back("ACTIVE_UID=" + activeUid);
  }
  lines.push_back("SESSIONS=" + Joined(sessions));
  lines.push_back("UIDS=" + Joined(uids));
  WriteRecord(std::string(KSeats) + "/seat0", lines);
}

// When the user has several sessions, DISPLAY names the first one in FSessions that has a display,
// not the display itself.
void TLogindFixture::WriteUser(uid_t AUid) {
  const auto user = std::find_if(FUsers.begin(), FUsers.end(), [AUid](const TFakeUser& u) { return u.Uid == AUid; });
  const std::string path = std::string(KUsers) + "/" + std::to_string(AUid);
  std::vector<std::string> sessions, active;
  std::string display;
  for (const TFakeSession& s : FSessions) {
    if (s.User.Uid != AUid) continue;
    sessions.push_back(s.Id);
    if (s.Id == FActive) active.push_back(s.Id);
    if (display.empty() && !s.Display.empty()) display = s.Id;
  }
  // A user with no sessions left, or a uid not added through AddUser, has its record removed
  // instead of written.
  if (sessions.empty() || user == FUsers.end()) {
    std::remove(path.c_str());
    return;
  }
  WriteRecord(path, {"NAME=" + user->Name, std::string("STATE=") + (active.empty() ? "online" : "active"),
                     "STOPPING=no", "RUNTIME=" + user->Runtime, "DISPLAY=" + display,
                     "SESSIONS=" + Joined(sessions), "SEATS=seat0", "ACTIVE_SESSIONS=" + Joined(active),
                     "ONLINE_SESSIONS=" + Joined(sessions), std::string("ACTIVE_SEATS=") + (active.empty() ? "" : "seat0"),
                     "ONLINE_SEATS=seat0"});
}

void TLogindFixture::WriteSession(const TFakeSession& ASession) {
  auto it = std::find_if(FSessions.begin(), FSessions.end(),
                         [&ASession](const TFakeSession& s) { return s.Id == ASession.Id; });
  // Sessions are keyed by Id: a second write with the same Id replaces the stored one in place.
  if (it == FSessions.end())
    FSessions.push_back(ASession);
  else
    *it = ASession;
  const bool active = ASession.Id == FActive;
  std::vector<std::string> lines{"UID=" + std::to_string(ASession.User.Uid),
                                 "USER=" + ASession.User.Name,
                                 std::string("ACTIVE=") + (active ? "1" : "0"),
                                 "IS_DISPLAY=1",
                                 std::string("STATE=") + (ASession.Closing ? "closing" : active ? "active" : "online"),
                                 "REMOTE=0",
                                 "TYPE=" + ASession.Type,
                                 "ORIGINAL_TYPE=" + ASession.Type,
                                 "CLASS=" + ASession.Class,
                                 "SCOPE=session-" + ASession.Id + ".scope",
                                 "SEAT=seat0",
                                 "SERVICE=" + ASession.Service};
  if (!ASession.Display.empty()) lines.push_back("DISPLAY=" + ASession.Display);
  if (ASession.Leader > 0) lines.push_back("LEADER=" + std::to_string(ASession.Leader));
  // Order: session, then its user, then the seat, so the seat never lists a session whose record
  // is missing.
  WriteRecord(std::string(KSessions) + "/" + ASession.Id, lines);
  WriteUser(ASession.User.Uid);
  WriteSeat();
}

void TLogindFixture::RemoveSession(const std::string& AId) {
  auto it = std::find_if(FSessions.begin(), FSessions.end(), [&AId](const TFakeSession& s) { return s.Id == AId; });
  // An unknown id is ignored.
  if (it == FSessions.end()) return;
  const uid_t uid = it->User.Uid;
  FSessions.erase(it);
  // Removing the active session leaves the seat with no active session; nothing else becomes
  // active.
  if (FActive == AId) FActive.clear();
  std::remove((std::string(KSessions) + "/" + AId).c_str());
  WriteUser(uid);
  WriteSeat();
}

void TLogindFixture::SetActive(const std::string& AId) {
  FActive = AId;
  // The sessions' own records first, the seat last: a reader that follows the seat to a
  // session finds that session's record current.
  const std::vector<TFakeSession> sessions = FSessions;
  for (const TFakeSession& s : sessions) WriteSession(s);
  // Each WriteSession already writes the seat; this last call is the only seat write when there
  // are no sessions.
  WriteSeat();
}

int TLogindFixture::SeatReads() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(FInotify, buf, sizeof buf);
    // The descriptor is non-blocking, so the loop ends when the queue is empty (read fails with
    // EAGAIN).
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
      if ((ev->mask & IN_OPEN) != 0 && ev->len > 0 && std::strcmp(ev->name, "seat0") == 0) ++FSeatReads;
      // Each event takes the header plus len bytes of name padding, so this steps to the next
      // event in the buffer.
      pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return FSeatReads;
}

bool TLogindFixture::WaitSeatReads(int ACount, int AMs) {
  // SeatReads first drains events already queued, so only opens after this call count toward
  // ACount.
  const int target = SeatReads() + ACount;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (SeatReads() < target) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{FInotify, POLLIN, 0};
    // Waits in slices of at most 200 ms, then recounts; a wake without events just loops.
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
  }
  return true;
}

}  // namespace kelvo::testing
