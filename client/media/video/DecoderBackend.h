#pragma once
// The interface between the decoder core and the library decoder behind it.
#include <cstdint>
#include <memory>

#include "base/Bytes.h"

namespace kelvo {

// A decoded 4:2:0 picture, valid until the next call on the back end.
struct TDecodedPicture {
  int Width = 0;
  int Height = 0;
  bool Yuv420 = false;  // 8-bit 4:2:0; anything else cannot be shown
  const std::uint8_t* Y = nullptr;
  const std::uint8_t* U = nullptr;
  const std::uint8_t* V = nullptr;
  int YStride = 0;
  int UVStride = 0;
  int UVStep = 1;  // 2 for interleaved chroma
};

enum class TSubmitResult { srAccepted, srBusy, srFailed };

class IH264DecoderBackend {
 public:
  virtual ~IH264DecoderBackend() = default;
  virtual TSubmitResult Submit(TByteView data, std::int64_t pts) = 0;
  // One decoded picture when one is waiting; false when none is (or the decoder failed, which
  // sets failed).
  virtual bool Receive(TDecodedPicture& picture, bool& failed) = 0;
  virtual void Flush() = 0;
};

// libavcodec's H.264 decoder in low-delay mode with slice threads; it refuses pictures of more
// than maxPixels.
std::unique_ptr<IH264DecoderBackend> CreateLibraryDecoder(std::int64_t maxPixels, int threads);

}  // namespace kelvo
