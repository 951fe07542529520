#pragma once
// H.264 video for the session: the encoder of the helped side, the decoder of the helper's
// viewer and MP4 recordings of a session, on the system's FFmpeg libraries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Bytes.h"
#include "client/media/video/MFError.h"

namespace kelvo {

class TEncoderCore;
class TDecoderCore;
class IH264EncoderProvider;
class IMp4Sink;

// True when the codec libraries can encode and decode H.264 and write MP4 files. Asked once,
// the answer is remembered. The session announces video from it.
bool MediaFoundationReady();

// Turns 32-bit BGRA pictures of one size into H.264 (Annex B, one picture per call, parameter
// sets in front of every IDR picture). Hardware first where one works, software otherwise.
class TH264Encoder {
 public:
  TH264Encoder(int AWidth, int AHeight, int AFps, int ABitrateKbps);
  // The same with the encoders to choose from given by the caller.
  TH264Encoder(int AWidth, int AHeight, int AFps, int ABitrateKbps,
               std::shared_ptr<IH264EncoderProvider> AProvider);
  ~TH264Encoder();
  TH264Encoder(const TH264Encoder&) = delete;
  TH264Encoder& operator=(const TH264Encoder&) = delete;

  // ABgra: the top row of a picture of the created size; AStride: bytes from one row to the
  // next (negative for bottom-up pictures). The result may be empty.
  TBytes Encode(const std::uint8_t* ABgra, std::ptrdiff_t AStride, bool AForceKey);
  bool IsHardware() const;
  std::string EncoderName() const;

 private:
  std::unique_ptr<TEncoderCore> FCore;
};

// Decodes one picture's bytes at a time straight into a BGRA target of the created size.
class TH264Decoder {
 public:
  TH264Decoder(int AWidth, int AHeight);
  ~TH264Decoder();
  TH264Decoder(const TH264Decoder&) = delete;
  TH264Decoder& operator=(const TH264Decoder&) = delete;

  // True when a picture was written into the target.
  bool Decode(TByteView AData, std::uint8_t* ADest, std::ptrdiff_t ADestStride);

 private:
  std::unique_ptr<TDecoderCore> FCore;
};

// A monotonic clock in milliseconds.
using TMillisClock = std::function<std::int64_t()>;
std::int64_t SteadyMillis();

// Writes the pictures it is given to an H.264 MP4 file, each stamped with the time it
// arrived, so a late or uneven caller still gives a file that plays at the real pace.
class TMP4Recorder {
 public:
  TMP4Recorder(const std::string& AFileName, int AWidth, int AHeight, int AFps,
               TMillisClock AClock = SteadyMillis);
  ~TMP4Recorder();
  TMP4Recorder(const TMP4Recorder&) = delete;
  TMP4Recorder& operator=(const TMP4Recorder&) = delete;

  void AddFrame(const std::uint8_t* ABgra, std::ptrdiff_t AStride);
  // Completes the file (once; later calls do nothing).
  void Finish();

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int BitrateKbps() const { return FKbps; }

 private:
  std::unique_ptr<IMp4Sink> FWriter;
  int FWidth = 0;
  int FHeight = 0;
  int FFps = 0;
  int FKbps = 0;
  std::int64_t FFrame = 0;
  std::int64_t FStart = 0;
  std::int64_t FLastStamp = -1;
  bool FDone = false;
  TMillisClock FClock;
  TBytes FPicture;
};

}  // namespace kelvo
