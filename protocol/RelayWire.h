#pragma once
// The relay wire format shared by client and relay: datagram kinds, the handshake request and
// reply, the relayed envelope, size limits and the TCP framing.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.h"

namespace kelvo {

// Datagram kinds (first byte).
inline constexpr std::uint8_t KDgHandshakeRequest = 0x10;
inline constexpr std::uint8_t KDgHandshakeReply = 0x11;
inline constexpr std::uint8_t KDgSealedCommand = 0x12;
inline constexpr std::uint8_t KDgNewSession = 0x13;
inline constexpr std::uint8_t KDgRelayed = 0x14;
inline constexpr std::uint8_t KDgPeer = 0xC0;

inline constexpr std::uint8_t KProtocolVersion = 0x01;
inline constexpr std::size_t KHandshakeRequestSize = 82;
inline constexpr std::size_t KHandshakeReplySize = 194;
inline constexpr std::size_t KClientRandomSize = 16;

// Size limits.
inline constexpr std::size_t KMaxRelayedDatagram = 4096;   // kind 0x14 at the relay
inline constexpr std::size_t KMaxOtherDatagram = 1024;     // any other kind at the relay
inline constexpr std::size_t KMaxRelayTcpFrame = 4096;     // frame length the relay accepts
inline constexpr std::size_t KMaxClientTcpFrame = 65535;   // frame length a client may send

// The largest datagram of this kind the relay accepts (over UDP or in a TCP frame).
std::size_t MaxRelayDatagram(std::uint8_t AKind);

inline constexpr std::uint16_t KDefaultRelayPort = 47800;
inline constexpr const char* KDefaultTcpPorts = "8443,443,80";

struct THandshakeRequest {
  TBytes ClientEcdhPublic;  // 64
  TBytes ClientRandom;      // 16
};
TBytes BuildHandshakeRequest(const THandshakeRequest& ARequest);
// Exactly 82 bytes, kind 0x10, version 0x01; anything else gives nothing.
std::optional<THandshakeRequest> ParseHandshakeRequest(TByteView ADatagram);

struct THandshakeReply {
  TBytes RelayEcdhPublic;     // 64
  TBytes RelaySigningPublic;  // 64
  TBytes Signature;           // 64
};
TBytes BuildHandshakeReply(const THandshakeReply& AReply);
// Exactly 194 bytes, kind 0x11, version 0x01; anything else gives nothing.
std::optional<THandshakeReply> ParseHandshakeReply(TByteView ADatagram);

// 0x14 followed by the peer datagram.
TBytes WrapRelayed(TByteView APeerDatagram);

// TCP framing: 2-byte big-endian length, then one datagram.
// Throws std::length_error for an empty datagram or one above 65535 bytes.
TBytes FrameDatagram(TByteView ADatagram);

enum class TFrameStatus { fsFrame, fsNeedMore, fsBadLength };

// Incremental frame reader for a byte stream; one per connection.
class TFrameReader {
 public:
  // AMaxLength: largest length accepted (4096 at the relay, 65535 at the client).
  explicit TFrameReader(std::size_t AMaxLength);
  void Feed(TByteView AData);
  // Takes the next complete frame out of the buffer. fsBadLength for a length of 0 or above
  // the maximum (the connection must be closed).
  TFrameStatus Next(TBytes& AFrame);
  std::size_t Buffered() const;
  // The unparsed bytes (the relay looks for "GET " / "HEAD" before the first handshake).
  TByteView Peek() const;

 private:
  std::size_t FMaxLength;
  TBytes FBuffer;
  std::size_t FStart = 0;
};

}  // namespace kelvo
