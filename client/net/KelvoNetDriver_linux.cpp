// TKelvoNetDriver on Linux: one UDP socket, a reader thread that only queues, eventfd wake-ups,
// getaddrinfo on a helper thread and the TCP fallback link.
#include "client/net/KelvoNetDriver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "client/net/CheckNumberWorker.h"
#include "client/net/RelayTcpLink.h"

namespace kelvo {

namespace {

// Asked-for socket buffer sizes; Start reads back what the kernel granted into FRcvBuf and
// FSndBuf, which can differ from these.
constexpr int KReceiveBuffer = 4 * 1024 * 1024;
constexpr int KSendBuffer = 1024 * 1024;

// Adds 1 to the eventfd counter, which makes it readable so a poll on it returns; the write result
// is ignored.
void Signal(int AFd) {
  std::uint64_t one = 1;
  ssize_t r = write(AFd, &one, sizeof one);
  (void)r;
}

// One read takes the whole eventfd counter back to zero, so the next poll waits again instead of
// returning at once; on a zero counter the nonblocking read just fails and is ignored.
void Drain(int AFd) {
  std::uint64_t v;
  ssize_t r = read(AFd, &v, sizeof v);
  (void)r;
}

}  // namespace

// Handoff between the resolver thread and Step: the thread fills IP or Error and then sets Ready
// under Lock, and Step copies the fields under the same lock once Ready is set. It is held by
// shared_ptr so the detached thread can outlive a replaced request or the driver.
struct TKelvoNetDriver::TResolveBox {
  std::mutex Lock;
  bool Ready = false;
  std::string Host;
  std::string IP;
  std::string Error;
};

std::string FirstLocalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "0.0.0.0";
  std::string found = "0.0.0.0";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
    break;
  }
  freeifaddrs(list);
  return found;
}

// The client gets a reference to this host; no socket or thread exists until Start.
TKelvoNetDriver::TKelvoNetDriver(const std::string& ARelayHost, std::uint16_t ARelayPort,
                                 const std::string& ARelayKeyHex)
    : FClient(std::make_unique<TKelvoClient>(*this, ARelayHost, ARelayPort, ARelayKeyHex)) {}

TKelvoNetDriver::~TKelvoNetDriver() {
  // Stop returns at once when it already ran, so an explicit Stop before destruction is harmless;
  // the eventfds are closed only after it, because Stop signals FStopFd.
  Stop();
  if (FLoopFd >= 0) close(FLoopFd);
  if (FStopFd >= 0) close(FStopFd);
}

// Order matters: the socket is bound and sized before the reader starts, and the reader runs
// before the client's Start so answers to its first datagrams are read.
void TKelvoNetDriver::Start() {
  FStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FLoopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FStopFd < 0 || FLoopFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose; getsockname below puts the chosen port into FLocalPort, which
  // LocalPort reports.
  addr.sin_port = 0;
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int err = errno;
    close(FSocket);
    FSocket = -1;
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
  FLocalPort = ntohs(addr.sin_port);
  int rcv = KReceiveBuffer, snd = KSendBuffer;
  setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  setsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  // Read back because the kernel may cap the request or report a different size than was asked
  // for.
  len = sizeof FRcvBuf;
  getsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &FRcvBuf, &len);
  len = sizeof FSndBuf;
  getsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &FSndBuf, &len);
  if (FClient->OnLog)
    FClient->OnLog(*FClient, "Socket buffers: receive " + std::to_string(FRcvBuf) + " bytes, send " +
                                 std::to_string(FSndBuf) + " bytes (asked for " +
                                 std::to_string(KReceiveBuffer) + " and " +
                                 std::to_string(KSendBuffer) + "; the kernel may cap them)");
  FReader = std::thread([this] { ReaderLoop(); });
  FClient->Start();
}

void TKelvoNetDriver::ReaderLoop() {
  // 65536 bytes holds any IPv4 UDP payload (at most 65507), so recvfrom never cuts a datagram
  // short.
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    pollfd fds[2] = {{FSocket, POLLIN, 0}, {FStopFd, POLLIN, 0}};
    // No timeout: the thread sleeps until data arrives or Stop signals FStopFd.
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the stop fd ends the thread, even when datagrams are still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Take everything that is waiting before waking the loop once.
    bool any = false;
    // Nonblocking reads until recvfrom fails (EAGAIN once the socket is empty, or any other
    // error), so a burst of datagrams costs one wake-up.
    while (true) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(FSocket, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) break;
      if (got == 0) continue;  // empty datagrams are dropped
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      // Copied only when the client takes it (see QueueDatagram).
      if (FClient->QueueDatagram(TByteView(buf.data(), static_cast<std::size_t>(got)), ip,
                                 ntohs(from.sin_port)))
        any = true;
    }
    // The loop is woken only when the client accepted at least one datagram.
    if (any) WakeLoop();
  }
}

// Called on the TCP link's own thread for each frame it receives; the frame enters the same queue
// as UDP datagrams and wakes the loop each time.
void TKelvoNetDriver::Queue(TRxPacket APacket) {
  FClient->QueueDatagram(std::move(APacket));
  WakeLoop();
}

void TKelvoNetDriver::WakeLoop() {
  if (FLoopFd >= 0) Signal(FLoopFd);
}

