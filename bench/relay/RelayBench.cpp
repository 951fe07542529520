// kelvo-relay-bench: packets per second and round-trip times of 1200-byte datagrams between two
// endpoints on loopback, through one forwarder:
//   direct | kelvo <relay-udp-port> | bare <forwarder-port> | turn/turn2 <port> <user> <password>
// or, with --rate, the one-way latency of datagrams paced at a given rate.
// The same sender and receiver code drives every forwarder; only the wrapping differs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/RelayCommands.h"
#include "tools/relay-load/RelayTestClient.h"

using namespace kelvo;

namespace {

constexpr std::size_t KPayload = 1200;

double NowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

sockaddr_in Loopback(std::uint16_t APort) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(APort);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return A;
}

// A loopback socket bound to AIp (host order), with the relay clients' buffer sizes.
int UdpSocket(std::uint32_t AIp = INADDR_LOOPBACK) {
  int Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int Size = 4 * 1024 * 1024;
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  sockaddr_in A = Loopback(0);
  A.sin_addr.s_addr = htonl(AIp);
  ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  return Fd;
}

std::uint16_t PortOf(int AFd) {
  sockaddr_in A{};
  socklen_t L = sizeof A;
  ::getsockname(AFd, reinterpret_cast<sockaddr*>(&A), &L);
  return ntohs(A.sin_port);
}

// One way of getting a datagram from A to B and back. Fds are connected UDP sockets.
struct TPath {
  int AFd = -1, BFd = -1;
  TBytes AToB, BToA;  // the datagrams each side sends (header + payload)
  std::size_t BHeader = 0, AHeader = 0;  // bytes in front of the payload at the receiver
  std::vector<std::unique_ptr<TRelayTestClient>> Keep;
};

// ---------------------------------------------------------------- TURN client (RFC 5766)

constexpr std::uint32_t KMagic = 0x2112A442;

struct TStun {
  TBytes Data;
  explicit TStun(std::uint16_t AType) : Data(20) {
    Data[0] = static_cast<std::uint8_t>(AType >> 8);
    Data[1] = static_cast<std::uint8_t>(AType);
    for (int i = 0; i < 4; ++i) Data[4 + i] = static_cast<std::uint8_t>(KMagic >> (24 - 8 * i));
    TBytes Tx = RandomBytes(12);
    std::copy(Tx.begin(), Tx.end(), Data.begin() + 8);
  }
  void Attr(std::uint16_t AType, TByteView AValue) {
    Data.push_back(static_cast<std::uint8_t>(AType >> 8));
    Data.push_back(static_cast<std::uint8_t>(AType));
    Data.push_back(static_cast<std::uint8_t>(AValue.size() >> 8));
    Data.push_back(static_cast<std::uint8_t>(AValue.size()));
    Data.insert(Data.end(), AValue.begin(), AValue.end());
    while (Data.size() % 4) Data.push_back(0);
    SetLength(Data.size() - 20);
  }
  void Attr(std::uint16_t AType, const std::string& AText) {
    Attr(AType, TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()));
  }
  void SetLength(std::size_t ALen) {
    Data[2] = static_cast<std::uint8_t>(ALen >> 8);
    Data[3] = static_cast<std::uint8_t>(ALen);
  }
  void Integrity(TByteView AKey) {
    SetLength(Data.size() - 20 + 24);
    unsigned char Mac[20];
    unsigned int Len = 0;
    HMAC(EVP_sha1(), AKey.data(), static_cast<int>(AKey.size()), Data.data(), Data.size(), Mac, &Len);
    Attr(0x0008, TByteView(Mac, 20));
  }
};

std::uint16_t StunType(const TBytes& AMsg) { return static_cast<std::uint16_t>(AMsg[0] << 8 | AMsg[1]); }

