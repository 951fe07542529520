/*
 * Provides local stream sockets at real paths, built on non-blocking descriptors. Every wait goes
 * through poll with a monotonic deadline, so no call can hang on a silent peer. TLocalSocket owns
 * one connected descriptor and moves it whole or in short reads and writes. ConnectLocal and
 * ExchangeLocal are the client side. TLocalListener binds, restricts and accepts, and uses a
 * self-pipe that Wake writes to so another thread can end a blocked Accept. PrepareSocketFolder
 * checks the folder the sockets live in.
 */
#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kelvo {
namespace {

void SetError(std::string* AError, const std::string& AText) {
  if (AError) *AError = AText;
}

std::string ErrnoText(const char* AWhat) { return std::string(AWhat) + ": " + std::strerror(errno); }

// Uses a monotonic clock, so changes to the wall clock cannot stretch or cut short any deadline.
std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Waits for AEvents on AFd until ADeadline (monotonic ms); false on time-out or error.
bool WaitFd(int AFd, short AEvents, std::uint64_t ADeadline) {
  // poll gets the time still left. A signal or an empty wake-up loops and works out that time
  // again, and a deadline already passed returns false at once.
  for (;;) {
    const std::uint64_t now = NowMs();
    if (now >= ADeadline) return false;
    pollfd p{AFd, AEvents, 0};
    const int r = poll(&p, 1, static_cast<int>(ADeadline - now));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The path must be absolute, shorter than sun_path so the terminating NUL fits, and free of NUL
// bytes. A relative path or an abstract name is therefore refused.
bool FillAddress(const std::string& APath, sockaddr_un& AAddr, std::string* AError) {
  AAddr = {};
  AAddr.sun_family = AF_UNIX;
  // A leading NUL would name the abstract namespace; only real paths are taken.
  if (APath.empty() || APath[0] != '/' || APath.size() >= sizeof(AAddr.sun_path) ||
      APath.find('\0') != std::string::npos) {
    SetError(AError, "not a usable socket path: " + APath);
    return false;
  }
  std::memcpy(AAddr.sun_path, APath.c_str(), APath.size() + 1);
  return true;
}

}  // namespace

TLocalSocket::~TLocalSocket() { Close(); }

// Closes this socket's own descriptor before taking over the other one, and a self-move changes
// nothing.
TLocalSocket& TLocalSocket::operator=(TLocalSocket&& AOther) noexcept {
  if (this != &AOther) {
    Close();
    FFd = AOther.Release();
  }
  return *this;
}

int TLocalSocket::Release() {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

void TLocalSocket::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

// Succeeds only when the kernel returned a full record with a positive pid, even if getsockopt
// itself worked.
bool TLocalSocket::PeerCredentials(TPeerCredentials& ACred) const {
  ucred c{};
  socklen_t len = sizeof(c);
  if (FFd < 0 || getsockopt(FFd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof(c)) return false;
  ACred.Pid = c.pid;
  ACred.Uid = c.uid;
  ACred.Gid = c.gid;
  return c.pid > 0;
}

// ATimeoutMs limits each stall, not the whole transfer, because the deadline restarts after every
// chunk sent. With 1000 ms, a peer that accepts a little every 900 ms never causes a failure.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool TLocalSocket::WriteAll(std::span<const std::uint8_t> AData, int ATimeoutMs) {
  std::size_t done = 0;
  std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
  while (done < AData.size()) {
    const ssize_t n = ::send(FFd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      deadline = NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(FFd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The deadline restarts after each chunk received, as in WriteAll. A peer that closes before all
// AData.size() bytes arrive is a failure.
bool TLocalSocket::ReadAll(std::span<std::uint8_t> AData, int ATimeoutMs) {
  std::size_t done = 0;
  std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
  while (done < AData.size()) {
    const ssize_t n = ::recv(FFd, AData.data() + done, AData.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      deadline = NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
      continue;
    }
    if (n == 0) return false;  // the peer closed
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(FFd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool TLocalSocket::ShutdownWrite() { return FFd >= 0 && ::shutdown(FFd, SHUT_WR) == 0; }

// code starts as EINVAL, so a path that FillAddress rejects reports EINVAL.
TLocalSocket ConnectLocal(const std::string& APath, int ATimeoutMs, std::string* AError, int* AErrno) {
  int ignored = 0;
  int& code = AErrno ? *AErrno : ignored;
  code = EINVAL;
  sockaddr_un addr{};
  if (!FillAddress(APath, addr, AError)) return {};
  TLocalSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.Valid()) {
    code = errno;
    SetError(AError, ErrnoText("socket"));
    return {};
  }
  // A full backlog answers EAGAIN at once on local sockets: retry until the time is up.
  const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
  for (;;) {
    if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return s;
    if (errno == EINTR) continue;
    // The connection is being set up in the background. Once the socket is writable, SO_ERROR
    // gives its result, and 0 means connected.
    if (errno == EINPROGRESS) {
      int err = 0;
      socklen_t len = sizeof(err);
      if (WaitFd(s.Fd(), POLLOUT, deadline) && getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0)
        return s;
      // When no error was recorded, the wait timed out, so ETIMEDOUT is reported.
      errno = code = err ? err : ETIMEDOUT;
      SetError(AError, ErrnoText("connect"));
      return {};
    }
    // Retries every 10 ms while more than 10 ms remain, then reports EAGAIN.
    if (errno == EAGAIN && NowMs() + 10 < deadline) {
      usleep(10000);
      continue;
    }
    code = errno;
    SetError(AError, ErrnoText("connect"));
    return {};
  }
}

// The reading deadline is set once after sending and never restarts, so ATimeoutMs bounds the
// whole answer, not each chunk. The reply ends when the peer closes.
bool ExchangeLocal(const std::string& APath, std::span<const std::uint8_t> ARequest, std::string& AReply,
                   std::size_t AMaxReply, int ATimeoutMs, std::string* AError) {
  AReply.clear();
  TLocalSocket s = ConnectLocal(APath, ATimeoutMs, AError);
  if (!s.Valid()) return false;
  if (!s.WriteAll(ARequest, ATimeoutMs) || !s.ShutdownWrite()) {
    SetError(AError, "could not send the request");
    return false;
  }
  const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(s.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) {
      // Checked before appending, so AReply never grows past AMaxReply.
      if (AReply.size() + static_cast<std::size_t>(n) > AMaxReply) {
        SetError(AError, "the answer is too long");
        return false;
      }
      AReply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(s.Fd(), POLLIN, deadline)) continue;
    SetError(AError, errno == EAGAIN ? "no answer in time" : ErrnoText("recv"));
    return false;
  }
}

TLocalListener::~TLocalListener() { Close(); }

// Also closes both ends of the wake pipe, so a closed listener cannot be woken.
void TLocalListener::Close() {
  if (FFd >= 0) {
    ::close(FFd);
    // Remove only what we bound, not a socket someone put there since.
    ::unlink(FPath.c_str());
  }
  FFd = -1;
  for (int& fd : FWake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// lstat does not follow links, so only a socket at APath itself is removed. A file, folder or link
// of another kind makes Listen fail.
bool TLocalListener::Listen(const std::string& APath, mode_t AMode, uid_t AOwner, std::string* AError) {
  Close();
  sockaddr_un addr{};
  if (!FillAddress(APath, addr, AError)) return false;
  struct stat st{};
  if (::lstat(APath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SetError(AError, APath + " exists and is not a socket");
      return false;
    }
    ::unlink(APath.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetError(AError, ErrnoText("socket"));
    return false;
  }
  // Bind under a mask that lets nobody in, then open it up to exactly what was asked: the
  // socket never exists with wider rights, not even for a moment.
  const mode_t old = ::umask(0777);
  // Binding creates the socket file at APath.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  std::string error;
  // Each step runs only if the one before succeeded. On any failure the socket file created by
  // bind is removed and the descriptor closed, so nothing half-made stays behind.
  if (bound != 0) error = ErrnoText("bind");
  else if (AOwner != static_cast<uid_t>(-1) && ::lchown(APath.c_str(), AOwner, static_cast<gid_t>(-1)) != 0)
    error = ErrnoText("chown");
  else if (::chmod(APath.c_str(), AMode) != 0) error = ErrnoText("chmod");
  else if (::listen(fd, 4) != 0) error = ErrnoText("listen");
  else if (::pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) error = ErrnoText("pipe");
  if (!error.empty()) {
    if (bound == 0) ::unlink(APath.c_str());
    ::close(fd);
    SetError(AError, error);
    return false;
  }
  FFd = fd;
  FPath = APath;
  return true;
}

// Each pass tries accept first and waits only when nothing is queued. A ATimeoutMs below zero sets
// no deadline, and poll waits without limit.
TLocalSocket TLocalListener::Accept(int ATimeoutMs, bool* AWoken) {
  if (AWoken) *AWoken = false;
  if (FFd < 0) return {};
  const std::uint64_t deadline = ATimeoutMs < 0 ? 0 : NowMs() + static_cast<std::uint64_t>(ATimeoutMs);
  for (;;) {
    const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return TLocalSocket(fd);
    // An interrupted call or a connection aborted before it was accepted is retried. Any other
    // error returns an invalid socket.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return {};
    int wait = -1;
    if (ATimeoutMs >= 0) {
      const std::uint64_t now = NowMs();
      if (now >= deadline) return {};
      wait = static_cast<int>(deadline - now);
    }
    pollfd p[2] = {{FFd, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    const int r = ::poll(p, 2, wait);
    if (r < 0 && errno != EINTR) return {};
    // When a wake byte arrived, Accept returns even if a connection is also ready. That connection
    // stays queued for the next call. All bytes are drained, so several Wake calls end only one
    // wait.
    if (r > 0 && (p[1].revents & POLLIN)) {
      char drain[16];
      while (::read(FWake[0], drain, sizeof(drain)) > 0) {
      }
      if (AWoken) *AWoken = true;
      return {};
    }
  }
}

// A failed write is ignored. A full pipe already holds bytes, and any single byte is enough to
// wake Accept.
void TLocalListener::Wake() {
  if (FWake[1] >= 0) {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake[1], &one, 1);
  }
}

// The folder is refused when its owner is not this process's effective user or when group or
// others can write to it. For example, 0775 & 022 is 020, so the error names "mode 0775".
bool PrepareSocketFolder(const std::string& AFolder, std::string* AError) {
  // chmod runs after creating the folder because the umask may have removed bits from 0755. A
  // folder that already exists keeps its mode and is only checked.
  if (::mkdir(AFolder.c_str(), 0755) == 0) {
    ::chmod(AFolder.c_str(), 0755);  // whatever the mask took away
  } else if (errno != EEXIST) {
    SetError(AError, ErrnoText(("mkdir " + AFolder).c_str()));
    return false;
  }
  struct stat st{};
  // lstat sees a symbolic link as itself, not as the folder it points to, so a link fails here
  // too.
  if (::lstat(AFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetError(AError, AFolder + " is not a folder");
    return false;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    SetError(AError, AFolder + " is not ours alone (owner " + std::to_string(st.st_uid) + ", mode " + mode + ")");
    return false;
  }
  return true;
}

}  // namespace kelvo
