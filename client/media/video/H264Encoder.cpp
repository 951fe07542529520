/*
 * TH264Encoder owns one TEncoderCore and forwards to it.
 */
#include "client/media/video/EncoderCore.h"
#include "client/media/video/KelvoMF.h"

namespace kelvo {

TH264Encoder::TH264Encoder(int AWidth, int AHeight, int AFps, int ABitrateKbps)
    : TH264Encoder(AWidth, AHeight, AFps, ABitrateKbps, nullptr) {}

TH264Encoder::TH264Encoder(int AWidth, int AHeight, int AFps, int ABitrateKbps,
                           std::shared_ptr<IH264EncoderProvider> AProvider)
    : FCore(std::make_unique<TEncoderCore>(AWidth, AHeight, AFps, ABitrateKbps, std::move(AProvider))) {}

TH264Encoder::~TH264Encoder() = default;

TBytes TH264Encoder::Encode(const std::uint8_t* ABgra, std::ptrdiff_t AStride, bool AForceKey) {
  return FCore->Encode(ABgra, AStride, AForceKey);
}

bool TH264Encoder::IsHardware() const { return FCore->IsHardware(); }

std::string TH264Encoder::EncoderName() const { return FCore->EncoderName(); }

}  // namespace kelvo
