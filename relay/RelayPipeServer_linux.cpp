/*
 * Serves the relay's control socket. The constructor replaces a stale socket file, binds a socket
 * that only its owner can use, and starts a thread running Run. Run polls the listening socket
 * together with an eventfd and hands each accepted connection to Serve. Serve checks the peer's
 * user, reads until the client half-closes, calls the handler and sends the finished reply.
 * Shutdown sets FStop and writes to the eventfd, which every poll here watches, so even a wait in
 * the middle of a connection ends.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "relay/RelayPipe.h"
#include "relay/RelayPipeServer.h"

namespace kelvo {

namespace {

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

sockaddr_un SocketAddress(const std::string& APath) {
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  if (APath.size() >= sizeof A.sun_path)
    throw std::runtime_error("The control socket path is too long: " + APath);
  std::memcpy(A.sun_path, APath.c_str(), APath.size() + 1);
  return A;
}

// Whether a process accepts connections on the socket at APath.
bool SomeoneAnswers(const sockaddr_un& AAddr) {
  int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0) return false;
  // connect succeeds, or reports EAGAIN for a full backlog, only when a listener exists;
  // ECONNREFUSED or ENOENT leave the file treated as stale.
  const bool Answers = ::connect(Fd, reinterpret_cast<const sockaddr*>(&AAddr), sizeof AAddr) == 0 || errno == EAGAIN;
  ::close(Fd);
  return Answers;
}

}  // namespace

TRelayPipeServer::TRelayPipeServer(std::string ASocketPath, THandler AHandler)
    : FPath(std::move(ASocketPath)), FHandler(std::move(AHandler)) {
  const sockaddr_un Addr = SocketAddress(FPath);
  struct stat St {};
  // lstat does not follow links, so a symbolic link at the path is refused as not a socket rather
  // than followed.
  if (::lstat(FPath.c_str(), &St) == 0) {
    if (!S_ISSOCK(St.st_mode))
      throw std::runtime_error(FPath + " exists and is not a socket; remove it so that the Manager can reach the relay");
    if (SomeoneAnswers(Addr)) throw ERelayPipeBusy("another process answers on " + FPath);
    ::unlink(FPath.c_str());  // stale: left by a relay that ended without cleaning up
  }
  FListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) throw std::runtime_error(std::string("Cannot make the control socket: ") + std::strerror(errno));
  // Created without group or other access; the folder is private as well.
  const mode_t Old = ::umask(0177);
  const int Bound = ::bind(FListenFd, reinterpret_cast<const sockaddr*>(&Addr), sizeof Addr);
  const int BindErr = errno;
  ::umask(Old);
  if (Bound != 0 || ::listen(FListenFd, 16) != 0) {
    const std::string Error = std::strerror(Bound != 0 ? BindErr : errno);
    ::close(FListenFd);
    FListenFd = -1;
    throw std::runtime_error("Cannot listen on " + FPath + ": " + Error);
  }
  ::chmod(FPath.c_str(), 0600);
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FThread = std::thread([this] { Run(); });
}

TRelayPipeServer::~TRelayPipeServer() { Shutdown(); }

void TRelayPipeServer::Shutdown() {
  if (FThread.joinable()) {
    // FStop is set before the wake write, so the thread sees it at its next check, whichever poll
    // the write interrupts.
    FStop = true;
    const std::uint64_t One = 1;
    if (::write(FWakeFd, &One, sizeof One) < 0) {
    }
    FThread.join();
  }
  // The socket file is unlinked only while this object still holds the listening socket, so a
  // second Shutdown (the destructor after an explicit call) removes nothing.
  if (FListenFd >= 0) {
    ::close(FListenFd);
    FListenFd = -1;
    ::unlink(FPath.c_str());
  }
  if (FWakeFd >= 0) {
    ::close(FWakeFd);
    FWakeFd = -1;
  }
}

// Waits until AFd is ready for AEvents; false when the deadline passed, the server is
// stopping or the connection broke.
bool TRelayPipeServer::WaitFor(int AFd, short AEvents, std::uint64_t ADeadline) {
  for (;;) {
    if (FStop) return false;
    const std::uint64_t Now = NowMs();
    if (Now >= ADeadline) return false;
    pollfd P[2] = {{AFd, AEvents, 0}, {FWakeFd, POLLIN, 0}};
    // The timeout is the time left, recomputed each pass; EINTR and a zero result loop back to the
    // deadline check.
    const int N = ::poll(P, 2, static_cast<int>(ADeadline - Now));
    if (N < 0 && errno != EINTR) return false;
    if (N <= 0) continue;
    if (P[1].revents) return false;
    // POLLHUP and POLLERR count as ready, so the following recv or send reports the break itself.
    if (P[0].revents & (AEvents | POLLHUP | POLLERR)) return true;
  }
}

void TRelayPipeServer::Run() {
  while (!FStop) {
    pollfd P[2] = {{FListenFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    if (::poll(P, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (OnProblem) OnProblem(std::string("Control socket: ") + std::strerror(errno));
      ::usleep(50000);
      continue;
    }
    if (FStop || P[1].revents) break;
    if (!(P[0].revents & POLLIN)) continue;
    const int Fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (Fd < 0) continue;
    try {
      // Connections are served one after another on this thread; one client delays the next by at
      // most the receive and send limits plus the handler's own time.
      Serve(Fd);
    } catch (const std::exception& E) {
      if (OnProblem) OnProblem(std::string("Control socket: ") + E.what());
    }
    ::close(Fd);
  }
}

void TRelayPipeServer::Serve(int AFd) {
  // A best-effort send within KSendTimeoutMs: a timeout, a stop or an error just abandons the
  // reply, because the connection is closed afterwards anyway.
  auto Send = [&](const std::string& AReply) {
    const std::uint64_t Deadline = NowMs() + KSendTimeoutMs;
    std::size_t Done = 0;
    while (Done < AReply.size()) {
      ssize_t N = ::send(AFd, AReply.data() + Done, AReply.size() - Done, MSG_NOSIGNAL);
      if (N > 0) {
        Done += static_cast<std::size_t>(N);
      } else if (N < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFor(AFd, POLLOUT, Deadline)) return;
      } else {
        return;
      }
    }
  };

  ucred Cred{};
  socklen_t Len = sizeof Cred;
  if (::getsockopt(AFd, SOL_SOCKET, SO_PEERCRED, &Cred, &Len) != 0 ||
      (Cred.uid != 0 && Cred.uid != ::geteuid())) {
    if (OnProblem)
      OnProblem("Control socket: refused a client running as user " + std::to_string(Cred.uid) + " (process " +
                std::to_string(Cred.pid) + ")");
    Send(ControlError("Only root or the relay's own user may use the control socket"));
    return;
  }

  // The request: everything until the client half-closes, within the receive time.
  const std::uint64_t Deadline = NowMs() + KReceiveTimeoutMs;
  std::string Request;
  bool TooLong = false;
  char Buf[16384];
  for (;;) {
    ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
    if (N > 0) {
      if (!TooLong) Request.append(Buf, static_cast<std::size_t>(N));
      if (Request.size() > KControlMaxRequest) {
        TooLong = true;  // the rest is read and dropped, so the reply is not lost to a reset
        Request.clear();
      }
      continue;
    }
    if (N == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !WaitFor(AFd, POLLIN, Deadline)) return;  // broken, idle too long or stopping
  }
  if (TooLong) {
    Send(ControlError(KControlTooLong));
    return;
  }
  // A client that half-closes without sending anything gets no reply; the connection is simply
  // closed.
  if (Request.empty()) return;
  std::string Reply;
  try {
    Reply = FHandler(Request);
  } catch (const std::exception& E) {
    // A handler exception becomes an error reply, so the client still gets an answer and the
    // thread keeps serving.
    Reply = ControlError(E.what());
  }
  Send(FinishControlReply(std::move(Reply)));
}

}  // namespace kelvo
