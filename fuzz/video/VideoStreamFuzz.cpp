// Feeds a partner's picture bytes to the NAL scanner, the parameter-set handling, the
// sequence parameter set reader and a fresh decoder.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/media/video/DecoderCore.h"
#include "client/media/video/KelvoMF.h"
#include "client/media/video/Nal.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TByteView input(data, size);
  for (const TNal& nal : ScanNals(input)) {
    if (nal.Start > size || nal.Len > size - nal.Start) std::abort();
    if (nal.Kind == nalSps) {
      if (const auto coded = SpsCodedSize(input.subspan(nal.Start, nal.Len)))
        if (coded->Width <= 0 || coded->Height <= 0) std::abort();
    }
  }
  TBytes picture(input.begin(), input.end());
  TBytes known = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  KeepParameterSets(picture, known);
  if (picture.size() < size) std::abort();

  constexpr int kWidth = 128, kHeight = 96;
  std::vector<std::uint8_t> target(kWidth * kHeight * 4);
  try {
    TDecoderCore decoder(kWidth, kHeight, 1);  // one thread: a fresh decoder for every input
    decoder.Decode(input, target.data(), kWidth * 4);
  } catch (const EKelvoMF&) {
    // Refusing a stream is an answer.
  }
  return 0;
}
