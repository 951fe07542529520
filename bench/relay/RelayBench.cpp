// kelvo-relay-bench: packets per second and round-trip times of 1200-byte datagrams between two
// endpoints on loopback, through one forwarder:
//   direct <unused> | kelvo <relay-udp-port> | bare <forwarder-port> | turn <port> <user> <password>
// The same sender and receiver code drives every forwarder; only the wrapping differs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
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

TPath TurnPath(std::uint16_t APort, const std::string& AUser, const std::string& APass) {
  TPath Path;
  Path.AFd = UdpSocket();
  sockaddr_in Server = Loopback(APort);
  ::connect(Path.AFd, reinterpret_cast<sockaddr*>(&Server), sizeof Server);
  const std::uint8_t Udp[4] = {17, 0, 0, 0};
  TStun First(0x0003);
  First.Attr(0x0019, TByteView(Udp, 4));
  TBytes Reply = Exchange(Path.AFd, First.Data);
  const std::string Realm = StunText(Reply, 0x0014), Nonce = StunText(Reply, 0x0015);
  std::string KeyText = AUser + ":" + Realm + ":" + APass;
  unsigned char Key[16];
  unsigned int KeyLen = 0;
  EVP_Digest(KeyText.data(), KeyText.size(), Key, &KeyLen, EVP_md5(), nullptr);
  auto Authed = [&](std::uint16_t AType) {
    TStun M(AType);
    return M;
  };
  TStun Alloc = Authed(0x0003);
  Alloc.Attr(0x0019, TByteView(Udp, 4));
  Alloc.Attr(0x0006, AUser);
  Alloc.Attr(0x0014, Realm);
  Alloc.Attr(0x0015, Nonce);
  Alloc.Integrity(TByteView(Key, 16));
  Reply = Exchange(Path.AFd, Alloc.Data);
  if (StunType(Reply) != 0x0103) throw std::runtime_error("TURN allocation refused");
  std::string Relayed = StunText(Reply, 0x0016);
  if (Relayed.size() != 8) throw std::runtime_error("no relayed address");
  const std::uint16_t RelayedPort =
      static_cast<std::uint16_t>((static_cast<std::uint8_t>(Relayed[2]) << 8 | static_cast<std::uint8_t>(Relayed[3])) ^
                                 (KMagic >> 16));
  // Peer B, and a channel to it.
  Path.BFd = UdpSocket();
  TStun Bind = Authed(0x0009);
  const std::uint8_t Channel[4] = {0x40, 0x00, 0, 0};
  Bind.Attr(0x000C, TByteView(Channel, 4));
  Bind.Attr(0x0012, XorAddress(INADDR_LOOPBACK, PortOf(Path.BFd)));
  Bind.Attr(0x0006, AUser);
  Bind.Attr(0x0014, Realm);
  Bind.Attr(0x0015, Nonce);
  Bind.Integrity(TByteView(Key, 16));
  Reply = Exchange(Path.AFd, Bind.Data);
  if (StunType(Reply) != 0x0109) throw std::runtime_error("TURN channel binding refused");
  sockaddr_in RelayedAddr = Loopback(RelayedPort);
  ::connect(Path.BFd, reinterpret_cast<sockaddr*>(&RelayedAddr), sizeof RelayedAddr);
  Path.AToB = TBytes{0x40, 0x00, static_cast<std::uint8_t>(KPayload >> 8), static_cast<std::uint8_t>(KPayload & 0xFF)};
  Path.AToB.resize(4 + KPayload, 0x55);
  Path.BToA = TBytes(KPayload, 0x66);
  Path.AHeader = 4;  // A receives ChannelData
  return Path;
}

// ---------------------------------------------------------------- other paths

TPath KelvoPath(std::uint16_t APort) {
  TPath Path;
  auto A = TRelayTestClient::Udp(APort, "127.0.0.1");
  auto B = TRelayTestClient::Udp(APort, "127.0.0.1");
  const std::string AId = A->Register(), BId = B->Register();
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

// Packets per second A -> B with at most AWindow in flight, over ASeconds.
double Throughput(TPath& APath, double ASeconds, std::size_t AWindow) {
  Drain(APath.BFd);
  constexpr int KBatch = 32;
  mmsghdr Tx[KBatch], Rx[KBatch];
  iovec TxIov[KBatch], RxIov[KBatch];
  static unsigned char RxBuf[KBatch][2048];
  for (int i = 0; i < KBatch; ++i) {
    TxIov[i] = {APath.AToB.data(), APath.AToB.size()};
    Tx[i] = mmsghdr{};
    Tx[i].msg_hdr.msg_iov = &TxIov[i];
    Tx[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t Sent = 0, Got = 0, GotAtStart = 0;
  const double Start = NowUs(), WarmEnd = Start + 300000, End = WarmEnd + ASeconds * 1e6;
  double MeasureStart = 0;
  double LastProgress = Start;
  std::uint64_t LastGot = 0;
  while (true) {
    const double Now = NowUs();
    if (Now >= End) break;
    if (MeasureStart == 0 && Now >= WarmEnd) {
      MeasureStart = Now;
      GotAtStart = Got;
    }
    // Lost datagrams would stall the window: after 20 ms without progress, forget them.
    if (Got != LastGot) {
      LastGot = Got;
      LastProgress = Now;
    } else if (Now - LastProgress > 20000) {
      Sent = Got;
      LastProgress = Now;
    }
    std::size_t Room = AWindow - std::min<std::uint64_t>(AWindow, Sent - Got);
    if (Room >= KBatch) {
      int N = ::sendmmsg(APath.AFd, Tx, KBatch, MSG_DONTWAIT);
      if (N > 0) Sent += static_cast<std::uint64_t>(N);
    }
    for (int i = 0; i < KBatch; ++i) {
      RxIov[i] = {RxBuf[i], sizeof RxBuf[i]};
      Rx[i] = mmsghdr{};
      Rx[i].msg_hdr.msg_iov = &RxIov[i];
      Rx[i].msg_hdr.msg_iovlen = 1;
    }
    int N = ::recvmmsg(APath.BFd, Rx, KBatch, MSG_DONTWAIT, nullptr);
    if (N > 0) Got += static_cast<std::uint64_t>(N);
  }
  return static_cast<double>(Got - GotAtStart) / ((End - MeasureStart) / 1e6);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo-relay-bench direct | kelvo PORT | bare PORT | turn PORT USER PASS\n");
    return 2;
  }
  const std::string Mode = argv[1];
  const double Seconds = std::getenv("KELVO_BENCH_SECONDS") ? std::atof(std::getenv("KELVO_BENCH_SECONDS")) : 3.0;
  try {
    TPath Path;
    if (Mode == "direct") Path = DirectPath();
    else if (Mode == "kelvo" && argc > 2) Path = KelvoPath(static_cast<std::uint16_t>(std::atoi(argv[2])));
    else if (Mode == "bare" && argc > 2) Path = BarePath(static_cast<std::uint16_t>(std::atoi(argv[2])));
    else if (Mode == "turn" && argc > 4) Path = TurnPath(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
    else throw std::runtime_error("unknown mode");
    auto Rtt = RoundTrips(Path, 3000);
    double Pps = Throughput(Path, Seconds, 256);
    std::printf("%s pps %.0f rtt_p50_us %.1f rtt_p99_us %.1f samples %zu\n", Mode.c_str(), Pps, Pct(Rtt, 0.5),
                Pct(Rtt, 0.99), Rtt.size());
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s: %s\n", Mode.c_str(), E.what());
    return 1;
  }
  return 0;
}