std::string StunText(const TBytes& AMsg, std::uint16_t AType) {
  for (std::size_t P = 20; P + 4 <= AMsg.size();) {
    std::uint16_t T = static_cast<std::uint16_t>(AMsg[P] << 8 | AMsg[P + 1]);
    std::uint16_t L = static_cast<std::uint16_t>(AMsg[P + 2] << 8 | AMsg[P + 3]);
    if (P + 4 + L > AMsg.size()) break;
    if (T == AType) return std::string(AMsg.begin() + static_cast<std::ptrdiff_t>(P + 4),
                                       AMsg.begin() + static_cast<std::ptrdiff_t>(P + 4 + L));
    P += 4 + ((L + 3u) & ~3u);
  }
  return {};
}

TBytes XorAddress(std::uint32_t AIp, std::uint16_t APort) {
  TBytes V(8);
  V[1] = 0x01;
  std::uint16_t P = APort ^ static_cast<std::uint16_t>(KMagic >> 16);
  std::uint32_t I = AIp ^ KMagic;
  V[2] = static_cast<std::uint8_t>(P >> 8);
  V[3] = static_cast<std::uint8_t>(P);
  for (int i = 0; i < 4; ++i) V[4 + i] = static_cast<std::uint8_t>(I >> (24 - 8 * i));
  return V;
}

TBytes Exchange(int AFd, const TBytes& AMsg) {
  for (int Try = 0; Try < 5; ++Try) {
    ::send(AFd, AMsg.data(), AMsg.size(), 0);
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, 500) > 0) {
      TBytes Buf(2048);
      ssize_t N = ::recv(AFd, Buf.data(), Buf.size(), 0);
      if (N > 20) {
        Buf.resize(static_cast<std::size_t>(N));
        return Buf;
      }
    }
  }
  throw std::runtime_error("the TURN server does not answer");
}

// One TURN client: its socket, connected to the server, and the long-term credential.
struct TTurnClient {
  int Fd = -1;
  std::string User, Realm, Nonce;
  unsigned char Key[16] = {};
  std::uint16_t RelayedPort = 0;

  void Sign(TStun& AMsg) const {
    AMsg.Attr(0x0006, User);
    AMsg.Attr(0x0014, Realm);
    AMsg.Attr(0x0015, Nonce);
    AMsg.Integrity(TByteView(Key, 16));
  }
};

// Allocates a relayed UDP address (the first request is answered with the realm and nonce).
TTurnClient TurnAllocate(std::uint16_t APort, const std::string& AUser, const std::string& APass) {
  TTurnClient C;
  C.Fd = UdpSocket();
  C.User = AUser;
  sockaddr_in Server = Loopback(APort);
  ::connect(C.Fd, reinterpret_cast<sockaddr*>(&Server), sizeof Server);
  const std::uint8_t Udp[4] = {17, 0, 0, 0};
  TStun First(0x0003);
  First.Attr(0x0019, TByteView(Udp, 4));
  TBytes Reply = Exchange(C.Fd, First.Data);
  C.Realm = StunText(Reply, 0x0014);
  C.Nonce = StunText(Reply, 0x0015);
  std::string KeyText = AUser + ":" + C.Realm + ":" + APass;
  unsigned int KeyLen = 0;
  EVP_Digest(KeyText.data(), KeyText.size(), C.Key, &KeyLen, EVP_md5(), nullptr);
  TStun Alloc(0x0003);
  Alloc.Attr(0x0019, TByteView(Udp, 4));
  C.Sign(Alloc);
  Reply = Exchange(C.Fd, Alloc.Data);
  if (StunType(Reply) != 0x0103) throw std::runtime_error("TURN allocation refused");
  std::string Relayed = StunText(Reply, 0x0016);
  if (Relayed.size() != 8) throw std::runtime_error("no relayed address");
  C.RelayedPort =
      static_cast<std::uint16_t>((static_cast<std::uint8_t>(Relayed[2]) << 8 | static_cast<std::uint8_t>(Relayed[3])) ^
                                 (KMagic >> 16));
  return C;
}

constexpr std::uint16_t KChannel = 0x4000;

