#pragma once
// The desktop broker's wire format, used by the broker and by the GUI that talks to it, and the
// broker's handling of one request. Every message, in both directions, is a one-byte code (the
// request kind, or the reply status), a 4-byte little-endian payload length and the payload.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/Bytes.h"
#include "client/frames/InputEvents.h"
#include "client/media/capture/CaptureTypes.h"

namespace kelvo {

enum TBrokerKind : std::uint8_t { bkCapture = 1, bkInput = 2, bkAllow = 3, bkPing = 4 };
enum TBrokerStatus : std::uint8_t { bsSuccess = 0, bsFailure = 1 };

inline constexpr std::size_t KBrokerHeaderSize = 5;
inline constexpr std::uint32_t KMaxBrokerPayload = 0x1000000;  // 16 MiB, both directions
inline constexpr std::size_t KAreaSize = 16;
inline constexpr std::size_t KCaptureRequestSize = 1 + KAreaSize;
inline constexpr std::size_t KInputRequestSize = TInputEvent::kWireBytes + KAreaSize;

struct TBrokerHeader {
  std::uint8_t Code = 0;  // kind of a request, status of a reply
  std::uint32_t Length = 0;
};

std::array<std::uint8_t, KBrokerHeaderSize> EncodeBrokerHeader(std::uint8_t ACode, std::uint32_t ALength);
TBrokerHeader DecodeBrokerHeader(const std::uint8_t* AHeader);

// Request payloads: the full flag or the event, then the capture area as Left, Top, Right,
// Bottom (signed 32-bit each).
TBytes CaptureRequestPayload(bool AFull, const TRect& AArea);
TBytes InputRequestPayload(const TInputEvent& AEvent, const TRect& AArea);

// What the broker serves on the display the seat shows now.
class IBrokerDesktop {
 public:
  virtual ~IBrokerDesktop() = default;
  // A screen update of AArea (empty update: nothing changed); false when the display cannot be
  // served now.
  virtual bool Capture(bool AFull, const TRect& AArea, TBytes& AUpdate) = 0;
  virtual bool Inject(const TInputEvent& AEvent, const TRect& AArea) = 0;
};

struct TBrokerReply {
  std::uint8_t Status = bsFailure;
  TBytes Payload;
};

// Handles one request on a connection whose allowed flag is AAllowed. Anything not accepted, and
// anything that raises, is a failure with no payload; the connection goes on either way.
TBrokerReply HandleBrokerRequest(std::uint8_t AKind, TByteView APayload, bool& AAllowed, IBrokerDesktop& ADesktop);

}  // namespace kelvo
