// kelvo-relay-bench: packets per second and round-trip times of 1200-byte datagrams between two
// endpoints on loopback, through one forwarder:
//   direct | kelvo <relay-udp-port> | bare <forwarder-port> | turn/turn2 <port> <user> <password>
// or, with --rate, the one-way latency of datagrams paced at a given rate.
// The same sender and receiver code drives every forwarder; only the wrapping differs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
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

int UdpSocket() {
  int Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int Size = 4 * 1024 * 1024;
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
  sockaddr_in A = Loopback(0);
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
TPath KelvoPath(std::uint16_t APort, int AIndex) {
  TPath Path;
  const std::string Ip = "127.77." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(AIndex % 250 + 1);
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

TPath BarePath(std::uint16_t APort) {
  TPath Path;
  Path.AFd = UdpSocket();
  Path.BFd = UdpSocket();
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

// Packets per second A -> B over all paths together, each with at most AWindow in flight, over
// ASeconds. AForwarded gets every datagram that arrived, warm-up included.
double Throughput(std::vector<TPath>& APaths, double ASeconds, std::size_t AWindow, std::uint64_t& AForwarded) {
  constexpr int KBatch = 32;
  mmsghdr Tx[KBatch], Rx[KBatch];
  iovec RxIov[KBatch];
  static unsigned char RxBuf[KBatch][2048];
  struct TFlow {
    std::uint64_t Sent = 0, Got = 0;
    double LastProgress = 0;
    std::uint64_t LastGot = 0;
    std::vector<iovec> TxIov;
  };
  std::vector<TFlow> Flows(APaths.size());
  for (std::size_t p = 0; p < APaths.size(); ++p) {
    Drain(APaths[p].BFd);
    Flows[p].TxIov.assign(KBatch, iovec{APaths[p].AToB.data(), APaths[p].AToB.size()});
  }
  std::uint64_t GotAtStart = 0;
  const double Start = NowUs(), WarmEnd = Start + 300000, End = WarmEnd + ASeconds * 1e6;
  for (auto& F : Flows) F.LastProgress = Start;
  double MeasureStart = 0;
  auto TotalGot = [&] {
    std::uint64_t T = 0;
    for (auto& F : Flows) T += F.Got;
    return T;
  };
  while (true) {
    const double Now = NowUs();
    if (Now >= End) break;
    if (MeasureStart == 0 && Now >= WarmEnd) {
      MeasureStart = Now;
      GotAtStart = TotalGot();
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
      std::size_t Room = AWindow - std::min<std::uint64_t>(AWindow, F.Sent - F.Got);
      if (Room >= KBatch) {
        for (int i = 0; i < KBatch; ++i) {
          Tx[i] = mmsghdr{};
          Tx[i].msg_hdr.msg_iov = &F.TxIov[static_cast<std::size_t>(i)];
          Tx[i].msg_hdr.msg_iovlen = 1;
        }
        int N = ::sendmmsg(APaths[p].AFd, Tx, KBatch, MSG_DONTWAIT);
        if (N > 0) F.Sent += static_cast<std::uint64_t>(N);
      }
      for (int i = 0; i < KBatch; ++i) {
        RxIov[i] = {RxBuf[i], sizeof RxBuf[i]};
        Rx[i] = mmsghdr{};
        Rx[i].msg_hdr.msg_iov = &RxIov[i];
        Rx[i].msg_hdr.msg_iovlen = 1;
      }
      int N = ::recvmmsg(APaths[p].BFd, Rx, KBatch, MSG_DONTWAIT, nullptr);
      if (N > 0) F.Got += static_cast<std::uint64_t>(N);
    }
  }
  AForwarded = TotalGot();
  return static_cast<double>(AForwarded - GotAtStart) / ((End - MeasureStart) / 1e6);
}

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One-way times A -> B in microseconds (sorted) of datagrams sent at ARate per second, evenly
// paced, for ASeconds. The send time rides in the last 8 bytes, which every forwarder keeps. A
// datagram that does not arrive within ASeconds + 1 s counts as lost in ALost.
std::vector<double> PacedOneWay(TPath& APath, double ARate, double ASeconds, std::uint64_t& ALost) {
  Drain(APath.BFd);
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake on time, not up to 50 us late
  const std::uint64_t Count = static_cast<std::uint64_t>(ARate * ASeconds);
  std::vector<double> Samples;
  Samples.reserve(Count);
  std::atomic<bool> SendDone{false};
  std::thread Receiver([&] {
    unsigned char Buf[4096];
    std::uint64_t Deadline = 0;
    while (Samples.size() < Count) {
      pollfd P{APath.BFd, POLLIN, 0};
      if (::poll(&P, 1, 50) <= 0) {
        if (SendDone && Deadline == 0) Deadline = NowNs() + 1000000000ULL;
        if (Deadline != 0 && NowNs() > Deadline) break;
        continue;
      }
      ssize_t N = ::recv(APath.BFd, Buf, sizeof Buf, MSG_DONTWAIT);
      const std::uint64_t At = NowNs();
      if (N < 8) continue;
      std::uint64_t Sent = 0;
      std::memcpy(&Sent, Buf + N - 8, 8);
      Samples.push_back(static_cast<double>(At - Sent) / 1000.0);
    }
  });
  TBytes Data = APath.AToB;
  const std::uint64_t Step = static_cast<std::uint64_t>(1e9 / ARate);
  std::uint64_t Next = NowNs();
  for (std::uint64_t i = 0; i < Count; ++i) {
    Next += Step;
    timespec Until{static_cast<time_t>(Next / 1000000000ULL), static_cast<long>(Next % 1000000000ULL)};
    if (NowNs() < Next) ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Until, nullptr);
    const std::uint64_t Stamp = NowNs();
    std::memcpy(Data.data() + Data.size() - 8, &Stamp, 8);
    ::send(APath.AFd, Data.data(), Data.size(), MSG_DONTWAIT);
  }
  SendDone = true;
  Receiver.join();
  ALost = Count - Samples.size();
  std::sort(Samples.begin(), Samples.end());
  return Samples;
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
               "usage: kelvo-relay-bench [--pairs N] [--rate PPS] MODE\n"
               "  MODE: direct | kelvo PORT | bare PORT | turn PORT USER PASS | turn2 PORT USER PASS\n"
               "  turn: one TURN client's channel to a plain UDP peer (one pass through the server)\n"
               "  turn2: two TURN clients whose channels are bound to each other's relayed address\n"
               "  --pairs N: N pairs at once in the throughput run (kelvo only)\n"
               "  --rate PPS: instead, one-way latency of datagrams paced at PPS per second\n");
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
  double Rate = 0;
  int Arg = 1;
  for (; Arg + 1 < argc && argv[Arg][0] == '-'; Arg += 2) {
    const std::string K = argv[Arg];
    if (K == "--pairs") Pairs = std::max(1, std::atoi(argv[Arg + 1]));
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
  try {
    std::vector<TPath> Paths;
    for (int p = 0; p < (Mode == "kelvo" ? Pairs : 1); ++p) Paths.push_back(MakePath(Mode, argv + Arg + 1, argc - Arg - 1, p));
    if (Rate > 0) {
      std::uint64_t Lost = 0;
      auto Oneway = PacedOneWay(Paths[0], Rate, Seconds, Lost);
      std::printf("%s rate %.0f oneway_p50_us %.1f oneway_p99_us %.1f samples %zu lost %llu\n", Mode.c_str(), Rate,
                  Pct(Oneway, 0.5), Pct(Oneway, 0.99), Oneway.size(), static_cast<unsigned long long>(Lost));
      return 0;
    }
    std::vector<double> Rtt;
    if (Paths.size() == 1) Rtt = RoundTrips(Paths[0], 3000);
    std::uint64_t Forwarded = 0;
    double Pps = Throughput(Paths, Seconds, 256, Forwarded);
    std::printf("%s pps %.0f rtt_p50_us %.1f rtt_p99_us %.1f samples %zu forwarded %llu\n", Mode.c_str(), Pps,
                Pct(Rtt, 0.5), Pct(Rtt, 0.99), Rtt.size(),
                static_cast<unsigned long long>(Forwarded + 2 * Rtt.size()));
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Mode.c_str(), E.what());
    return 1;
  }
  return 0;
}
