// TRelayTcpLink on POSIX sockets: a non-blocking connect bounded by the time-out, and one
// poll loop that waits on the socket and an eventfd (new frames, stop) in 10 ms steps.
#include "client/net/RelayTcpLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "protocol/RelayWire.h"

namespace kelvo {

namespace {

// The message reads "<what>: <strerror text>", and Execute stores it as the link's error.
std::runtime_error SocketError(const char* AWhat, int AErrno) {
  return std::runtime_error(std::string(AWhat) + ": " + std::strerror(AErrno));
}

// Uses the steady clock, so the connect deadline is not moved by changes to the wall clock.
std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

TRelayTcpLink::TRelayTcpLink(TSink ASink, const std::string& AHost, std::uint16_t APort,
                             const std::string& AFromIP, std::uint16_t AFromPort,
                             std::uint64_t AConnectTimeoutMs)
    : FSink(std::move(ASink)),
      FHost(AHost),
      FPort(APort),
      FFromIP(AFromIP),
      FFromPort(AFromPort),
      FConnectTimeoutMs(AConnectTimeoutMs) {
  // If eventfd fails, FWakeFd stays -1. Wake then does nothing, and Execute reports the eventfd
  // error on the thread.
  FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The thread is started only after every field is set, because it uses this at once.
  FThread = std::thread([this] { Execute(); });
}

// FStop is set before Wake so that the thread, once its poll returns, sees the stop. The eventfd
// is closed only after the join, because the thread polls it until it ends.
TRelayTcpLink::~TRelayTcpLink() {
  FStop = true;
  Wake();
  if (FThread.joinable()) FThread.join();
  if (FWakeFd >= 0) close(FWakeFd);
}

std::string TRelayTcpLink::Error() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FError;
}

void TRelayTcpLink::Wake() {
  if (FWakeFd < 0) return;
  std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable. A failed write is ignored; the poll
  // loops still end every 10 or 100 ms and check FStop.
  ssize_t r = write(FWakeFd, &one, sizeof one);
  (void)r;
}

bool TRelayTcpLink::Send(TByteView AData, bool ADroppable) {
  // The relay closes the connection on a frame above its limit, so such a frame is never sent.
  if (AData.empty() || AData.size() > KMaxRelayTcpFrame) return false;
  TBytes frame = FrameDatagram(AData);
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The limit counts framed bytes already queued plus this frame. For example, with 1.9 MiB
    // waiting, a droppable frame of 200 KiB goes over the 2 MiB limit and is counted as dropped,
    // while a frame that is not droppable still fits under 4 MiB.
    if (FQueued + frame.size() > (ADroppable ? KMaxQueuedDroppable : KMaxQueued)) {
      ++FDropped;
      return false;
    }
    FQueued += frame.size();
    FOutbox.push_back(std::move(frame));
  }
  // Wakes the thread only after the lock is released, so that the thread can take the outbox at
  // once.
  Wake();
  return true;
}

std::size_t TRelayTcpLink::Queued() {
  std::lock_guard<std::mutex> lock(FLock);
  return FQueued;
}

std::uint64_t TRelayTcpLink::Dropped() {
  std::lock_guard<std::mutex> lock(FLock);
  return FDropped;
}

// Every failure, thrown or unknown, ends up in FError. The socket is closed on every path. FDone
// is set last, so a caller that sees Done() already finds the error set.
void TRelayTcpLink::Execute() {
  try {
    if (FWakeFd < 0) throw SocketError("eventfd", errno);
    Run();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(FErrorLock);
    FError = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> lock(FErrorLock);
    FError = "unknown error";
  }
  if (FSocket >= 0) {
    shutdown(FSocket, SHUT_RDWR);
    close(FSocket);
    FSocket = -1;
  }
  FConnected = false;
  FDone = true;
}

