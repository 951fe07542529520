#include "client/broker/BrokerProtocol.h"

namespace kelvo {
namespace {

void PutArea(std::uint8_t* AOut, const TRect& AArea) {
  PutU32LE(AOut, static_cast<std::uint32_t>(AArea.Left));
  PutU32LE(AOut + 4, static_cast<std::uint32_t>(AArea.Top));
  PutU32LE(AOut + 8, static_cast<std::uint32_t>(AArea.Right));
  PutU32LE(AOut + 12, static_cast<std::uint32_t>(AArea.Bottom));
}

TRect ReadArea(const std::uint8_t* AIn) {
  return {static_cast<std::int32_t>(GetU32LE(AIn)), static_cast<std::int32_t>(GetU32LE(AIn + 4)),
          static_cast<std::int32_t>(GetU32LE(AIn + 8)), static_cast<std::int32_t>(GetU32LE(AIn + 12))};
}

TBrokerReply Success(TBytes APayload = {}) { return {bsSuccess, std::move(APayload)}; }

}  // namespace

std::array<std::uint8_t, KBrokerHeaderSize> EncodeBrokerHeader(std::uint8_t ACode, std::uint32_t ALength) {
  std::array<std::uint8_t, KBrokerHeaderSize> header{ACode};
  PutU32LE(header.data() + 1, ALength);
  return header;
}

TBrokerHeader DecodeBrokerHeader(const std::uint8_t* AHeader) { return {AHeader[0], GetU32LE(AHeader + 1)}; }

TBytes CaptureRequestPayload(bool AFull, const TRect& AArea) {
  TBytes payload(KCaptureRequestSize);
  payload[0] = AFull ? 1 : 0;
  PutArea(payload.data() + 1, AArea);
  return payload;
}

TBytes InputRequestPayload(const TInputEvent& AEvent, const TRect& AArea) {
  TBytes payload(KInputRequestSize);
  AEvent.Write(payload.data());
  PutArea(payload.data() + TInputEvent::kWireBytes, AArea);
  return payload;
}

TBrokerReply HandleBrokerRequest(std::uint8_t AKind, TByteView APayload, bool& AAllowed, IBrokerDesktop& ADesktop) {
  try {
    switch (AKind) {
      case bkCapture: {
        if (!AAllowed || APayload.size() != KCaptureRequestSize) break;
        TBytes update;
        if (ADesktop.Capture(APayload[0] != 0, ReadArea(APayload.data() + 1), update)) return Success(std::move(update));
        break;
      }
      case bkInput:
        if (!AAllowed || APayload.size() != KInputRequestSize) break;
        if (ADesktop.Inject(TInputEvent::Read(APayload.data()), ReadArea(APayload.data() + TInputEvent::kWireBytes)))
          return Success();
        break;
      case bkAllow:
        if (APayload.size() != 1 || APayload[0] > 1) break;
        AAllowed = APayload[0] == 1;
        return Success();
      case bkPing:
        if (APayload.empty()) return Success();
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace kelvo
