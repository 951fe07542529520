#pragma once
// The decoder's working object: checks what the partner's stream announces, feeds the
// library decoder and converts its pictures into the caller's BGRA target.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Bytes.h"
#include "client/media/video/DecoderBackend.h"

namespace kelvo {

class TDecoderCore {
 public:
  // threads: slice threads of the library decoder.
  TDecoderCore(int width, int height, int threads = 2);
  ~TDecoderCore();

  bool Decode(TByteView data, std::uint8_t* dest, std::ptrdiff_t destStride);

  int FrameW() const { return FFrameW; }
  int FrameH() const { return FFrameH; }

 private:
  void CheckAnnouncedSizes(TByteView data) const;
  bool Collect(std::uint8_t* dest, std::ptrdiff_t destStride);

  int FW, FH;
  int FMaxW, FMaxH;  // the coded size an encoder of this picture size produces
  int FFrameW = 0, FFrameH = 0;
  std::int64_t FFrame = 0;
  std::unique_ptr<IH264DecoderBackend> FBackend;
};

}  // namespace kelvo
