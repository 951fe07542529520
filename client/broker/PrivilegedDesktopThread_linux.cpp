/*
 * Implements the broker thread. Execute creates the desktop once and keeps a listener at
 * BrokerSocketPath, with mode 0600 and owned by the session user. It accepts clients one at a
 * time, checks each by its peer credentials and program, and serves it request by request until it
 * leaves or an exchange fails. Stop writes an eventfd that wakes every poll in WaitReadable, and
 * FTerminated is checked around each wait. FAllowed is the permission flag passed to
 * HandleBrokerRequest; it is cleared at each client's start and end.
 */
#include "client/broker/PrivilegedDesktopThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PeerIdentity.h"

namespace kelvo {

// For example ("/run/kelvo", "3") gives "/run/kelvo/KelvoDesktop-3"; an empty session id gives
// ".../KelvoDesktop-".
std::string BrokerSocketPath(const std::string& AFolder, const std::string& ASessionId) {
  return AFolder + "/KelvoDesktop-" + ASessionId;
}

TPrivilegedDesktopThread::TPrivilegedDesktopThread(TBrokerThreadSetup ASetup)
    : FSetup(std::move(ASetup)), FStopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TPrivilegedDesktopThread::~TPrivilegedDesktopThread() {
  // Stop joins the thread before the eventfd is closed, since the thread polls it.
  Stop();
  if (FStopFd >= 0) ::close(FStopFd);
}

void TPrivilegedDesktopThread::Start() {
  if (FStarted) return;
  FStarted = true;
  // The thread uses `this`, so the object must outlive it; the destructor's Stop provides the
  // join.
  FThread = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      if (FSetup.Log) FSetup.Log(std::string("Desktop broker thread error: ") + e.what());
    }
    // The listener is closed on the thread itself, also after an exception, and FFinished then
    // makes Running false.
    FListener.Close();
    FFinished = true;
  });
}

void TPrivilegedDesktopThread::Stop() {
  FTerminated = true;
  const std::uint64_t one = 1;
  // Nothing ever reads the eventfd, so its counter stays nonzero and every later poll on it wakes
  // at once. FStarted stays true, so a stopped object cannot be started again.
  if (FStopFd >= 0) [[maybe_unused]] ssize_t n = ::write(FStopFd, &one, sizeof(one));
  if (FThread.joinable()) FThread.join();
  // This is also set when the thread never started, so Running stays false after Stop.
  FFinished = true;
}

void TPrivilegedDesktopThread::LogSpaced(std::uint64_t& ALast, bool& AHasLast, const std::string& AText) {
  const std::uint64_t now = FSetup.Clock->TickMs();
  // The first message is always logged; a later one is dropped within 10000 ms of the last logged
  // one, e.g. after a log at 0, one at 3000 is dropped and one at 10000 is logged.
  if (AHasLast && now - ALast < KBrokerLogSpacingMs) return;
  AHasLast = true;
  ALast = now;
  if (FSetup.Log) FSetup.Log(AText);
}

