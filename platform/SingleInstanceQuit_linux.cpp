/*
 * Each running copy binds a non-blocking Unix datagram socket named "<name>.<pid>" inside the
 * folder, and unlinks it in its destructor. A sender walks the folder and sends "QUIT" to every
 * "<name>.<digits>" entry, removing those that refuse the connection. TakeRequest drains every
 * pending datagram and accepts one only with kernel-supplied credentials of our uid or root, so
 * the bytes alone never suffice.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/SingleInstance.h"
#include "platform/UserPaths.h"

// Unix datagram sockets carry the request; the receiver asks the kernel for the sender's
// credentials (SO_PASSCRED) and takes the request only from its own user or root.

namespace kelvo {
namespace {

// Sent without its NUL, so sizeof KRequest - 1 is 4 bytes.
constexpr char KRequest[] = "QUIT";

bool MakeAddress(const std::string& APath, sockaddr_un& AAddr) {
  std::memset(&AAddr, 0, sizeof AAddr);
  AAddr.sun_family = AF_UNIX;
  // The path must fit in sun_path together with its NUL. A path exactly sun_path bytes long is
  // refused.
  if (APath.size() >= sizeof AAddr.sun_path) return false;
  std::memcpy(AAddr.sun_path, APath.c_str(), APath.size() + 1);
  return true;
}

class TQuitListenerLinux final : public IQuitListener {
 public:
  TQuitListenerLinux(const std::string& AFolder, const std::string& AName) {
    MakeFolders(AFolder, 0700);
    FPath = AFolder + "/" + AName + "." + std::to_string(getpid());
    sockaddr_un addr;
    if (!MakeAddress(FPath, addr)) throw std::runtime_error("the socket path is too long: " + FPath);
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FFd < 0) throw std::runtime_error(std::string("cannot make the quit socket: ") + std::strerror(errno));
    const int on = 1;
    // bind fails when the path already exists, so a stale file must go first.
    unlink(FPath.c_str());  // left behind by an earlier process with this pid
    // SO_PASSCRED makes each received datagram carry SCM_CREDENTIALS with the sender's pid, uid
    // and gid.
    if (setsockopt(FFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(FFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      close(FFd);
      throw std::runtime_error("cannot listen on " + FPath + ": " + std::strerror(err));
    }
  }
  ~TQuitListenerLinux() override {
    close(FFd);
    unlink(FPath.c_str());
  }
  int Fd() const override { return FFd; }

  bool TakeRequest() override {
    bool quit = false;
    for (;;) {
      // A datagram longer than 16 bytes is cut to 16, so n is then 16 and it never matches.
      char data[16];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Loops until the queue is empty (EAGAIN) or another error occurs. Every datagram is
      // consumed, so the socket does not stay readable.
      const ssize_t n = recvmsg(FFd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return quit;
      }
      const ucred* cred = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      // A datagram without a credentials message is never allowed.
      const bool allowed = cred && (cred->uid == getuid() || cred->uid == 0);
      // Only exactly the four bytes "QUIT" count. "QUIT\n" does not.
      if (allowed && std::size_t(n) == sizeof KRequest - 1 && std::memcmp(data, KRequest, std::size_t(n)) == 0)
        quit = true;
    }
  }

 private:
  std::string FPath;
  int FFd = -1;
};

}  // namespace

std::unique_ptr<IQuitListener> ListenForQuitRequests(const std::string& AFolder, const std::string& AName) {
  return std::make_unique<TQuitListenerLinux>(AFolder, AName);
}

int SendQuitRequests(const std::string& AFolder, const std::string& AName) {
  DIR* dir = opendir(AFolder.c_str());
  // A missing folder reaches no one and returns 0.
  if (!dir) return 0;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closedir(dir);
    return 0;
  }
  const std::string prefix = AName + ".";
  int reached = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // For name "agent", "agent.1234" passes, while "agent.", "agent.12x" and "agent.lock" are
    // skipped.
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos || name.size() == prefix.size())
      continue;
    const std::string path = AFolder + "/" + name;
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) continue;
    // Only complete sends are counted. Other send errors leave the file in place.
    if (sendto(fd, KRequest, sizeof KRequest - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               sizeof addr) == ssize_t(sizeof KRequest - 1))
      ++reached;
    else if (errno == ECONNREFUSED)
      unlink(path.c_str());  // nobody listens there any more
  }
  close(fd);
  closedir(dir);
  return reached;
}

}  // namespace kelvo
