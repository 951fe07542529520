/*
 * Runs a TCP front end for the relay on one event thread (Run), which waits on an epoll set
 * holding the listening sockets, every accepted connection and an eventfd used for waking. Accept
 * admits a connection only within the global, per-address and per-address silent limits, and pairs
 * it with a shared TRelayTcpConn link. OnReadable and Process cut incoming bytes into
 * length-prefixed frames for FRelay, or answer a stray HTTP request with a 404. After each wait
 * the loop flushes every link's queued output, notes finished handshakes, and closes connections
 * that are closing or late to shake hands. Listen comes before Start, and Stop joins the thread
 * before it closes anything.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/RelayWire.h"
#include "relay/RelayTcpServer.h"

namespace kelvo {

namespace {
// Epoll tags: a connection carries its bare fd, a listener carries its fd with this bit set, and
// the eventfd carries KWakeTag alone; an int fd never reaches bits 61 or 62, so Run tests the wake
// tag by equality and the listen tag by mask.
constexpr std::uint64_t KListenTag = 1ULL << 62;
constexpr std::uint64_t KWakeTag = 1ULL << 61;
// A request head still without a blank line at this size gets the 404 anyway.
constexpr std::size_t KHttpHeadLimit = 8192;
const char KHttpNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\nNot found\n";
}  // namespace

struct TRelayTcpServer::TConn {
  int Fd = -1;
  std::shared_ptr<TRelayTcpConn> Link;
  TBytes In;
  // OutPos counts the bytes of Out already sent; Out is refilled from the link only once OutPos
  // reaches its end.
  TBytes Out;           // taken from the link's queue, not yet accepted by the socket
  std::size_t OutPos = 0;
  // Mirrors whether EPOLLOUT is registered, so epoll_ctl MOD runs only when this changes.
  bool WantWrite = false;
  bool Http = false;    // answered as HTTP; waiting for the peer to go
  // While true, the connection also counts in its address's Silent total; Run clears it once after
  // the handshake.
  bool Silent = true;   // counted as a connection without a handshake
};

TRelayTcpServer::TRelayTcpServer(TRelay& ARelay, std::function<std::uint64_t()> ANow)
    : FRelay(ARelay), FNow(std::move(ANow)) {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  // Other threads write to this eventfd through Wake, which ends epoll_wait early.
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event Ev{};
  Ev.events = EPOLLIN;
  Ev.data.u64 = KWakeTag;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &Ev);
}

TRelayTcpServer::~TRelayTcpServer() {
  Stop();
  if (FWakeFd >= 0) ::close(FWakeFd);
  if (FEpoll >= 0) ::close(FEpoll);
}

std::vector<std::uint16_t> TRelayTcpServer::Listen(
    const std::vector<std::uint16_t>& APorts, const std::function<void(std::uint16_t, const std::string&)>& AOnFailure) {
  std::vector<std::uint16_t> Listening;
  for (std::uint16_t Port : APorts) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int One = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(Port);
    Addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A failed socket, bind or listen closes what was opened, reports the port with the errno text
    // and moves on; errno is copied before close can change it. The returned list holds only the
    // ports that listen.
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0 || ::listen(Fd, 512) != 0) {
      std::string Error = std::strerror(errno);
      if (Fd >= 0) ::close(Fd);
      AOnFailure(Port, Error);
      continue;
    }
    epoll_event Ev{};
    Ev.events = EPOLLIN;
    Ev.data.u64 = KListenTag | static_cast<std::uint64_t>(Fd);
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Ev);
    FListeners.push_back(Fd);
    Listening.push_back(Port);
  }
  return Listening;
}

void TRelayTcpServer::Start() { FThread = std::thread([this] { Run(); }); }

void TRelayTcpServer::Stop() {
  // Wake makes epoll_wait return at once rather than after its 250 ms time-out, and the join comes
  // before any socket is closed.
  FStop = true;
  Wake();
  if (FThread.joinable()) FThread.join();
  for (int Fd : FListeners) ::close(Fd);
  FListeners.clear();
  // The fds are copied first because Close erases entries from FConns.
  std::vector<int> Open;
  for (auto& [Fd, Conn] : FConns) Open.push_back(Fd);
  for (int Fd : Open) Close(Fd);
}

void TRelayTcpServer::Wake() {
  // Wakes that come before the loop drains the eventfd collapse into one write; Run clears FWoken
  // after its read.
  if (FWoken.exchange(true)) return;
  std::uint64_t One = 1;
  ssize_t Ignored = ::write(FWakeFd, &One, sizeof One);
  (void)Ignored;
}

void TRelayTcpServer::Close(int AFd) {
  auto It = FConns.find(AFd);
  if (It == FConns.end()) return;
  // The TConn is moved out before erase so that its link stays usable below.
  std::unique_ptr<TConn> Conn = std::move(It->second);
  FConns.erase(It);
  ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, AFd, nullptr);
  ::close(AFd);
  // The link is shared with the relay core, so its wake callback, which captures this server, is
  // cleared.
  Conn->Link->SetOnWake(nullptr);
  FRelay.TcpClosed(*Conn->Link, FNow());
  auto Count = FPerAddress.find(Conn->Link->IP());
  if (Count != FPerAddress.end()) {
    --Count->second.Open;
    // Silent is decremented only for a connection that never completed its handshake, and the
    // address entry goes when its last connection does.
    if (Conn->Silent) --Count->second.Silent;
    if (Count->second.Open == 0) FPerAddress.erase(Count);
  }
  --FCount;
}

void TRelayTcpServer::Accept(int AListenFd) {
  for (;;) {
    sockaddr_in From{};
    socklen_t Len = sizeof From;
    int Fd = ::accept4(AListenFd, reinterpret_cast<sockaddr*>(&From), &Len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The listener is non-blocking, so the loop drains every pending connection and ends at the
    // first failing accept4.
    if (Fd < 0) return;
    const std::uint32_t Ip = ntohl(From.sin_addr.s_addr);
    // operator[] creates the entry; a refused address that has no open connections is erased
    // again.
    TAddressCount& Count = FPerAddress[Ip];
    if (FCount.load() >= KMaxConnections || Count.Open >= KMaxPerAddress || Count.Silent >= KMaxSilentPerAddress) {
      if (Count.Open == 0) FPerAddress.erase(Ip);
      ::close(Fd);
      continue;
    }
    ++Count.Open;
    ++Count.Silent;
    int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    auto Conn = std::make_unique<TConn>();
    Conn->Fd = Fd;
    // ++FSerial gives each link a new serial.
    Conn->Link = std::make_shared<TRelayTcpConn>(++FSerial, Ip, ntohs(From.sin_port), FNow(), FOutput, KOutputBudget);
    Conn->Link->SetOnWake([this] { Wake(); });
    epoll_event Ev{};
    Ev.events = EPOLLIN | EPOLLRDHUP;
    Ev.data.u64 = static_cast<std::uint64_t>(Fd);
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Ev);
    FConns[Fd] = std::move(Conn);
    ++FCount;
  }
}

void TRelayTcpServer::FlushOutput(TConn& AConn) {
  // Sends until the socket would block or the link has nothing queued; Written tells the link how
  // many bytes left, and any error other than EAGAIN marks the link closing.
  for (;;) {
    if (AConn.OutPos == AConn.Out.size()) {
      AConn.Out = AConn.Link->TakeAll();
      AConn.OutPos = 0;
      if (AConn.Out.empty()) break;
    }
    ssize_t N = ::send(AConn.Fd, AConn.Out.data() + AConn.OutPos, AConn.Out.size() - AConn.OutPos, MSG_NOSIGNAL);
    if (N < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) AConn.Link->MarkClosing();
      break;
    }
    AConn.OutPos += static_cast<std::size_t>(N);
    AConn.Link->Written(static_cast<std::size_t>(N));
  }
  bool Want = AConn.OutPos < AConn.Out.size();
  if (Want != AConn.WantWrite) {
    AConn.WantWrite = Want;
    epoll_event Ev{};
    // Writability needs no handler of its own: an EPOLLOUT event only ends epoll_wait, and Run
    // then calls FlushOutput for every connection.
    Ev.events = EPOLLIN | EPOLLRDHUP | (Want ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    Ev.data.u64 = static_cast<std::uint64_t>(AConn.Fd);
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, AConn.Fd, &Ev);
  }
}

// Frames are handled as soon as they are complete; before an accepted handshake the stream may
// instead turn out to be an HTTP request.
void TRelayTcpServer::Process(TConn& AConn) {
  TBytes& In = AConn.In;
  std::size_t Pos = 0;
  while (!AConn.Link->Closing()) {
    const std::size_t Avail = In.size() - Pos;
    if (!AConn.Link->Shook.load()) {
      const std::uint8_t* P = In.data() + Pos;
      // One to three bytes starting with G or H could still become "GET " or "HEAD", so more input
      // is awaited; for example, "GE" waits.
      if (Avail >= 1 && (P[0] == 'G' || P[0] == 'H') && Avail <= 3) break;  // may still become HTTP
      if (Avail > 3 && (std::memcmp(P, "GET ", 4) == 0 || std::memcmp(P, "HEAD", 4) == 0)) {
        std::string_view Head(reinterpret_cast<const char*>(P), Avail);
        if (Head.find("\r\n\r\n") == std::string_view::npos && Head.find("\n\n") == std::string_view::npos &&
            Avail < KHttpHeadLimit)
          break;  // wait for the whole request head
        ::send(AConn.Fd, KHttpNotFound, sizeof KHttpNotFound - 1, MSG_NOSIGNAL);
        ::shutdown(AConn.Fd, SHUT_WR);
        // Later reads are thrown away in OnReadable.
        AConn.Http = true;
        In.clear();
        return;
      }
    }
    if (Avail < 2) break;
    // A frame is a two-byte big-endian length and then the payload; for example, 00 05 followed by
    // five bytes needs seven available and advances Pos by 7. A zero length or one above
    // KMaxRelayTcpFrame closes the link.
    const std::size_t Len = GetU16BE(In.data() + Pos);
    if (Len == 0 || Len > KMaxRelayTcpFrame) {
      AConn.Link->MarkClosing();
      break;
    }
    if (Avail < Len + 2) break;
    TByteView Payload(In.data() + Pos + 2, Len);
    Pos += Len + 2;
    // Frames above KMaxOtherDatagram are dropped unless their first byte is KDgRelayed.
    if (Len > KMaxOtherDatagram && Payload[0] != KDgRelayed) continue;  // skipped, not fatal
    FRelay.HandleTcp(AConn.Link, Payload, FNow());
  }
  // The consumed prefix is erased once; a partial frame stays for the next read.
  In.erase(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(std::min(Pos, In.size())));
}

void TRelayTcpServer::OnReadable(TConn& AConn) {
  // The 64 KiB buffer is on the stack, and each chunk is processed as soon as it arrives.
  std::uint8_t Buf[65536];
  for (;;) {
    ssize_t N = ::recv(AConn.Fd, Buf, sizeof Buf, 0);
    if (N > 0) {
      if (AConn.Http) continue;  // the answer is out; the rest is discarded
      AConn.In.insert(AConn.In.end(), Buf, Buf + N);
      Process(AConn);
      if (AConn.Link->Closing()) return;
      continue;
    }
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (N < 0 && errno == EINTR) continue;
    // The socket is not closed here; Run closes links that are marked closing after the event
    // batch.
    AConn.Link->MarkClosing();  // end of stream or error
    return;
  }
}

void TRelayTcpServer::Run() {
  epoll_event Events[128];
  while (!FStop) {
    // The 250 ms time-out makes the flush and the handshake deadlines run even when no socket is
    // active.
    int N = ::epoll_wait(FEpoll, Events, 128, 250);
    if (FStop) break;
    for (int i = 0; i < N; ++i) {
      const std::uint64_t Tag = Events[i].data.u64;
      if (Tag == KWakeTag) {
        std::uint64_t Value;
        ssize_t Ignored = ::read(FWakeFd, &Value, sizeof Value);
        (void)Ignored;
        FWoken = false;
        continue;
      }
      if (Tag & KListenTag) {
        Accept(static_cast<int>(Tag & ~KListenTag));
        continue;
      }
      auto It = FConns.find(static_cast<int>(Tag));
      // An event for an fd closed earlier in the same batch finds no entry and is skipped.
      if (It == FConns.end()) continue;
      TConn& Conn = *It->second;
      // Hangups and errors also go to recv, which reports them as end of stream or failure.
      if (Events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) OnReadable(Conn);
    }
    // Write what was queued, close what must go, and drop connections that never shook hands.
    const std::uint64_t Now = FNow();
    // The handshake wait is KBusyHandshakeWaitMs once more than half of KMaxConnections are in
    // use.
    const std::uint64_t Wait = FCount.load() > KMaxConnections / 2 ? KBusyHandshakeWaitMs : KHandshakeWaitMs;
    std::vector<int> Closing;
    for (auto& [Fd, Conn] : FConns) {
      const bool Shook = Conn->Link->Shook.load();
      if (Shook && Conn->Silent) {
        Conn->Silent = false;
        --FPerAddress[Conn->Link->IP()].Silent;
      }
      if (!Conn->Link->Closing()) FlushOutput(*Conn);
      // The fds are collected first and closed after the loop, because Close erases from FConns.
      if (Conn->Link->Closing() || (!Shook && Now - Conn->Link->Started() > Wait)) Closing.push_back(Fd);
    }
    for (int Fd : Closing) Close(Fd);
  }
}

}  // namespace kelvo
