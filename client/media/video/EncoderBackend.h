#pragma once
// The interface between the encoder core and the codec libraries that do the work. The core
// owns fall-back, key frames, parameter sets and missing output; a back end only turns NV12
// pictures into H.264 access units.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

struct TEncoderSettings {
  int Width = 0;   // coded size (multiples of 16)
  int Height = 0;
  int Fps = 30;
  int Kbps = 2000;
  int Gop = 600;    // pictures between automatic key frames
  bool Hardware = false;
};

class IH264EncoderBackend {
 public:
  virtual ~IH264EncoderBackend() = default;

  // An asynchronous encoder may deliver a picture some time after it was offered; the core
  // then polls Receive until the picture comes out or its deadline passes.
  virtual bool Asynchronous() const = 0;

  // Offers one NV12 picture of the coded size (luma plane followed by the U/V plane). key asks
  // for an IDR picture. false: the encoder does not accept input now (outputs must be taken
  // first). Failures raise EKelvoMF.
  virtual bool Submit(const std::uint8_t* nv12, std::int64_t pts, bool key) = 0;

  // Takes one finished access unit when one is waiting; false when none is. Failures raise.
  virtual bool Receive(TBytes& unit, std::int64_t& pts) = 0;

  // Parameter sets the encoder announced out of band at set-up (may be empty).
  virtual TBytes SequenceHeader() const = 0;
};

// One encoder that may be tried: its display name and how to make it.
struct TEncoderCandidate {
  std::string Name;
  std::function<std::unique_ptr<IH264EncoderBackend>(const TEncoderSettings&)> Create;
};

// Finds the encoders of this machine, hardware ones first.
class IH264EncoderProvider {
 public:
  virtual ~IH264EncoderProvider() = default;
  // Hardware encoders in the order to try; when there is none, why.
  virtual std::vector<TEncoderCandidate> Hardware(std::string& whyNone) = 0;
  // Software encoders: the preferred one first, then the others.
  virtual std::vector<TEncoderCandidate> Software() = 0;
};

// The libraries' encoders: VA-API hardware where a device opens, libx264 and other software
// encoders of libavcodec.
std::shared_ptr<IH264EncoderProvider> DefaultEncoderProvider();

}  // namespace kelvo