// Returns false only when a stop is requested during the wait; every failure throws. FHost must be
// a literal IPv4 address, because inet_pton does no name lookup.
bool TRelayTcpLink::ConnectSocket() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FPort);
  if (inet_pton(AF_INET, FHost.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + FHost);
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw SocketError("socket", errno);
  if (connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
      errno != EINPROGRESS)
    throw SocketError("connect", errno);
  std::uint64_t deadline = SteadyMs() + FConnectTimeoutMs;
  while (true) {
    if (FStop) return false;
    std::uint64_t now = SteadyMs();
    if (now >= deadline) throw std::runtime_error("Connect timed out");
    pollfd fds[2] = {{FSocket, POLLOUT, 0}, {FWakeFd, POLLIN, 0}};
    // Waits at most 100 ms each time, and less near the deadline (30 ms left gives a 30 ms poll),
    // so that FStop and the deadline are checked often.
    int n = poll(fds, 2, static_cast<int>(std::min<std::uint64_t>(deadline - now, 100)));
    if (n < 0 && errno != EINTR) throw SocketError("poll", errno);
    // POLLERR or POLLHUP also ends the wait; SO_ERROR below tells whether the connect failed.
    if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // For a non-blocking connect, SO_ERROR holds its result: 0 means connected.
  getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) throw SocketError("connect", err);
  int one = 1;
  // Turns off Nagle's algorithm so that small frames go out at once instead of waiting to be
  // joined.
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Loops over partial sends until every byte is written. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error, which is thrown, instead of a SIGPIPE.
void TRelayTcpLink::WriteAll(TByteView AData) {
  std::size_t done = 0;
  while (done < AData.size()) {
    if (FStop) return;
    ssize_t n = send(FSocket, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits up to 100 ms for room or a wake, then tries again, so a stop
    // request is noticed while the relay reads nothing.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{FSocket, POLLOUT, 0}, {FWakeFd, POLLIN, 0}};
      poll(fds, 2, 100);
      continue;
    }
    throw SocketError("send", errno);
  }
}

// Reads 16 KiB pieces until at least KReadChunk bytes are buffered or the socket has no more data,
// so one round hands on just under 80 KiB at most. recv returning 0 means an orderly close.
bool TRelayTcpLink::ReadAvailable() {
  std::uint8_t buf[16384];
  while (FReadBuffer.size() < KReadChunk) {
    ssize_t n = recv(FSocket, buf, sizeof buf, 0);
    if (n > 0) {
      FReadBuffer.insert(FReadBuffer.end(), buf, buf + n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw SocketError("recv", errno);
  }
  return false;  // more may be waiting: the next round reads it
}

void TRelayTcpLink::Run() {
  if (!ConnectSocket()) return;
  FConnected = true;
  // TFrameReader is given the client's frame limit; Next reports fsBadLength for a frame that
  // breaks it, and the link then ends.
  TFrameReader reader(KMaxClientTcpFrame);
  while (!FStop) {
    std::vector<TBytes> frames;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // Swapping out the whole outbox under the lock lets Send keep queuing while the frames are
      // written without the lock.
      frames.swap(FOutbox);
    }
    for (const TBytes& f : frames) {
      WriteAll(f);
      std::lock_guard<std::mutex> lock(FLock);
      // FQueued drops only after each frame is fully written, so Queued() includes frames taken
      // from the outbox but still being sent.
      FQueued -= f.size();
    }
    if (FStop) break;

    pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int n = poll(fds, 2, 10);
    if (n < 0 && errno != EINTR) throw SocketError("poll", errno);
    // Reading the eventfd resets its counter to zero; otherwise it would stay readable and every
    // later poll would return at once.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      ssize_t r = read(FWakeFd, &v, sizeof v);
      (void)r;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      // The buffer holds only this round's bytes, and they are fed to the reader before the next
      // round clears them.
      FReadBuffer.clear();
      bool closed = ReadAvailable();
      reader.Feed(FReadBuffer);
      TBytes frame;
      while (true) {
        TFrameStatus status = reader.Next(frame);
        if (status == TFrameStatus::fsNeedMore) break;
        if (status == TFrameStatus::fsBadLength) throw std::runtime_error("bad data from the server");
        // Each complete frame goes to the sink on this thread, marked as coming from the relay's
        // UDP address. frame is then reset because its contents were moved out.
        FSink(TRxPacket{std::move(frame), FFromIP, FFromPort});
        frame = TBytes();
      }
      // Frames that arrived before the close have already been delivered when the close is
      // reported as an error.
      if (closed) throw std::runtime_error("Connection closed by the server");
    }
  }
}

}  // namespace kelvo
