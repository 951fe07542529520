// The broker's request handling on one connection: sizes, the allowed flag and refusals.
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/broker/BrokerProtocol.h"

namespace kelvo {
namespace {

// A desktop whose answers the test sets: Serves is the return value, Throw makes Capture throw,
// and the Last fields record what the handler passed on.
struct TFakeDesktop : IBrokerDesktop {
  bool Capture(bool AFull, const TRect& AArea, TBytes& AUpdate) override {
    // A throwing desktop is expected to give a failure reply with no payload, and to leave the
    // allowed flag alone.
    if (Throw) throw std::runtime_error("display gone");
    LastFull = AFull;
    LastArea = AArea;
    AUpdate = {7, 7, 7};
    return Serves;
  }
  bool Inject(const TInputEvent& AEvent, const TRect& AArea) override {
    LastEvent = AEvent;
    LastArea = AArea;
    return Serves;
  }
  bool Serves = true;
  bool Throw = false;
  bool LastFull = false;
  TRect LastArea;
  TInputEvent LastEvent;
};

// An area with a negative left edge and an event with a negative field, so the payload round trip
// is checked with signed values.
const TRect KArea{-1920, 0, 1920, 1080};
const TInputEvent KEvent{9, 5, -3, 700, 0x41};

TEST(BrokerProtocol, RequestsByKindSizeAndAllowedFlag) {
  struct TCase {
    const char* Name;
    std::uint8_t Kind;
    TBytes Payload;
    bool AllowedBefore;
    std::uint8_t Status;
    bool AllowedAfter;
  };
  // The "short" and "long" cases use zero-filled payloads of the wrong size; 16 and 18 bytes both
  // fail for a capture, while the capture payload built here succeeds.
  const TBytes capture = CaptureRequestPayload(true, KArea);
  const TBytes input = InputRequestPayload(KEvent, KArea);
  const std::vector<TCase> cases{
      {"capture before allow", bkCapture, capture, false, bsFailure, false},
      {"capture", bkCapture, capture, true, bsSuccess, true},
      {"capture short", bkCapture, TBytes(16), true, bsFailure, true},
      {"capture long", bkCapture, TBytes(18), true, bsFailure, true},
      {"input before allow", bkInput, input, false, bsFailure, false},
      {"input", bkInput, input, true, bsSuccess, true},
      {"input short", bkInput, TBytes(28), true, bsFailure, true},
      {"allow 1", bkAllow, {1}, false, bsSuccess, true},
      {"allow 0", bkAllow, {0}, true, bsSuccess, false},
      {"allow 2 keeps the flag", bkAllow, {2}, true, bsFailure, true},
      {"allow 2 keeps it clear", bkAllow, {2}, false, bsFailure, false},
      {"allow empty", bkAllow, {}, false, bsFailure, false},
      {"allow two bytes", bkAllow, {1, 1}, false, bsFailure, false},
      {"ping while not allowed", bkPing, {}, false, bsSuccess, false},
      {"ping with a byte", bkPing, {0}, true, bsFailure, true},
      {"kind 0", 0, {}, true, bsFailure, true},
      {"kind 5", 5, {}, true, bsFailure, true},
      {"kind 255", 255, capture, true, bsFailure, true},
  };
  // A new desktop and the case's starting flag for each row, so no row depends on another.
  for (const TCase& c : cases) {
    TFakeDesktop desktop;
    bool allowed = c.AllowedBefore;
    const TBrokerReply reply = HandleBrokerRequest(c.Kind, c.Payload, allowed, desktop);
    EXPECT_EQ(reply.Status, c.Status) << c.Name;
    EXPECT_EQ(allowed, c.AllowedAfter) << c.Name;
    // Only a successful capture may carry a reply payload; every failure and every other kind must
    // come back empty.
    if (c.Status == bsFailure || c.Kind != bkCapture) {
      EXPECT_TRUE(reply.Payload.empty()) << c.Name;
    }
  }
}

TEST(BrokerProtocol, PayloadsReachTheDesktopAsSentAndItsFailuresAreRefusals) {
  TFakeDesktop desktop;
  bool allowed = true;
  TBrokerReply reply = HandleBrokerRequest(bkCapture, CaptureRequestPayload(true, KArea), allowed, desktop);
  EXPECT_EQ(reply.Payload, (TBytes{7, 7, 7}));
  EXPECT_TRUE(desktop.LastFull);
  EXPECT_EQ(desktop.LastArea, KArea);
  // A capture with the full flag clear must reach the desktop with AFull false.
  HandleBrokerRequest(bkCapture, CaptureRequestPayload(false, {}), allowed, desktop);
  EXPECT_FALSE(desktop.LastFull);
  EXPECT_EQ(HandleBrokerRequest(bkInput, InputRequestPayload(KEvent, KArea), allowed, desktop).Status, bsSuccess);
  EXPECT_EQ(desktop.LastEvent, KEvent);

  // When the desktop reports failure, both capture and input come back as failures.
  desktop.Serves = false;
  EXPECT_EQ(HandleBrokerRequest(bkCapture, CaptureRequestPayload(true, KArea), allowed, desktop).Status, bsFailure);
  EXPECT_EQ(HandleBrokerRequest(bkInput, InputRequestPayload(KEvent, KArea), allowed, desktop).Status, bsFailure);
  desktop.Throw = true;
  reply = HandleBrokerRequest(bkCapture, CaptureRequestPayload(true, KArea), allowed, desktop);
  EXPECT_EQ(reply.Status, bsFailure);
  EXPECT_TRUE(reply.Payload.empty());
  EXPECT_TRUE(allowed);
}

TEST(BrokerProtocol, HeaderIsCodeThenLittleEndianLength) {
  // The header is five bytes, the request code first and then the length with its lowest byte
  // first: 0x01020304 is encoded as 4, 3, 2, 1.
  const auto header = EncodeBrokerHeader(bkCapture, 0x01020304);
  EXPECT_EQ(header, (std::array<std::uint8_t, 5>{1, 4, 3, 2, 1}));
  const TBrokerHeader back = DecodeBrokerHeader(header.data());
  EXPECT_EQ(back.Code, bkCapture);
  EXPECT_EQ(back.Length, 0x01020304u);
}

}  // namespace
}  // namespace kelvo
