// Building and parsing the relay datagrams, and the 2-byte length framing of the TCP links.
#include "protocol/RelayWire.h"

#include <stdexcept>

namespace kelvo {

namespace {

// Both public keys use this size and the signature uses KSignatureSize, so a request is 2 + 64 +
// 16 = 82 bytes and a reply is 2 + 64 + 64 + 64 = 194 bytes, matching KHandshakeRequestSize and
// KHandshakeReplySize.
constexpr std::size_t KKeySize = 64;
constexpr std::size_t KSignatureSize = 64;

// Throws instead of padding or cutting, so a Build function never emits a datagram of the wrong
// length; the message reads, for example, "Client key has a wrong size".
void Append(TBytes& AOut, TByteView APart, std::size_t ASize, const char* AWhat) {
  if (APart.size() != ASize) throw std::invalid_argument(std::string(AWhat) + " has a wrong size");
  AOut.insert(AOut.end(), APart.begin(), APart.end());
}

// Returns a copy. Callers check the whole datagram's size first, so every offset and size passed
// here stays inside AData.
TBytes Slice(TByteView AData, std::size_t AOffset, std::size_t ASize) {
  const TByteView part = AData.subspan(AOffset, ASize);
  return TBytes(part.begin(), part.end());
}

}  // namespace

// Layout: kind byte, version byte, then the fields in order. The reserve matches the exact final
// size.
TBytes BuildHandshakeRequest(const THandshakeRequest& ARequest) {
  TBytes out{KDgHandshakeRequest, KProtocolVersion};
  out.reserve(KHandshakeRequestSize);
  Append(out, ARequest.ClientEcdhPublic, KKeySize, "Client key");
  Append(out, ARequest.ClientRandom, KClientRandomSize, "Client random");
  return out;
}

// Any mismatch gives nullopt rather than an exception. The size test comes first, so the reads of
// bytes 0 and 1 and both slices are always in range.
std::optional<THandshakeRequest> ParseHandshakeRequest(TByteView ADatagram) {
  if (ADatagram.size() != KHandshakeRequestSize || ADatagram[0] != KDgHandshakeRequest ||
      ADatagram[1] != KProtocolVersion)
    return std::nullopt;
  THandshakeRequest r;
  r.ClientEcdhPublic = Slice(ADatagram, 2, KKeySize);
  // The random starts at offset 2 + 64 = 66 and runs to byte 81.
  r.ClientRandom = Slice(ADatagram, 2 + KKeySize, KClientRandomSize);
  return r;
}

TBytes BuildHandshakeReply(const THandshakeReply& AReply) {
  TBytes out{KDgHandshakeReply, KProtocolVersion};
  out.reserve(KHandshakeReplySize);
  Append(out, AReply.RelayEcdhPublic, KKeySize, "Relay key");
  Append(out, AReply.RelaySigningPublic, KKeySize, "Relay signing key");
  Append(out, AReply.Signature, KSignatureSize, "Signature");
  return out;
}

std::optional<THandshakeReply> ParseHandshakeReply(TByteView ADatagram) {
  if (ADatagram.size() != KHandshakeReplySize || ADatagram[0] != KDgHandshakeReply ||
      ADatagram[1] != KProtocolVersion)
    return std::nullopt;
  THandshakeReply r;
  r.RelayEcdhPublic = Slice(ADatagram, 2, KKeySize);
  r.RelaySigningPublic = Slice(ADatagram, 2 + KKeySize, KKeySize);
  // The signature starts at offset 2 + 2 * 64 = 130 and ends at byte 193.
  r.Signature = Slice(ADatagram, 2 + 2 * KKeySize, KSignatureSize);
  return r;
}

// No size check here; the relay's limit of KMaxRelayedDatagram counts this extra kind byte.
TBytes WrapRelayed(TByteView APeerDatagram) {
  TBytes out;
  out.reserve(1 + APeerDatagram.size());
  out.push_back(KDgRelayed);
  out.insert(out.end(), APeerDatagram.begin(), APeerDatagram.end());
  return out;
}

// For example, kind 0x14 gives 4096, and 0x10 or any other kind gives 1024.
std::size_t MaxRelayDatagram(std::uint8_t AKind) {
  return AKind == KDgRelayed ? KMaxRelayedDatagram : KMaxOtherDatagram;
}

// 65535 is the largest length that fits the 16-bit prefix, so after this check the cast below
// cannot truncate.
TBytes FrameDatagram(TByteView ADatagram) {
  if (ADatagram.empty() || ADatagram.size() > KMaxClientTcpFrame)
    throw std::length_error("A framed datagram must hold 1 to 65535 bytes");
  TBytes out(2 + ADatagram.size());
  // The length goes big-endian: 300 bytes become the prefix 0x01 0x2C, followed by the datagram.
  PutU16BE(out.data(), static_cast<std::uint16_t>(ADatagram.size()));
  std::copy(ADatagram.begin(), ADatagram.end(), out.begin() + 2);
  return out;
}

TFrameReader::TFrameReader(std::size_t AMaxLength) : FMaxLength(AMaxLength) {}

void TFrameReader::Feed(TByteView AData) {
  // Drop what was already taken before the buffer grows, so it holds at most one partial
  // frame plus the newest data.
  if (FStart > 0 && (FStart == FBuffer.size() || FStart >= FBuffer.size() / 2)) {
    // Example: 100 bytes buffered with FStart at 60 are compacted to 40; with FStart at 30 nothing
    // moves yet.
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
  FBuffer.insert(FBuffer.end(), AData.begin(), AData.end());
}

// Yields at most one frame per call, so callers loop until the status is not fsFrame. fsBadLength
// leaves FStart where it was, so calling again gives the same answer.
TFrameStatus TFrameReader::Next(TBytes& AFrame) {
  const std::size_t avail = FBuffer.size() - FStart;
  if (avail < 2) return TFrameStatus::fsNeedMore;
  const std::size_t length = GetU16BE(FBuffer.data() + FStart);
  // The length is judged before the body arrives, so an oversized header is refused with only its
  // 2 bytes in hand.
  if (length == 0 || length > FMaxLength) return TFrameStatus::fsBadLength;
  // Example: prefix 0x00 0x05 with 4 body bytes buffered gives avail 6, which is below 7, so it
  // waits.
  if (avail < 2 + length) return TFrameStatus::fsNeedMore;
  const auto first = FBuffer.begin() + static_cast<std::ptrdiff_t>(FStart + 2);
  AFrame.assign(first, first + static_cast<std::ptrdiff_t>(length));
  FStart += 2 + length;
  // A fully consumed buffer is emptied at once, so the next Feed starts from offset 0 without
  // copying.
  if (FStart == FBuffer.size()) {
    FBuffer.clear();
    FStart = 0;
  }
  return TFrameStatus::fsFrame;
}

std::size_t TFrameReader::Buffered() const { return FBuffer.size() - FStart; }

// The view points into FBuffer, so the next Feed or Next call can invalidate it.
TByteView TFrameReader::Peek() const { return TByteView(FBuffer).subspan(FStart); }

}  // namespace kelvo
