/*
 * Drives one test connection to a relay on 127.0.0.1. TRelayClientCore holds the signed handshake
 * and the sealed channel, and TRelayTestClient owns the socket and moves the bytes. A session
 * calls StartHandshake, passes the reply through AcceptReply, then uses Seal and Open for text
 * commands; Register adds the HELLO exchange on top. On TCP each datagram travels behind a 2-byte
 * big-endian length, which Pull reassembles from FStream. Incoming datagrams are sorted into
 * FTexts for opened sealed commands and FOthers for everything else, so waiting for one kind never
 * loses the other.
 */
#include "tools/relay-load/RelayTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/Hex.h"
#include "protocol/RelayCommands.h"
#include "protocol/RelayWire.h"

namespace kelvo {

namespace {
// Monotonic milliseconds: every deadline here is built from this clock, so a wall-clock jump
// cannot stretch or cut a wait.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The announced key is the public half of an ECDH key that is made and then discarded, hex-encoded
// once for each core.
TRelayClientCore::TRelayClientCore() { FPeerKeyHex = BytesToHex(TEcdhKey().PublicKey()); }

TBytes TRelayClientCore::StartHandshake() {
  // Each call replaces the ephemeral key and the random, so only a reply to the latest request can
  // verify.
  FEphemeral = std::make_unique<TEcdhKey>();
  FRandom = RandomBytes(KClientRandomSize);
  return BuildHandshakeRequest({FEphemeral->PublicKey(), FRandom});
}

bool TRelayClientCore::AcceptReply(TByteView AReply) {
  auto Reply = ParseHandshakeReply(AReply);
  // A reply with no pending StartHandshake is refused; FEphemeral is cleared on success, so one
  // request opens at most one channel.
  if (!Reply || !FEphemeral) return false;
  // Many clients of one thread talk to one relay: its key is imported once, not per handshake.
  thread_local std::unique_ptr<TEcdsaKey> Verifier;
  // The signing key is imported again only when a reply carries a key other than the cached one.
  if (!Verifier || Verifier->PublicKey() != Reply->RelaySigningPublic) {
    Verifier.reset();
    Verifier = TEcdsaKey::CreateFromPublic(Reply->RelaySigningPublic);
  }
  // The signature must cover both ECDH keys, the client random and the relay's signing key;
  // checking it before deriving the secret keeps an unsigned reply from opening a channel.
  TBytes Transcript =
      RelayTranscript(FEphemeral->PublicKey(), FRandom, Reply->RelayEcdhPublic, Reply->RelaySigningPublic);
  if (!Verifier->Verify(Transcript, Reply->Signature)) return false;
  TBytes Secret = FEphemeral->SharedSecret(Reply->RelayEcdhPublic);
  // The client random also feeds key derivation, so two handshakes against the same relay keys
  // still get different session keys.
  TRelayKeys Keys = RelaySessionKeys(Secret, FRandom);
  FChannel = std::make_unique<TSecureChannel>(KRelayPacketType, Keys.C2S, Keys.S2C, KLabelClientToRelay,
                                              KLabelRelayToClient);
  FRelayKey = Reply->RelaySigningPublic;
  FEphemeral.reset();
  return true;
}

TBytes TRelayClientCore::Seal(const std::string& AText) {
  // Needs an open channel from AcceptReply first; the string's bytes are sealed as they are.
  return FChannel->Seal(TByteView(reinterpret_cast<const std::uint8_t*>(AText.data()), AText.size()));
}

std::optional<std::string> TRelayClientCore::Open(TByteView APacket) {
  TBytes Plain;
  // Gives nothing before the handshake, or when the packet does not open.
  if (!FChannel || !FChannel->Open(APacket, Plain)) return std::nullopt;
  return BytesToString(Plain);
}

// Binds to ABindIp with port 0 so the kernel picks the local port, connects to the relay on
// loopback, and reports the chosen port through ALocalPort; returns -1 if socket, bind or connect
// fails.
static int MakeSocket(bool ATcp, const std::string& ABindIp, std::uint16_t APort, std::uint16_t& ALocalPort) {
  int Fd = ::socket(AF_INET, (ATcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  ::inet_pton(AF_INET, ABindIp.c_str(), &Local.sin_addr);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
    ::close(Fd);
    return -1;
  }
  sockaddr_in Relay{};
  Relay.sin_family = AF_INET;
  Relay.sin_port = htons(APort);
  Relay.sin_addr.s_addr = htonl(0x7F000001);
  // Connecting a UDP socket fixes its peer, so send and recv need no address and only datagrams
  // from the relay's address are received.
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&Relay), sizeof Relay) != 0) {
    ::close(Fd);
    return -1;
  }
  if (ATcp) {
    // With Nagle off, small frames go out at once instead of waiting for earlier data to be
    // acknowledged.
    int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  }
  socklen_t Len = sizeof Local;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &Len);
  ALocalPort = ntohs(Local.sin_port);
  return Fd;
}

