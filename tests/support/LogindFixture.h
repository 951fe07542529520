#pragma once
// A private machine for tests of code that follows the login manager, run as root. The test
// process moves into a mount namespace of its own, in which:
// - /run is an empty memory file system: the seat, session and user records under
//   /run/systemd are written by hand in the format sd-login reads, and /run/user/<uid> is
//   made for each test user;
// - /etc/passwd and /etc/group are copies that also list the test's users.
// Child processes share that view; nothing of it is seen outside, and the process returns to
// its old view when the fixture goes. Processes the test started must be ended before that.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo::testing {

struct TFakeUser {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Home;     // made for the user, mode 0700
  std::string Runtime;  // /run/user/<uid>, mode 0700
};

struct TFakeSession {
  std::string Id;                // letters and digits, as the login manager names them
  TFakeUser User;
  std::string Class = "user";    // "user", "greeter", "lock-screen"
  std::string Type = "x11";
  std::string Display;           // ":5"; empty for none
  pid_t Leader = 0;
  std::string Service = "lightdm";
  bool Closing = false;          // written with the state "closing"
};

class TLogindFixture {
 public:
  // Null with AReason set when the namespace cannot be made (not root, no namespaces).
  static std::unique_ptr<TLogindFixture> Enter(std::string& AReason);
  ~TLogindFixture();
  TLogindFixture(const TLogindFixture&) = delete;
  TLogindFixture& operator=(const TLogindFixture&) = delete;

  // A new user with a free id, its own group, home and runtime folder.
  TFakeUser AddUser(const std::string& AName);
  // Writes (or rewrites) the session's record and the records of its user and of seat0.
  void WriteSession(const TFakeSession& ASession);
  void RemoveSession(const std::string& AId);
  // Makes the session the active one of seat0; an empty id: no session is active.
  void SetActive(const std::string& AId);

  // How many times anyone opened seat0's record since the fixture was made (a service that
  // looks at the seat once a turn counts its turns here).
  int SeatReads();
  // Waits until seat0's record was opened ACount more times; false after AMs.
  bool WaitSeatReads(int ACount, int AMs);

  // A folder of the fixture's own (mode 0755, owned by root) for the test's other files.
  const std::string& Folder() const { return FFolder; }

 private:
  TLogindFixture() = default;
  void WriteRecord(const std::string& APath, const std::vector<std::string>& ALines);
  void WriteSeat();
  void WriteUser(uid_t AUid);

  std::string FFolder;
  std::string FOldCwd;
  int FOldNamespace = -1;
  int FInotify = -1;
  int FSeatReads = 0;
  std::string FActive;
  std::vector<TFakeUser> FUsers;
  std::vector<TFakeSession> FSessions;
  std::vector<std::string> FMounts;
};

}  // namespace kelvo::testing
