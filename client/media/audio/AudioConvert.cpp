/*
 * Converts device frames to 16 kHz mono µ-law. FrameValue turns one frame into the average of its
 * channels in [-1, 1]. AddMono's rate reducer averages the inputs of each output period and
 * appends encoded bytes to FPending. TakeBlocks cuts whole 320-byte blocks off the front, first
 * dropping the oldest whole blocks beyond kMaxPendingBytes.
 */
#include "client/media/audio/AudioConvert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kelvo {
namespace {

constexpr int kMuLawClip = 32635;
constexpr int kMuLawBias = 132;
// The most pending µ-law bytes kept when nobody takes blocks (4 s); older blocks are dropped.
constexpr std::size_t kMaxPendingBytes = 64000;

// Each entry inverts MuLawEncode's layout: complemented byte, sign in bit 7, segment in bits 4–6,
// mantissa in the low four. Example: 0xFF gives segment 0, mantissa 0, value (0 + 132) − 132 = 0,
// matching MuLawEncode(0).
std::array<std::int16_t, 256> BuildDecodeTable() {
  std::array<std::int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const int b = ~i & 0xFF;
    const int segment = (b >> 4) & 7;
    const int mantissa = b & 0x0F;
    const int value = (((mantissa << 3) + kMuLawBias) << segment) - kMuLawBias;
    t[std::size_t(i)] = std::int16_t((b & 0x80) ? -value : value);
  }
  return t;
}

}  // namespace

void CheckAudioFormat(const TAudioFormat& AFormat) {
  const bool intOk = !AFormat.Float && (AFormat.Bits == 16 || AFormat.Bits == 24 || AFormat.Bits == 32);
  const bool floatOk = AFormat.Float && AFormat.Bits == 32;
  // Widened to 64 bits so that Channels × bytes cannot overflow int.
  if (AFormat.Channels <= 0 || AFormat.Rate < 8000 || !(intOk || floatOk) ||
      std::int64_t{AFormat.BlockAlign} < std::int64_t{AFormat.Channels} * (AFormat.Bits / 8))
    throw EKelvoAudio("Unsupported audio format");
}

// Example 0: v = 132 = 0b10000100. The highest set bit is 7, so segment 0; mantissa (132 >> 3) &
// 15 = 0; result ~0 & 0xFF = 0xFF. The bias keeps v at least 132, so bit 7 or higher is always
// set. The clip keeps v at most 32767, so bit 14 is the top. Negating -32768 in int is fine before
// the clip.
std::uint8_t MuLawEncode(std::int16_t ASample) {
  int v = ASample;
  int sign = 0;
  if (v < 0) {
    v = -v;
    sign = 0x80;
  }
  v = std::min(v, kMuLawClip) + kMuLawBias;
  int segment = 0;
  for (int bit = 14; bit >= 7; --bit) {
    if (v & (1 << bit)) {
      segment = bit - 7;
      break;
    }
  }
  const int mantissa = (v >> (segment + 3)) & 0x0F;
  return std::uint8_t(~(sign | (segment << 4) | mantissa) & 0xFF);
}

std::int16_t MuLawDecode(std::uint8_t AByte) {
  // A function-local static, built once on the first call; C++ makes that initialization
  // thread-safe.
  static const std::array<std::int16_t, 256> table = BuildDecodeTable();
  return table[AByte];
}

TAudioConverter::TAudioConverter(const TAudioFormat& AFormat) : FFormat(AFormat) {
  CheckAudioFormat(AFormat);
  FPending.reserve(2560);
}

double TAudioConverter::FrameValue(const std::uint8_t* AFrame) const {
  const int bytes = FFormat.Bits / 8;
  double sum = 0;
  for (int ch = 0; ch < FFormat.Channels; ++ch) {
    const std::uint8_t* s = AFrame + std::size_t(ch) * std::size_t(bytes);
    double v = 0;
    if (FFormat.Float) {
      float f;
      std::memcpy(&f, s, 4);
      // Non-finite floats count as silence for that channel.
      v = std::isfinite(f) ? double(f) : 0.0;
    } else if (bytes == 2) {
      v = double(std::int16_t(std::uint16_t(s[0] | (s[1] << 8)))) / 32768.0;
    } else if (bytes == 3) {
      // The three bytes fill the top of a 32-bit word, so the sample's sign bit becomes the int32
      // sign and 2^31 scales it like the 32-bit case.
      const std::uint32_t u = (std::uint32_t(s[0]) << 8) | (std::uint32_t(s[1]) << 16) | (std::uint32_t(s[2]) << 24);
      v = double(std::int32_t(u)) / 2147483648.0;
    } else {
      const std::uint32_t u = std::uint32_t(s[0]) | (std::uint32_t(s[1]) << 8) | (std::uint32_t(s[2]) << 16) |
                              (std::uint32_t(s[3]) << 24);
      v = double(std::int32_t(u)) / 2147483648.0;
    }
    // Each channel is clamped before averaging, so a frame never leaves [-1, 1].
    sum += std::clamp(v, -1.0, 1.0);
  }
  return sum / FFormat.Channels;
}

// At 48 000 Hz each input adds 16 000, so every third input emits the average of three. At 8000 Hz
// each input adds 16 000 and the loop runs twice: the first output takes the average, the second
// finds FCount 0 and repeats FLast.
void TAudioConverter::AddMono(double AValue) {
  FSum += AValue;
  ++FCount;
  FAcc += kSoundRate;
  // Below 16 000 Hz one input sample can span two output periods: the later ones repeat the value.
  while (FAcc >= std::uint64_t(FFormat.Rate)) {
    FAcc -= std::uint64_t(FFormat.Rate);
    if (FCount > 0) {
      FLast = std::int16_t(std::lround(std::clamp(FSum / FCount, -1.0, 1.0) * 32767.0));
      FSum = 0;
      FCount = 0;
    }
    FPending.push_back(MuLawEncode(FLast));
  }
}

void TAudioConverter::AddFrames(const std::uint8_t* AData, std::size_t AFrames) {
  for (std::size_t i = 0; i < AFrames; ++i) AddMono(FrameValue(AData + i * std::size_t(FFormat.BlockAlign)));
}

void TAudioConverter::AddSilence(std::size_t AFrames) {
  for (std::size_t i = 0; i < AFrames; ++i) AddMono(0.0);
}

std::vector<TBytes> TAudioConverter::TakeBlocks() {
  std::vector<TBytes> blocks;
  std::size_t at = 0;
  // Example: 64 500 pending bytes gives at = 500 / 320 × 320 = 320. The first block is dropped,
  // 200 blocks are taken, and 180 bytes stay pending.
  if (FPending.size() > kMaxPendingBytes) at = (FPending.size() - kMaxPendingBytes) / kSoundBlockBytes * kSoundBlockBytes;
  for (; at + kSoundBlockBytes <= FPending.size(); at += kSoundBlockBytes)
    blocks.emplace_back(FPending.begin() + std::ptrdiff_t(at), FPending.begin() + std::ptrdiff_t(at + kSoundBlockBytes));
  FPending.erase(FPending.begin(), FPending.begin() + std::ptrdiff_t(at));
  return blocks;
}

}  // namespace kelvo