std::unique_ptr<TRelayTestClient> TRelayTestClient::Udp(std::uint16_t ARelayPort, const std::string& ABindIp) {
  std::unique_ptr<TRelayTestClient> C(new TRelayTestClient);
  C->FRelayPort = ARelayPort;
  C->FFd = MakeSocket(false, ABindIp, ARelayPort, C->FLocalPort);
  // On failure the half-built client is freed when C goes out of scope.
  if (C->FFd < 0) return nullptr;
  return C;
}

std::unique_ptr<TRelayTestClient> TRelayTestClient::Tcp(std::uint16_t ATcpPort, const std::string& ABindIp) {
  std::unique_ptr<TRelayTestClient> C(new TRelayTestClient);
  C->FTcp = true;
  C->FRelayPort = ATcpPort;
  C->FFd = MakeSocket(true, ABindIp, ATcpPort, C->FLocalPort);
  if (C->FFd < 0) return nullptr;
  return C;
}

TRelayTestClient::~TRelayTestClient() {
  if (FFd >= 0) ::close(FFd);
}

bool TRelayTestClient::SendRaw(TByteView AData) {
  if (FTcp) {
    TBytes Frame = FrameDatagram(AData);
    // The whole frame must go out in one call; a short send counts as failure.
    return ::send(FFd, Frame.data(), Frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Frame.size());
  }
  return ::send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(AData.size());
}

std::optional<TBytes> TRelayTestClient::Pull(int ATimeoutMs) {
  // On TCP a complete frame already in FStream is returned before the socket is touched. Example:
  // FStream = 00 03 AA BB CC 00 returns AA BB CC and leaves 00.
  const std::int64_t Deadline = NowMs() + ATimeoutMs;
  for (;;) {
    if (FTcp && FStream.size() >= 2) {
      std::size_t Len = GetU16BE(FStream.data());
      if (FStream.size() >= Len + 2) {
        TBytes Out(FStream.begin() + 2, FStream.begin() + 2 + static_cast<std::ptrdiff_t>(Len));
        FStream.erase(FStream.begin(), FStream.begin() + 2 + static_cast<std::ptrdiff_t>(Len));
        return Out;
      }
    }
    std::int64_t Left = Deadline - NowMs();
    if (Left < 0 || FClosed) return std::nullopt;
    pollfd P{FFd, POLLIN, 0};
    // A timeout or interrupted poll loops back, and the deadline check then ends the wait.
    if (::poll(&P, 1, static_cast<int>(Left)) <= 0) continue;
    // Larger than the biggest TCP frame, which is 65535 + 2 bytes.
    std::uint8_t Buf[70000];
    ssize_t N = ::recv(FFd, Buf, sizeof Buf, 0);
    // On UDP an error or empty read is skipped; on TCP it marks the stream closed for good.
    if (N <= 0) {
      if (FTcp) FClosed = true;
      if (!FTcp) continue;
      return std::nullopt;
    }
    if (!FTcp) return TBytes(Buf, Buf + N);
    FStream.insert(FStream.end(), Buf, Buf + N);
  }
}

std::optional<TBytes> TRelayTestClient::RecvRaw(int ATimeoutMs) {
  // Datagrams set aside by Handshake or NextText come first, in the order they arrived.
  if (!FOthers.empty()) {
    TBytes Out = std::move(FOthers.front());
    FOthers.pop_front();
    return Out;
  }
  return Pull(ATimeoutMs);
}

bool TRelayTestClient::Connected() {
  if (!FTcp) return true;
  if (FClosed) return false;
  pollfd P{FFd, POLLIN, 0};
  // A zero-timeout poll probes without blocking; bytes read here go into FStream, so Pull still
  // returns them.
  if (::poll(&P, 1, 0) > 0) {
    std::uint8_t Buf[65536];
    ssize_t N = ::recv(FFd, Buf, sizeof Buf, MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EAGAIN)) FClosed = true;
    if (N > 0) FStream.insert(FStream.end(), Buf, Buf + N);
  }
  return !FClosed;
}

