#pragma once
// The encoder's working object: picks an encoder, converts pictures, keeps key frames and
// parameter sets, and moves from a silent or failing hardware encoder to software.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Bytes.h"
#include "client/media/video/ColorConvert.h"
#include "client/media/video/EncoderBackend.h"

namespace kelvo {

constexpr int kMaxPictureSide = 8192;

int ClampFps(int fps);    // 1 … 120
int ClampKbps(int kbps);  // 100 … 200000

// Raises "Bad picture size %d x %d" for sizes below 1 or beyond kMaxPictureSide.
void CheckPictureSize(int width, int height);

class TEncoderCore {
 public:
  TEncoderCore(int width, int height, int fps, int kbps, std::shared_ptr<IH264EncoderProvider> provider,
               unsigned processors = ConversionProcessors());
  ~TEncoderCore();

  TBytes Encode(const std::uint8_t* bgra, std::ptrdiff_t stride, bool forceKey);
  bool IsHardware() const { return FHardware; }
  std::string EncoderName() const;

  int PadW() const { return FPadW; }
  int PadH() const { return FPadH; }
  int Fps() const { return FFps; }
  int Kbps() const { return FKbps; }
  const TBytes& Headers() const { return FHeaders; }

  // An asynchronous encoder has this long to deliver a picture.
  static constexpr int kDeadlineMs = 200;

 private:
  void SetUp();
  bool TryHardware();
  bool TrySoftware();
  bool Configure(const TEncoderCandidate& candidate, bool hardware);
  void TearDown();
  TBytes EncodeStep();
  void SubmitNow(TBytes& out);
  void Collect(TBytes& out);
  TBytes RunEventLoop();

  int FW, FH, FPadW, FPadH, FFps, FKbps;
  unsigned FProcessors;
  std::shared_ptr<IH264EncoderProvider> FProvider;
  std::unique_ptr<IH264EncoderBackend> FBackend;
  bool FHardware = false;
  std::string FName, FHwNote, FLastError;
  TBytes FInput;            // the converted NV12 picture
  std::int64_t FFrame = 0;  // pictures submitted (time stamps)
  std::int64_t FSent = 0;   // pictures accepted by the current encoder
  bool FKeyPending = true;
  int FMisses = 0;
  bool FEverOutput = false;
  TBytes FHeaders;
};

}  // namespace kelvo