void TKelvoNetDriver::Step(int AMaxWaitMs) {
  // The local copy keeps the box alive after FResolve is reset below.
  std::shared_ptr<TResolveBox> box = FResolve;
  if (box) {
    std::unique_lock<std::mutex> lock(box->Lock);
    if (box->Ready) {
      std::string host = box->Host, ip = box->IP, error = box->Error;
      lock.unlock();
      // Reset before ResolveDone, so a ResolveAsync made from inside that callback installs a new
      // box that is not dropped afterwards.
      FResolve.reset();
      FClient->ResolveDone(host, ip, error);
    }
  }
  if (FCheck) {
    if (auto result = FCheck->Take()) FClient->CheckNumberDone(result->Ticket, result->Number, result->Error);
  }
  FClient->Poll();
  std::uint64_t now = NowMs();
  std::uint64_t due = FClient->NextDueMs();
  int wait = AMaxWaitMs;
  // Example with AMaxWaitMs 5: due at now+3 waits 3, due at or before now waits 0 and skips poll,
  // and UINT64_MAX (nothing scheduled) waits the full 5. The min is taken before the int cast, so
  // a far due time cannot overflow.
  if (due != UINT64_MAX) wait = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, wait));
  if (wait > 0 && FLoopFd >= 0) {
    pollfd fd{FLoopFd, POLLIN, 0};
    // A wake that arrived during Poll leaves the counter nonzero, so this poll returns at once;
    // draining resets it for the next Step.
    if (poll(&fd, 1, wait) > 0) Drain(FLoopFd);
  }
}

void TKelvoNetDriver::Stop() {
  if (FStopped) return;
  FStopped = true;
  if (FSocket >= 0) {
    // Goodbye is sent only when Start opened the socket; a true result means it went over TCP, and
    // the sleep gives the link thread time to write it before TcpStop frees the link.
    bool tcp = FClient->Close();
    if (tcp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TcpStop();
  FCheck.reset();  // waits for a computation under way
  if (FStopFd >= 0) Signal(FStopFd);
  if (FReader.joinable()) FReader.join();
  // Closed only after the reader is joined, so the reader never polls a closed descriptor.
  if (FSocket >= 0) {
    close(FSocket);
    FSocket = -1;
  }
}

std::uint64_t TKelvoNetDriver::NowMs() {
  // steady_clock is unaffected by wall-clock changes, so now minus an earlier stamp never goes
  // negative.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string TKelvoNetDriver::LocalTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  // "yyyy-mm-dd hh:nn" is 16 characters plus the terminator, well inside 32 bytes.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string TKelvoNetDriver::LocalIPv4() { return FirstLocalIPv4(); }

void TKelvoNetDriver::SendUdp(const std::string& AIP, std::uint16_t APort, TByteView AData) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(APort);
  // An address that is not dotted IPv4 text drops the datagram silently; sendto errors are ignored
  // as well, and MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
  if (inet_pton(AF_INET, AIP.c_str(), &to.sin_addr) != 1) return;
  std::lock_guard<std::mutex> lock(FSendLock);
  // Sends after Stop find FSocket at -1 and do nothing.
  if (FSocket < 0) return;
  sendto(FSocket, AData.data(), AData.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
         sizeof to);
}

// Each call replaces FResolve; an older thread still running writes only its own box, which Step
// no longer reads, so only the newest answer reaches the client.
void TKelvoNetDriver::ResolveAsync(const std::string& AHost) {
  auto box = std::make_shared<TResolveBox>();
  box->Host = AHost;
  FResolve = box;
  // Detached: a slow name server must never hold up closing; the thread only touches its box.
  std::thread([box, AHost]() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // IPv4 only, and only the first result is used.
    int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &res);
    std::string ip, error;
    if (rc == 0 && res) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
      ip = text;
    } else {
      error = gai_strerror(rc);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard<std::mutex> lock(box->Lock);
    box->IP = ip;
    box->Error = error;
    box->Ready = true;
  }).detach();
}

void TKelvoNetDriver::TcpStart(const std::string& AIP, std::uint16_t APort,
                               const std::string& AFromIP, std::uint16_t AFromPort) {
  // Built before the lock is taken; the previous link is moved into old and destroyed when this
  // function returns, outside FSendLock, while its frames keep arriving through Queue until then.
  auto link = std::make_unique<TRelayTcpLink>([this](TRxPacket p) { Queue(std::move(p)); }, AIP,
                                              APort, AFromIP, AFromPort);
  std::unique_ptr<TRelayTcpLink> old;
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    old = std::move(FTcp);
    FTcp = std::move(link);
  }
}

TTcpLinkState TKelvoNetDriver::TcpState(std::string& AError) {
  std::lock_guard<std::mutex> lock(FSendLock);
  if (!FTcp) return TTcpLinkState::tlNone;
  // Done is checked before Connected, so a link that connected and later ended reports tlDone with
  // its error text.
  if (FTcp->Done()) {
    AError = FTcp->Error();
    return TTcpLinkState::tlDone;
  }
  return FTcp->Connected() ? TTcpLinkState::tlConnected : TTcpLinkState::tlConnecting;
}

bool TKelvoNetDriver::TcpSend(TByteView AData, bool ADroppable) {
  std::lock_guard<std::mutex> lock(FSendLock);
  if (!FTcp) return false;
  // True means only that a link exists; the call does not report whether the frame was written.
  FTcp->Send(AData, ADroppable);
  return true;
}

void TKelvoNetDriver::DeriveCheckNumber(std::uint64_t ATicket, TByteView AMyPublic,
                                        TByteView APeerPublic) {
  // No requests after Stop; the worker is made on first use, and its callback wakes the loop so
  // the next Step collects the result through Take.
  if (FStopped) return;
  if (!FCheck) FCheck = std::make_unique<TCheckNumberWorker>([this] { WakeLoop(); });
  FCheck->Request(ATicket, AMyPublic, APeerPublic);
}

void TKelvoNetDriver::TcpStop() {
  std::unique_ptr<TRelayTcpLink> link;
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    // Moved out under FSendLock so no sender holds the pointer while the link is destroyed at the
    // closing brace.
    link = std::move(FTcp);
  }
  // Freed outside the lock: its destructor joins the thread.
}

}  // namespace kelvo