// Binds channel 0x4000 of the client's allocation to a loopback peer port.
void TurnBindChannel(const TTurnClient& AClient, std::uint16_t APeerPort) {
  TStun Bind(0x0009);
  const std::uint8_t Channel[4] = {KChannel >> 8, KChannel & 0xFF, 0, 0};
  Bind.Attr(0x000C, TByteView(Channel, 4));
  Bind.Attr(0x0012, XorAddress(INADDR_LOOPBACK, APeerPort));
  AClient.Sign(Bind);
  TBytes Reply = Exchange(AClient.Fd, Bind.Data);
  if (StunType(Reply) != 0x0109) throw std::runtime_error("TURN channel binding refused");
}

TBytes ChannelData(std::uint8_t AFill) {
  TBytes D{KChannel >> 8, KChannel & 0xFF, static_cast<std::uint8_t>(KPayload >> 8), static_cast<std::uint8_t>(KPayload & 0xFF)};
  D.resize(4 + KPayload, AFill);
  return D;
}

// One pass through the server: client A's allocation, its channel bound to a plain UDP socket B.
TPath TurnOnePassPath(std::uint16_t APort, const std::string& AUser, const std::string& APass) {
  TPath Path;
  TTurnClient A = TurnAllocate(APort, AUser, APass);
  Path.AFd = A.Fd;
  Path.BFd = UdpSocket();
  TurnBindChannel(A, PortOf(Path.BFd));
  sockaddr_in RelayedAddr = Loopback(A.RelayedPort);
  ::connect(Path.BFd, reinterpret_cast<sockaddr*>(&RelayedAddr), sizeof RelayedAddr);
  Path.AToB = ChannelData(0x55);
  Path.BToA = TBytes(KPayload, 0x66);
  Path.AHeader = 4;  // A receives ChannelData
  return Path;
}

// The same job as our relay: two TURN clients, each with an allocation whose channel is bound to
// the other's relayed address. A datagram goes A -> server (A's allocation) -> B's relayed
// address -> server (B's allocation) -> B, both ends speaking ChannelData.
TPath TurnTwoClientPath(std::uint16_t APort, const std::string& AUser, const std::string& APass) {
  TPath Path;
  TTurnClient A = TurnAllocate(APort, AUser, APass);
  TTurnClient B = TurnAllocate(APort, AUser, APass);
  TurnBindChannel(A, B.RelayedPort);
  TurnBindChannel(B, A.RelayedPort);
  Path.AFd = A.Fd;
  Path.BFd = B.Fd;
  Path.AToB = ChannelData(0x55);
  Path.BToA = ChannelData(0x66);
  Path.AHeader = Path.BHeader = 4;
  return Path;
}

// ---------------------------------------------------------------- other paths

// Every pair from a loopback address of its own: the relay's per-address handshake budget is not
// shared between runs, and the pairs' senders spread over the relay's reader sockets.
std::string PairAddress(int AIndex) {
  return "127.77." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(AIndex % 250 + 1);
}

TPath KelvoPath(std::uint16_t APort, int AIndex) {
  TPath Path;
  const std::string Ip = PairAddress(AIndex);
  auto A = TRelayTestClient::Udp(APort, Ip);
  auto B = TRelayTestClient::Udp(APort, Ip);
  if (!A || !B) throw std::runtime_error("cannot bind a socket on " + Ip);
  auto Register = [](TRelayTestClient& C) {
    std::string Id = C.Register();
    return Id.empty() ? C.Register() : Id;  // once more: a loaded machine may lose a datagram
  };
  const std::string AId = Register(*A), BId = Register(*B);
  if (AId.empty() || BId.empty()) throw std::runtime_error("cannot register with the relay");
  A->SendText(BuildConnect(BId, "127.0.0.1", 1, A->Core().PeerKeyHex()));
  if (!A->NextText() || !B->NextText()) throw std::runtime_error("the relay did not introduce the pair");
  B->NextText(500);
  for (int Fd : {A->Fd(), B->Fd()}) {
    int Size = 4 * 1024 * 1024;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  }
  Path.AFd = A->Fd();
  Path.BFd = B->Fd();
  Path.AToB = RelayedPayload(KPayload);
  Path.BToA = RelayedPayload(KPayload, 0x66);
  Path.Keep.push_back(std::move(A));
  Path.Keep.push_back(std::move(B));
  return Path;
}

