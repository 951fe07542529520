#pragma once
// Sound of telephone quality: any device format mixed to mono, reduced to 16 000 samples a
// second, G.711 µ-law, cut into 320-byte blocks (20 ms); and the decoding side.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

// Raised when sound cannot be captured or played; the message is the text for the log.
class EKelvoAudio : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kSoundRate = 16000;
inline constexpr std::size_t kSoundBlockBytes = 320;  // 20 ms of µ-law
inline constexpr std::size_t kMaxSoundPacket = 1280;

// A device's sample format.
struct TAudioFormat {
  int Channels = 0;
  int Rate = 0;
  int BlockAlign = 0;  // bytes per frame
  int Bits = 0;        // bits per sample
  bool Float = false;
};

// Raises EKelvoAudio("Unsupported audio format") for a format the converter cannot read: no
// channels, a rate below 8000, a frame smaller than its samples, integer samples other than 16, 24
// or 32 bits, floating-point samples other than 32 bits.
void CheckAudioFormat(const TAudioFormat& AFormat);

// G.711 µ-law.
std::uint8_t MuLawEncode(std::int16_t ASample);
std::int16_t MuLawDecode(std::uint8_t AByte);

// Device frames in, µ-law blocks out.
class TAudioConverter {
 public:
  // Checks the format (see CheckAudioFormat).
  explicit TAudioConverter(const TAudioFormat& AFormat);

  // AFrames whole frames of the device's format.
  void AddFrames(const std::uint8_t* AData, std::size_t AFrames);
  // AFrames frames of silence (a packet the sound system flags as silent, or a gap).
  void AddSilence(std::size_t AFrames);
  // The complete 320-byte blocks converted so far, oldest first; the rest stays pending.
  std::vector<TBytes> TakeBlocks();
  std::size_t PendingBytes() const { return FPending.size(); }
  const TAudioFormat& Format() const { return FFormat; }

 private:
  double FrameValue(const std::uint8_t* AFrame) const;
  void AddMono(double AValue);

  TAudioFormat FFormat;
  std::uint64_t FAcc = 0;  // the rate reducer's accumulator
  double FSum = 0;
  std::uint32_t FCount = 0;
  std::int16_t FLast = 0;  // the latest output sample, repeated for a period without input
  TBytes FPending;
};

}  // namespace kelvo
