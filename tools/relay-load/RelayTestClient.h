#pragma once
// A small relay client for tests, the load generator and the benchmark: the handshake, sealed
// commands and relayed datagrams over a UDP socket or a TCP fallback connection, with waits
// that time out instead of hanging.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"

namespace kelvo {

// The protocol side without any socket.
class TRelayClientCore {
 public:
  TRelayClientCore();
  TBytes StartHandshake();                 // a fresh 82-byte request
  bool AcceptReply(TByteView AReply);      // checks size, version and signature; opens the channel
  bool HasChannel() const { return FChannel != nullptr; }
  void DropChannel() { FChannel.reset(); }
  TBytes Seal(const std::string& AText);
  std::optional<std::string> Open(TByteView APacket);
  const TBytes& RelayKey() const { return FRelayKey; }
  const std::string& PeerKeyHex() const { return FPeerKeyHex; }

 private:
  std::unique_ptr<TEcdhKey> FEphemeral;
  TBytes FRandom;
  TBytes FRelayKey;
  std::unique_ptr<TSecureChannel> FChannel;
  std::string FPeerKeyHex;  // a session key to announce in HELLO and CONNECT
};

class TRelayTestClient {
 public:
  // AOverTcp: connect to ATcpPort instead of using UDP. ABindIp: local address (loopback
  // addresses other than 127.0.0.1 let one machine act as many client IPs).
  static std::unique_ptr<TRelayTestClient> Udp(std::uint16_t ARelayPort, const std::string& ABindIp = "127.0.0.1");
  static std::unique_ptr<TRelayTestClient> Tcp(std::uint16_t ATcpPort, const std::string& ABindIp = "127.0.0.1");
  ~TRelayTestClient();

  int Fd() const { return FFd; }
  std::uint16_t LocalPort() const { return FLocalPort; }
  TRelayClientCore& Core() { return FCore; }

  // Raw datagrams (framed on TCP).
  bool SendRaw(TByteView AData);
  // The next datagram, or nothing after ATimeoutMs.
  std::optional<TBytes> RecvRaw(int ATimeoutMs);

  bool Handshake(int ATimeoutMs = 3000);
  bool SendText(const std::string& AText);
  // The next sealed text from the relay; other datagrams are kept for NextOther.
  std::optional<std::string> NextText(int ATimeoutMs = 2000);
  // The next datagram that is not a sealed command (0x13, 0x14, ...).
  std::optional<TBytes> NextOther(int ATimeoutMs = 2000);
  // Handshake + HELLO; returns the ID of the ID reply, or "" on failure. APorts gets PORTS.
  std::string Register(std::string* APortsLine = nullptr, std::string* ABrandLine = nullptr);
  std::string Hello(const std::string& AId = "0");  // the HELLO text this client sends

  // Connection state (TCP): false once the relay closed it.
  bool Connected();

 private:
  TRelayTestClient() = default;
  std::optional<TBytes> Pull(int ATimeoutMs);

  int FFd = -1;
  bool FTcp = false;
  std::uint16_t FLocalPort = 0;
  std::uint32_t FRelayIp = 0x7F000001;
  std::uint16_t FRelayPort = 0;
  TRelayClientCore FCore;
  TBytes FStream;
  std::deque<std::string> FTexts;
  std::deque<TBytes> FOthers;
  bool FClosed = false;
};

// "HELLO ..." helpers for the relayed payload: 0x14 0xC0 followed by filler up to ASize bytes.
TBytes RelayedPayload(std::size_t ASize, std::uint8_t AFill = 0x55);

}  // namespace kelvo