// Ends on the same kind of address as the relay's pairs.
TPath BarePath(std::uint16_t APort) {
  TPath Path;
  in_addr Ip{};
  ::inet_pton(AF_INET, PairAddress(0).c_str(), &Ip);
  Path.AFd = UdpSocket(ntohl(Ip.s_addr));
  Path.BFd = UdpSocket(ntohl(Ip.s_addr));
  sockaddr_in F = Loopback(APort);
  for (int Fd : {Path.AFd, Path.BFd}) {
    ::connect(Fd, reinterpret_cast<sockaddr*>(&F), sizeof F);
    ::send(Fd, "hi", 2, 0);
    usleep(20000);
  }
  Path.AToB = RelayedPayload(KPayload);
  Path.BToA = RelayedPayload(KPayload, 0x66);
  return Path;
}

TPath DirectPath() {
  TPath Path;
  Path.AFd = UdpSocket();
  Path.BFd = UdpSocket();
  sockaddr_in ToB = Loopback(PortOf(Path.BFd)), ToA = Loopback(PortOf(Path.AFd));
  ::connect(Path.AFd, reinterpret_cast<sockaddr*>(&ToB), sizeof ToB);
  ::connect(Path.BFd, reinterpret_cast<sockaddr*>(&ToA), sizeof ToA);
  Path.AToB = RelayedPayload(KPayload);
  Path.BToA = RelayedPayload(KPayload, 0x66);
  return Path;
}

// ---------------------------------------------------------------- measurements

void Drain(int AFd) {
  char Buf[8192];
  while (::recv(AFd, Buf, sizeof Buf, MSG_DONTWAIT) > 0) {
  }
}

