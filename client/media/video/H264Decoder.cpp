/*
 * TH264Decoder builds a TDecoderCore of the given size once and forwards every Decode call to it.
 */
#include "client/media/video/DecoderCore.h"
#include "client/media/video/KelvoMF.h"

namespace kelvo {

TH264Decoder::TH264Decoder(int AWidth, int AHeight) : FCore(std::make_unique<TDecoderCore>(AWidth, AHeight)) {}

TH264Decoder::~TH264Decoder() = default;

bool TH264Decoder::Decode(TByteView AData, std::uint8_t* ADest, std::ptrdiff_t ADestStride) {
  return FCore->Decode(AData, ADest, ADestStride);
}

}  // namespace kelvo