bool TRelayTestClient::Handshake(int ATimeoutMs) {
  const std::int64_t Deadline = NowMs() + ATimeoutMs;
  while (NowMs() < Deadline) {
    SendRaw(FCore.StartHandshake());
    // The request is resent every 2 s until the overall deadline.
    const std::int64_t Retry = std::min<std::int64_t>(Deadline, NowMs() + 2000);
    while (NowMs() < Retry) {
      auto D = Pull(static_cast<int>(Retry - NowMs()));
      if (!D) break;
      // A handshake reply that fails AcceptReply is dropped; any other datagram waits in FOthers.
      if (!D->empty() && (*D)[0] == KDgHandshakeReply && FCore.AcceptReply(*D)) return true;
      if (!D->empty() && (*D)[0] != KDgHandshakeReply) FOthers.push_back(std::move(*D));
    }
  }
  return false;
}

bool TRelayTestClient::SendText(const std::string& AText) { return SendRaw(FCore.Seal(AText)); }

std::optional<std::string> TRelayTestClient::NextText(int ATimeoutMs) {
  if (!FTexts.empty()) {
    std::string Out = std::move(FTexts.front());
    FTexts.pop_front();
    return Out;
  }
  const std::int64_t Deadline = NowMs() + ATimeoutMs;
  for (;;) {
    std::int64_t Left = Deadline - NowMs();
    if (Left < 0) return std::nullopt;
    auto D = Pull(static_cast<int>(Left));
    if (!D) return std::nullopt;
    if (!D->empty() && (*D)[0] == KDgSealedCommand) {
      // A sealed command that does not open is dropped, and the wait goes on.
      if (auto Text = FCore.Open(*D)) return Text;
      continue;
    }
    FOthers.push_back(std::move(*D));
  }
}

std::optional<TBytes> TRelayTestClient::NextOther(int ATimeoutMs) {
  if (!FOthers.empty()) {
    TBytes Out = std::move(FOthers.front());
    FOthers.pop_front();
    return Out;
  }
  const std::int64_t Deadline = NowMs() + ATimeoutMs;
  for (;;) {
    std::int64_t Left = Deadline - NowMs();
    if (Left < 0) return std::nullopt;
    auto D = Pull(static_cast<int>(Left));
    if (!D) return std::nullopt;
    if (!D->empty() && (*D)[0] == KDgSealedCommand) {
      // Opened texts are kept for NextText rather than lost.
      if (auto Text = FCore.Open(*D)) FTexts.push_back(std::move(*Text));
      continue;
    }
    return D;
  }
}

std::string TRelayTestClient::Hello(const std::string& AId) {
  return BuildHello(AId, "192.168.7.9", FLocalPort, FCore.PeerKeyHex(), "127.0.0.1", false);
}

std::string TRelayTestClient::Register(std::string* APortsLine, std::string* ABrandLine) {
  // An existing channel is reused; otherwise a handshake runs with the default 3 s.
  if (!FCore.HasChannel() && !Handshake()) return {};
  SendText(Hello());
  // Reads at most three replies, keeping the PORTS and BRAND lines when asked, and returns the
  // second word of the first ID line that has at least three words; anything else yields "".
  for (int i = 0; i < 3; ++i) {
    auto T = NextText();
    if (!T) return {};
    auto W = SplitCommandWords(*T);
    if (W.empty()) return {};
    if (W[0] == "PORTS" && APortsLine) *APortsLine = *T;
    if (W[0] == "BRAND" && ABrandLine) *ABrandLine = *T;
    if (W[0] == "ID" && W.size() >= 3) return W[1];
  }
  return {};
}

TBytes RelayedPayload(std::size_t ASize, std::uint8_t AFill) {
  TBytes Out(ASize, AFill);
  // The first two bytes become the relayed and peer markers when there is room: ASize 1 gives only
  // the first marker, and ASize 0 gives an empty vector.
  if (ASize > 0) Out[0] = KDgRelayed;
  if (ASize > 1) Out[1] = KDgPeer;
  return Out;
}

}  // namespace kelvo
