/*
 * Sends one request over the relay's Unix control socket and returns the whole reply, all within
 * one deadline taken from ATimeoutMs. RelayPipeCall connects with retries and accepts the peer
 * only if it runs as root or as the owner of the socket's folder. It then writes the request,
 * half-closes its sending side to mark the end, and reads until the relay closes. WaitFor blocks
 * on the non-blocking socket for the time left, and TFd closes the connection on every exit,
 * including exceptions.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "relay/RelayPipe.h"
#include "relay/RelayPipeClient.h"

namespace kelvo {

namespace {

using TClock = std::chrono::steady_clock;

// Owns one file descriptor and closes it when the scope ends; copying is deleted so the descriptor
// is closed exactly once.
class TFd {
 public:
  explicit TFd(int AFd) : FFd(AFd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

std::string FolderOf(const std::string& APath) {
  const std::size_t Slash = APath.find_last_of('/');
  // "relay.sock" gives ".", "/relay.sock" gives "/", and "/var/kelvo/relay.sock" gives
  // "/var/kelvo".
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : APath.substr(0, Slash);
}

// Waits for AEvents on AFd until ADeadline; false when it passed.
bool WaitFor(int AFd, short AEvents, TClock::time_point ADeadline) {
  for (;;) {
    // The time left is worked out again on each pass, so a poll interrupted by a signal (EINTR)
    // retries with only the remainder, not the full span.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    if (Left <= 0) return false;
    pollfd P{AFd, AEvents, 0};
    const int N = ::poll(&P, 1, static_cast<int>(Left));
    if (N > 0) return true;
    if (N < 0 && errno != EINTR) return false;
  }
}

std::string SystemText(int AErr) { return std::strerror(AErr); }

}  // namespace

bool RelayPipeExists(const std::string& ASocketPath) {
  struct stat St {};
  // stat follows symbolic links, so a link to a socket also counts; a missing path or any other
  // file type gives false.
  return ::stat(ASocketPath.c_str(), &St) == 0 && S_ISSOCK(St.st_mode);
}

std::string RelayPipeCall(const std::string& ASocketPath, const std::string& ARequest, int ATimeoutMs) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero as well, hence >= rather than >.
  if (ASocketPath.size() >= sizeof Addr.sun_path) throw ERelayPipe("The control socket path is too long: " + ASocketPath);
  std::memcpy(Addr.sun_path, ASocketPath.c_str(), ASocketPath.size() + 1);

  // Connect, retrying while the socket is missing or its queue is full.
  int Fd = -1;
  for (;;) {
    Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) throw ERelayPipe(SystemText(errno));
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Addr), sizeof Addr) == 0) break;
    const int Err = errno;
    ::close(Fd);
    // ENOENT (no socket yet), ECONNREFUSED (nobody listening) and EAGAIN (backlog full) are worth
    // another try; any other error ends the call at once.
    if (Err != ENOENT && Err != ECONNREFUSED && Err != EAGAIN)
      throw ERelayPipe("Cannot reach the relay at " + ASocketPath + ": " + SystemText(Err));
    // Gives up as soon as another 100 ms sleep would pass the deadline, so the total wait stays
    // within ATimeoutMs.
    if (TClock::now() + std::chrono::milliseconds(100) > Deadline) throw ERelayPipe(KControlNotAnswering);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  TFd Conn(Fd);

  // The relay must run as root or as the owner of its data folder: anyone else could have put
  // a socket there only if the folder were open to them, and would then read our request.
  ucred Cred{};
  socklen_t Len = sizeof Cred;
  struct stat Folder {};
  if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Cred, &Len) != 0 || ::stat(FolderOf(ASocketPath).c_str(), &Folder) != 0)
    throw ERelayPipe("Cannot check who serves " + ASocketPath + ": " + SystemText(errno));
  if (Cred.uid != 0 && Cred.uid != Folder.st_uid)
    throw ERelayPipe("The process behind " + ASocketPath + " runs as user " + std::to_string(Cred.uid) +
                     ", neither root nor the owner of the data folder; nothing was sent to it.");

  std::size_t Done = 0;
  while (Done < ARequest.size()) {
    const ssize_t N = ::send(Fd, ARequest.data() + Done, ARequest.size() - Done, MSG_NOSIGNAL);
    if (N > 0) {
      Done += static_cast<std::size_t>(N);
    } else if (N < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(Fd, POLLOUT, Deadline)) throw ERelayPipe(KControlNotAnswering);
    } else {
      throw ERelayPipe("Cannot send the request to the relay: " + SystemText(errno));
    }
  }
  ::shutdown(Fd, SHUT_WR);

  std::string Reply;
  char Buf[65536];
  for (;;) {
    const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
    if (N > 0) {
      Reply.append(Buf, static_cast<std::size_t>(N));
      // The size is checked after each append, so the reply can exceed KControlMaxReply by at most
      // one 64 KiB read before this stops it.
      if (Reply.size() > KControlMaxReply) throw ERelayPipe("The relay's reply is longer than 1 MiB");
      continue;
    }
    if (N == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw ERelayPipe("Cannot read the relay's reply: " + SystemText(errno));
    if (!WaitFor(Fd, POLLIN, Deadline)) throw ERelayPipe(KControlNotAnswering);
  }
  if (Reply.empty()) throw ERelayPipe("The relay closed the connection without an answer.");
  return Reply;
}

}  // namespace kelvo