bool TPrivilegedDesktopThread::WaitReadable(int AFd, bool AServing, int ATimeoutMs) {
  for (;;) {
    if (FTerminated) return false;
    pollfd p[3] = {{AFd, POLLIN, 0}, {FStopFd, POLLIN, 0}, {FListener.Fd(), POLLIN, 0}};
    // Without AServing only AFd and the stop fd are polled. Each pass waits the full ATimeoutMs
    // again, and -1 waits forever.
    const int r = ::poll(p, AServing ? 3 : 2, ATimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is a time-out; any poll error other than EINTR also ends the wait.
    if (r <= 0 || (p[1].revents & POLLIN) || FTerminated) return false;
    // The current client first: when it has just left, a new one waiting is the next client.
    if (p[0].revents) return true;
    // One client at a time: another one is let in and closed at once, so it fails quickly
    // instead of waiting in the queue.
    if (AServing && (p[2].revents & POLLIN)) FListener.Accept(0).Close();
  }
}

bool TPrivilegedDesktopThread::CheckClient(const TLocalSocket& AClient, std::string& AReason) const {
  // The socket itself lets only the session's user in (owner and mode); this checks who it is
  // and what it runs.
  TPeerCredentials cred;
  if (!AClient.PeerCredentials(cred)) {
    // errno is the one left by the failed credentials call.
    AReason = "Could not read client PID (error " + std::to_string(errno) + ")";
    return false;
  }
  if (cred.Uid != FSetup.SessionUid) {
    AReason = "Client PID " + std::to_string(cred.Pid) + " runs as user " + std::to_string(cred.Uid) +
              "; broker serves user " + std::to_string(FSetup.SessionUid);
    return false;
  }
  // CheckPeerProgram returns an empty reason when the peer runs FSetup.Program.
  AReason = CheckPeerProgram(cred.Pid, FSetup.Program);
  return AReason.empty();
}

void TPrivilegedDesktopThread::Serve(TLocalSocket& AClient, IBrokerDesktop& ADesktop) {
  // Each client starts without permission, whatever the previous one had.
  FAllowed = false;
  while (!FTerminated) {
    std::uint8_t header[KBrokerHeaderSize];
    // The wait refuses other connections while this client is idle; once data arrives, the whole
    // header must come within 5000 ms.
    if (!WaitReadable(AClient.Fd(), true, -1) || !AClient.ReadAll(header, KBrokerExchangeTimeoutMs)) break;
    const TBrokerHeader request = DecodeBrokerHeader(header);
    // The declared length is checked before the buffer is allocated, so an oversized length never
    // reaches the allocation.
    if (request.Length > KMaxBrokerPayload) break;
    TBytes payload(request.Length);
    if (!AClient.ReadAll(payload, KBrokerExchangeTimeoutMs)) break;
    TBrokerReply reply = HandleBrokerRequest(request.Code, payload, FAllowed, ADesktop);
    // An oversized reply is replaced by a default reply with no payload.
    if (reply.Payload.size() > KMaxBrokerPayload) reply = {};
    const auto replyHeader = EncodeBrokerHeader(reply.Status, static_cast<std::uint32_t>(reply.Payload.size()));
    if (!AClient.WriteAll(replyHeader, KBrokerExchangeTimeoutMs) ||
        !AClient.WriteAll(reply.Payload, KBrokerExchangeTimeoutMs))
      break;
  }
  FAllowed = false;
}

void TPrivilegedDesktopThread::Execute() {
  // One desktop is created per thread and reused for every client it serves.
  std::unique_ptr<IBrokerDesktop> desktop = FSetup.CreateDesktop();
  const std::string path = BrokerSocketPath(FSetup.SocketFolder, FSetup.SessionId);
  bool announced = false;
  while (!FTerminated) {
    if (!FListener.Listening()) {
      std::string error;
      // The listener is created at start and again whenever it stops listening. On failure it
      // retries every second until stopped.
      if (!PrepareSocketFolder(FSetup.SocketFolder, &error) || !FListener.Listen(path, 0600, FSetup.SessionUid, &error)) {
        LogSpaced(FLastCreateLog, FHasCreateLog,
                  "Desktop broker pipe creation failed in session " + FSetup.SessionId + ": " + error);
        WaitReadable(FStopFd, false, 1000);
        continue;
      }
      if (!announced && FSetup.Log) FSetup.Log("Desktop broker pipe ready in session " + FSetup.SessionId);
      announced = true;
    }
    // False here means stopped or failed, and the loop condition decides whether to go on.
    if (!WaitReadable(FListener.Fd(), false, -1)) continue;
    TLocalSocket client = FListener.Accept(0);
    if (!client.Valid()) continue;
    std::string reason;
    if (CheckClient(client, reason))
      Serve(client, *desktop);
    else
      LogSpaced(FLastRejectLog, FHasRejectLog, "Desktop broker rejected a client: " + reason);
  }
}

}  // namespace kelvo