// CPU seconds this process has used so far (all its threads).
double ProcessCpuSeconds() {
  timespec T{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

// CPU seconds another process has used so far (all its threads), or -1 when it cannot be read.
double OtherCpuSeconds(int APid) {
  if (APid <= 0) return -1;
  std::FILE* F = std::fopen(("/proc/" + std::to_string(APid) + "/stat").c_str(), "r");
  if (!F) return -1;
  char Buf[1024] = {};
  const std::size_t N = std::fread(Buf, 1, sizeof Buf - 1, F);
  std::fclose(F);
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const char* P = std::strrchr(Buf, ')');
  if (!P || N == 0) return -1;
  unsigned long long UTime = 0, STime = 0;
  if (std::sscanf(P + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &UTime, &STime) != 2) return -1;
  return static_cast<double>(UTime + STime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a throughput run measured. The CPU figures cover the measured window only (after the
// warm-up), the same window as Pps.
struct TThroughput {
  double Pps = 0;               // delivered A -> B per second after the warm-up
  std::uint64_t Forwarded = 0;  // every datagram that arrived, warm-up included
  double DriverCpu = 0;         // CPU seconds of this driver in the measured window
  double ForwarderCpu = -1;     // CPU seconds of the forwarder process in it (-1: not known)
  double Seconds = 0;           // length of the measured window
};

// Packets per second A -> B over all paths together, each with at most AWindow in flight, over
// ASeconds after a warm-up. The driver is kept as cheap per datagram as the kernel allows, so
// that on a small machine the forwarder, not the driver, is what runs out of CPU: one thread
// that sleeps in epoll_wait() until something arrives once the windows are full (it never spins),
// sends a path's datagrams as one UDP_SEGMENT (GSO) buffer that loopback hands to the forwarder
// as separate datagrams (sendmmsg where the kernel refuses), and reads in recvmmsg batches.
TThroughput Throughput(std::vector<TPath>& APaths, double ASeconds, std::size_t AWindow, int AForwarderPid) {
  constexpr int KBatch = 64;
  mmsghdr Tx[KBatch], Rx[KBatch];
  iovec RxIov[KBatch];
  static unsigned char RxBuf[KBatch][2048];
  for (int i = 0; i < KBatch; ++i) RxIov[i] = {RxBuf[i], sizeof RxBuf[i]};
  struct TFlow {
    std::uint64_t Sent = 0, Got = 0;
    double LastProgress = 0;
    std::uint64_t LastGot = 0;
    std::size_t Burst = 0;  // datagrams per send call
    bool Gso = false;
    TBytes GsoData;         // Burst copies of the datagram, back to back
    std::vector<iovec> TxIov;
  };
  std::vector<TFlow> Flows(APaths.size());
  const int Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t p = 0; p < APaths.size(); ++p) {
    TPath& Path = APaths[p];
    TFlow& F = Flows[p];
    Drain(Path.BFd);
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.u64 = p;
    ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Path.BFd, &Event);
    const TBytes& D = Path.AToB;
    // The largest burst one UDP datagram can carry, at most one forwarder batch and a window.
    F.Burst = std::min<std::size_t>({KBatch, AWindow, 65000 / D.size()});
    int Segment = static_cast<int>(D.size());
    F.Gso = std::getenv("KELVO_BENCH_NO_GSO") == nullptr && F.Burst > 1 &&
            ::setsockopt(Path.AFd, SOL_UDP, UDP_SEGMENT, &Segment, sizeof Segment) == 0;
    if (F.Gso) {
      for (std::size_t i = 0; i < F.Burst; ++i) F.GsoData.insert(F.GsoData.end(), D.begin(), D.end());
    } else {
      F.TxIov.assign(F.Burst, iovec{const_cast<std::uint8_t*>(D.data()), D.size()});
    }
  }
  auto SendBurst = [&](std::size_t p) {
    TFlow& F = Flows[p];
    if (F.Gso) {
      ssize_t N = ::send(APaths[p].AFd, F.GsoData.data(), F.GsoData.size(), MSG_DONTWAIT);
      if (N <= 0) return false;
      F.Sent += F.Burst;
      return true;
    }
    for (std::size_t i = 0; i < F.Burst; ++i) {
      Tx[i] = mmsghdr{};
      Tx[i].msg_hdr.msg_iov = &F.TxIov[i];
      Tx[i].msg_hdr.msg_iovlen = 1;
    }
    int N = ::sendmmsg(APaths[p].AFd, Tx, static_cast<unsigned>(F.Burst), MSG_DONTWAIT);
    if (N <= 0) return false;
    F.Sent += static_cast<std::uint64_t>(N);
    return static_cast<std::size_t>(N) == F.Burst;
  };
  auto TotalGot = [&] {
    std::uint64_t T = 0;
    for (auto& F : Flows) T += F.Got;
    return T;
  };
  double DriverCpu0 = 0, ForwarderCpu0 = -1;
  std::uint64_t GotAtStart = 0;
  const double Start = NowUs(), WarmEnd = Start + 300000, End = WarmEnd + ASeconds * 1e6;
  for (auto& F : Flows) F.LastProgress = Start;
  double MeasureStart = 0;
  while (true) {
    const double Now = NowUs();
    if (Now >= End) break;
    if (MeasureStart == 0 && Now >= WarmEnd) {
      MeasureStart = Now;
      GotAtStart = TotalGot();
      DriverCpu0 = ProcessCpuSeconds();
      ForwarderCpu0 = OtherCpuSeconds(AForwarderPid);
    }
    for (std::size_t p = 0; p < APaths.size(); ++p) {
      TFlow& F = Flows[p];
      // Lost datagrams would stall the window: after 20 ms without progress, forget them.
      if (F.Got != F.LastGot) {
        F.LastGot = F.Got;
        F.LastProgress = Now;
      } else if (Now - F.LastProgress > 20000) {
        F.Sent = F.Got;
        F.LastProgress = Now;
      }
      while (AWindow - std::min<std::uint64_t>(AWindow, F.Sent - F.Got) >= F.Burst && SendBurst(p)) {
      }
    }
    // Sleeps until a receiving socket has datagrams (every window is full by now, or its socket
    // buffer is), then drains the ready ones.
    epoll_event Ready[64];
    const int N = ::epoll_wait(Epoll, Ready, 64, 5);
    for (int e = 0; e < N; ++e) {
      const std::size_t p = Ready[e].data.u64;
      for (;;) {
        for (int i = 0; i < KBatch; ++i) {
          Rx[i] = mmsghdr{};
          Rx[i].msg_hdr.msg_iov = &RxIov[i];
          Rx[i].msg_hdr.msg_iovlen = 1;
        }
        int Got = ::recvmmsg(APaths[p].BFd, Rx, KBatch, MSG_DONTWAIT, nullptr);
        if (Got <= 0) break;
        Flows[p].Got += static_cast<std::uint64_t>(Got);
        if (Got < KBatch) break;
      }
    }
  }
  ::close(Epoll);
  TThroughput R;
  R.Forwarded = TotalGot();
  R.DriverCpu = ProcessCpuSeconds() - DriverCpu0;
  const double ForwarderCpu1 = OtherCpuSeconds(AForwarderPid);
  if (ForwarderCpu0 >= 0 && ForwarderCpu1 >= 0) R.ForwarderCpu = ForwarderCpu1 - ForwarderCpu0;
  R.Seconds = (NowUs() - MeasureStart) / 1e6;
  R.Pps = static_cast<double>(R.Forwarded - GotAtStart) / R.Seconds;
  return R;
}

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::uint64_t RealNs() {
  timespec T{};
  ::clock_gettime(CLOCK_REALTIME, &T);
  return static_cast<std::uint64_t>(T.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(T.tv_nsec);
}

// One-way times A -> B in microseconds (each list sorted) of datagrams sent at ARate per second,
// evenly paced, for ASeconds: Read until the receiving thread has the datagram, Socket until the
// kernel queued it on B's socket (its receive time stamp), which leaves out how long the
// receiving thread took to be scheduled. The send time rides in the last 8 bytes, which every
// forwarder keeps. A datagram that does not arrive within ASeconds + 1 s counts as lost.
struct TOneWay {
  std::vector<double> Read, Socket;
  std::uint64_t Lost = 0;
};

TOneWay PacedOneWay(TPath& APath, double ARate, double ASeconds) {
  Drain(APath.BFd);
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake on time, not up to 50 us late
  int On = 1;
  ::setsockopt(APath.BFd, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof On);
  const std::uint64_t Count = static_cast<std::uint64_t>(ARate * ASeconds);
  TOneWay R;
  R.Read.reserve(Count);
  R.Socket.reserve(Count);
  std::atomic<bool> SendDone{false};
  std::thread Receiver([&] {
    unsigned char Buf[4096];
    alignas(cmsghdr) unsigned char Control[CMSG_SPACE(sizeof(timespec))];
    std::uint64_t Deadline = 0;
    while (R.Read.size() < Count) {
      pollfd P{APath.BFd, POLLIN, 0};
      if (::poll(&P, 1, 50) <= 0) {
        if (SendDone && Deadline == 0) Deadline = NowNs() + 1000000000ULL;
        if (Deadline != 0 && NowNs() > Deadline) break;
        continue;
      }
      iovec Iov{Buf, sizeof Buf};
      msghdr Msg{};
      Msg.msg_iov = &Iov;
      Msg.msg_iovlen = 1;
      Msg.msg_control = Control;
      Msg.msg_controllen = sizeof Control;
      ssize_t N = ::recvmsg(APath.BFd, &Msg, MSG_DONTWAIT);
      const std::uint64_t At = RealNs();
      if (N < 8) continue;
      std::uint64_t Sent = 0;
      std::memcpy(&Sent, Buf + N - 8, 8);
      R.Read.push_back(static_cast<double>(At - Sent) / 1000.0);
      for (cmsghdr* C = CMSG_FIRSTHDR(&Msg); C; C = CMSG_NXTHDR(&Msg, C)) {
        if (C->cmsg_level != SOL_SOCKET || C->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec T{};
        std::memcpy(&T, CMSG_DATA(C), sizeof T);
        const auto Queued = static_cast<std::uint64_t>(T.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(T.tv_nsec);
        R.Socket.push_back((static_cast<double>(Queued) - static_cast<double>(Sent)) / 1000.0);
      }
    }
  });
  TBytes Data = APath.AToB;
  const std::uint64_t Step = static_cast<std::uint64_t>(1e9 / ARate);
  std::uint64_t Next = NowNs();
  for (std::uint64_t i = 0; i < Count; ++i) {
    Next += Step;
    timespec Until{static_cast<time_t>(Next / 1000000000ULL), static_cast<long>(Next % 1000000000ULL)};
    if (NowNs() < Next) ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Until, nullptr);
    const std::uint64_t Stamp = RealNs();
    std::memcpy(Data.data() + Data.size() - 8, &Stamp, 8);
    ::send(APath.AFd, Data.data(), Data.size(), MSG_DONTWAIT);
  }
  SendDone = true;
  Receiver.join();
  R.Lost = Count - R.Read.size();
  std::sort(R.Read.begin(), R.Read.end());
  std::sort(R.Socket.begin(), R.Socket.end());
  return R;
}

// Round trips A -> B -> A, one at a time; fills the sorted sample list in microseconds.
std::vector<double> RoundTrips(TPath& APath, int ACount) {
  Drain(APath.AFd);
  Drain(APath.BFd);
  std::vector<double> Samples;
  char Buf[4096];
  int Misses = 0;
  for (int i = 0; i < ACount; ++i) {
    if (Misses > 20) throw std::runtime_error("the forwarder does not pass datagrams");
    const double T0 = NowUs();
    ::send(APath.AFd, APath.AToB.data(), APath.AToB.size(), 0);
    pollfd P{APath.BFd, POLLIN, 0};
    if (::poll(&P, 1, 200) <= 0) {
      ++Misses;
      continue;
    }
    ::recv(APath.BFd, Buf, sizeof Buf, 0);
    ::send(APath.BFd, APath.BToA.data(), APath.BToA.size(), 0);
    pollfd Q{APath.AFd, POLLIN, 0};
    if (::poll(&Q, 1, 200) <= 0) {
      ++Misses;
      continue;
    }
    ::recv(APath.AFd, Buf, sizeof Buf, 0);
    Misses = 0;
    Samples.push_back(NowUs() - T0);
  }
  std::sort(Samples.begin(), Samples.end());
  return Samples;
}

double Pct(const std::vector<double>& ASorted, double AP) {
  if (ASorted.empty()) return 0;
  return ASorted[std::min(ASorted.size() - 1, static_cast<std::size_t>(AP * static_cast<double>(ASorted.size())))];
}

void Usage() {
  std::fprintf(stderr,
               "usage: kelvo-relay-bench [--pairs N] [--rate PPS] [--forwarder-pid PID] MODE\n"
               "  MODE: direct | kelvo PORT | bare PORT | turn PORT USER PASS | turn2 PORT USER PASS\n"
               "  turn: one TURN client's channel to a plain UDP peer (one pass through the server)\n"
               "  turn2: two TURN clients whose channels are bound to each other's relayed address\n"
               "  --pairs N: N pairs at once in the throughput run (kelvo only)\n"
               "  --rate PPS: instead, one-way latency of datagrams paced at PPS per second\n"
               "  --forwarder-pid PID: also measure that process's CPU per delivered datagram\n");
}

TPath MakePath(const std::string& AMode, char** AArgs, int ACount, int AIndex) {
  auto Port = [&] { return static_cast<std::uint16_t>(std::atoi(AArgs[0])); };
  if (AMode == "direct") return DirectPath();
  if (AMode == "kelvo" && ACount >= 1) return KelvoPath(Port(), AIndex);
  if (AMode == "bare" && ACount >= 1) return BarePath(Port());
  if (AMode == "turn" && ACount >= 3) return TurnOnePassPath(Port(), AArgs[1], AArgs[2]);
  if (AMode == "turn2" && ACount >= 3) return TurnTwoClientPath(Port(), AArgs[1], AArgs[2]);
  throw std::runtime_error("unknown mode");
}

}  // namespace

int main(int argc, char** argv) {
  int Pairs = 1;
  int ForwarderPid = 0;
  double Rate = 0;
  int Arg = 1;
  for (; Arg + 1 < argc && argv[Arg][0] == '-'; Arg += 2) {
    const std::string K = argv[Arg];
    if (K == "--pairs") Pairs = std::max(1, std::atoi(argv[Arg + 1]));
    else if (K == "--forwarder-pid") ForwarderPid = std::atoi(argv[Arg + 1]);
    else if (K == "--rate") Rate = std::atof(argv[Arg + 1]);
    else {
      Usage();
      return 2;
    }
  }
  if (Arg >= argc) {
    Usage();
    return 2;
  }
  const std::string Mode = argv[Arg];
  const double Seconds = std::getenv("KELVO_BENCH_SECONDS") ? std::atof(std::getenv("KELVO_BENCH_SECONDS")) : 3.0;
  // Datagrams in flight, shared by the pairs: enough to keep the forwarder busy, well within the
  // socket buffers (a loss stalls a pair's window for 20 ms).
  const int InFlight = std::getenv("KELVO_BENCH_WINDOW") ? std::atoi(std::getenv("KELVO_BENCH_WINDOW")) : 1024;
  try {
    std::vector<TPath> Paths;
    for (int p = 0; p < (Mode == "kelvo" ? Pairs : 1); ++p) Paths.push_back(MakePath(Mode, argv + Arg + 1, argc - Arg - 1, p));
    if (Rate > 0) {
      TOneWay Oneway = PacedOneWay(Paths[0], Rate, Seconds);
      std::printf("%s rate %.0f oneway_p50_us %.1f oneway_p99_us %.1f samples %zu lost %llu socket_p50_us %.1f "
                  "socket_p99_us %.1f\n",
                  Mode.c_str(), Rate, Pct(Oneway.Read, 0.5), Pct(Oneway.Read, 0.99), Oneway.Read.size(),
                  static_cast<unsigned long long>(Oneway.Lost), Pct(Oneway.Socket, 0.5), Pct(Oneway.Socket, 0.99));
      return 0;
    }
    std::vector<double> Rtt;
    if (Paths.size() == 1) Rtt = RoundTrips(Paths[0], 3000);
    const std::size_t Window = static_cast<std::size_t>(std::max(64, InFlight / static_cast<int>(Paths.size())));
    TThroughput T = Throughput(Paths, Seconds, Window, ForwarderPid);
    // Per packet: CPU nanoseconds of the driver and of the forwarder per delivered datagram in
    // the measured window ("-" when the forwarder's CPU is not known).
    const double Delivered = T.Pps * T.Seconds;
    char FwdNs[32] = "-";
    if (T.ForwarderCpu >= 0 && Delivered > 0) std::snprintf(FwdNs, sizeof FwdNs, "%.0f", T.ForwarderCpu * 1e9 / Delivered);
    std::printf("%s pps %.0f rtt_p50_us %.1f rtt_p99_us %.1f samples %zu forwarded %llu driver_ns_per_pkt %.0f "
                "forwarder_ns_per_pkt %s forwarder_cores %.2f\n",
                Mode.c_str(), T.Pps, Pct(Rtt, 0.5), Pct(Rtt, 0.99), Rtt.size(),
                static_cast<unsigned long long>(T.Forwarded + 2 * Rtt.size()),
                Delivered > 0 ? T.DriverCpu * 1e9 / Delivered : 0.0, FwdNs,
                T.ForwarderCpu >= 0 ? T.ForwarderCpu / T.Seconds : 0.0);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Mode.c_str(), E.what());
    return 1;
  }
  return 0;
}
