/*
 * Works on H.264 Annex B byte streams. It lists NAL units by their start codes, picks out the
 * first SPS and PPS, and puts stored parameter sets in front of IDR pictures that lack them. It
 * also reads the coded picture size from an SPS through a bit reader that drops emulation
 * prevention bytes and decodes Exp-Golomb values.
 */
#include "client/media/video/Nal.h"

#include <cstdint>

namespace kelvo {

// Each listed unit starts after its start code and runs up to the first byte of the next start
// code. For example, with 00 00 00 01 67 AA 00 00 01 68 BB you get one unit at 4 of length 2 and
// kind 7, and one at 9 of length 2 and kind 8.
std::vector<TNal> ScanNals(TByteView data, bool* complete) {
  if (complete) *complete = true;
  std::vector<TNal> units;
  const std::size_t n = data.size();
  // Offsets of each start code's first byte and of the byte after it.
  auto close_previous = [&](std::size_t code_at) {
    if (!units.empty()) units.back().Len = code_at - units.back().Start;
  };
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      std::size_t code_at = i;
      // Only one extra leading zero is taken, so any further zeros stay in the previous unit.
      if (i > 0 && data[i - 1] == 0) code_at = i - 1;  // the 4-byte form
      close_previous(code_at);
      // After kMaxNalUnits units, scanning stops and complete is set to false.
      if (units.size() == kMaxNalUnits) {
        // The last listed unit keeps its length; what follows is not listed.
        if (complete) *complete = false;
        break;
      }
      TNal unit;
      unit.Start = i + 3;
      unit.Len = n - unit.Start;
      units.push_back(unit);
      i += 3;
    } else if (data[i + 2] > 1) {
      i += 3;  // no start code can begin at i, i+1 or i+2
    } else {
      ++i;
    }
  }
  // The kind is the header's low five bits. A start code at the very end gives an empty unit of
  // kind 0.
  for (TNal& unit : units) unit.Kind = unit.Len > 0 ? (data[unit.Start] & 0x1F) : 0;
  return units;
}

namespace {

void AppendUnit(TBytes& out, TByteView data, const TNal& unit) {
  static const std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  // Units are always written with the 4-byte start code, whatever form they had in the input.
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), data.begin() + unit.Start, data.begin() + unit.Start + unit.Len);
}

}  // namespace

// Only the first SPS and the first PPS count. Without an SPS, the result is empty even when a PPS
// is present.
TBytes ParameterSetsFrom(TByteView data) {
  const TNal* sps = nullptr;
  const TNal* pps = nullptr;
  const std::vector<TNal> units = ScanNals(data);
  for (const TNal& unit : units) {
    if (unit.Kind == nalSps && !sps) sps = &unit;
    if (unit.Kind == nalPps && !pps) pps = &unit;
  }
  TBytes out;
  if (!sps) return out;
  AppendUnit(out, data, *sps);
  if (pps) AppendUnit(out, data, *pps);
  return out;
}

void KeepParameterSets(TBytes& picture, TBytes& headers) {
  const std::vector<TNal> units = ScanNals(picture);
  bool has_sps = false;
  bool has_idr = false;
  for (const TNal& unit : units) {
    has_sps = has_sps || unit.Kind == nalSps;
    has_idr = has_idr || unit.Kind == nalIdr;
  }
  // A picture that carries its own SPS replaces the stored headers and is left as it is.
  if (has_sps) {
    headers = ParameterSetsFrom(picture);
    return;
  }
  if (!has_idr || headers.empty()) return;
  std::size_t at = 0;
  // The headers go right after a leading AUD, which is the offset where the next start code
  // begins. Otherwise they go at the very front. has_idr ensures the list is not empty.
  if (units.front().Kind == nalAud) at = units.front().Start + units.front().Len;
  picture.insert(picture.begin() + static_cast<std::ptrdiff_t>(at), headers.begin(), headers.end());
}

// ------------------------------------------------------------------ sequence parameter set

namespace {

// Reads bits of a unit's payload, skipping emulation prevention bytes (00 00 03).
class TBitReader {
 public:
  explicit TBitReader(TByteView data) : FData(data) {}

  bool Ok() const { return FOk; }

  unsigned Bit() {
    // Reading past the end yields 0 bits and marks the reader failed; callers check Ok after a run
    // of reads.
    if (FBit == 0 && !NextByte()) return 0;
    --FBit;
    return (FCurrent >> FBit) & 1u;
  }

  std::uint32_t Bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }

  // Unsigned Exp-Golomb; values beyond 32 bits mark the reader as failed.
  std::uint32_t Ue() {
    int zeros = 0;
    while (FOk && Bit() == 0) {
      if (++zeros > 31) {
        FOk = false;
        return 0;
      }
    }
    if (!FOk) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + Bits(zeros));
  }

  std::int32_t Se() {
    const std::uint32_t k = Ue();
    // Maps the unsigned code to alternating signs: 1 gives 1, 2 gives -1, 3 gives 2. The 64-bit
    // sum keeps k = 0xFFFFFFFF from overflowing.
    const std::int64_t magnitude = (static_cast<std::int64_t>(k) + 1) / 2;
    return static_cast<std::int32_t>((k & 1) ? magnitude : -magnitude);
  }

 private:
  bool NextByte() {
    if (FPos >= FData.size()) {
      FOk = false;
      return false;
    }
    // A 03 after two zero bytes is dropped, and the zero count starts over.
    if (FZeros >= 2 && FData[FPos] == 3) {
      FZeros = 0;
      ++FPos;
      if (FPos >= FData.size()) {
        FOk = false;
        return false;
      }
    }
    FCurrent = FData[FPos++];
    FZeros = FCurrent == 0 ? FZeros + 1 : 0;
    FBit = 8;
    return true;
  }

  TByteView FData;
  std::size_t FPos = 0;
  int FZeros = 0;
  unsigned FCurrent = 0;
  int FBit = 0;
  bool FOk = true;
};

// False when a delta lies outside -128..127, the only range a valid list can hold.
bool SkipScalingList(TBitReader& bits, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && bits.Ok(); ++j) {
    if (next != 0) {
      const std::int32_t delta = bits.Se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    // Once next is 0, no more deltas are read and last stays as it was.
    last = next == 0 ? last : next;
  }
  return true;
}

// For these profile numbers, the SPS carries the chroma-format block parsed below; other profiles
// go straight to the frame-number field.
bool HasChromaFormat(unsigned profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the coded size in whole macroblocks, without cropping. It is empty for a non-SPS unit,
// an out-of-range field or truncated bits. For example, width 119, height 67 and frame_mbs_only 1
// give 1920 x 1088; with frame_mbs_only 0, a height of 33 also gives 1088.
std::optional<TCodedSize> SpsCodedSize(TByteView unit) {
  if (unit.empty() || (unit[0] & 0x1F) != nalSps) return std::nullopt;
  TBitReader bits(unit.subspan(1));
  const unsigned profile = bits.Bits(8);
  bits.Bits(16);  // constraint flags and level
  bits.Ue();      // seq_parameter_set_id
  if (HasChromaFormat(profile)) {
    const std::uint32_t chroma = bits.Ue();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) bits.Bit();  // separate colour planes
    bits.Ue();                    // luma bit depth - 8
    bits.Ue();                    // chroma bit depth - 8
    bits.Bit();                   // transform bypass
    if (bits.Bit()) {             // scaling matrices present
      // The first six lists are 4x4 (16 entries) and the rest 8x8 (64). Chroma format 3 has twelve
      // lists in all.
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists && bits.Ok(); ++i)
        if (bits.Bit() && !SkipScalingList(bits, i < 6 ? 16 : 64)) return std::nullopt;
    }
  }
  bits.Ue();  // log2 of the largest frame number - 4
  const std::uint32_t poc_type = bits.Ue();
  if (poc_type == 0) {
    bits.Ue();
  } else if (poc_type == 1) {
    bits.Bit();
    bits.Se();
    bits.Se();
    const std::uint32_t cycle = bits.Ue();
    // The bound limits the loop below to 255 reads.
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && bits.Ok(); ++i) bits.Se();
  } else if (poc_type > 2) {
    return std::nullopt;
  }
  bits.Ue();   // reference frames
  bits.Bit();  // gaps allowed
  const std::uint32_t width_mbs = bits.Ue();
  const std::uint32_t height_units = bits.Ue();
  const unsigned frame_mbs_only = bits.Bit();
  // Failed reads return 0 silently, so Ok is checked once after the last field. The 4096 bound
  // keeps the products within int.
  if (!bits.Ok() || width_mbs >= 4096 || height_units >= 4096) return std::nullopt;
  TCodedSize size;
  size.Width = static_cast<int>(width_mbs + 1) * 16;
  size.Height = static_cast<int>(height_units + 1) * 16 * (frame_mbs_only ? 1 : 2);
  return size;
}

}  // namespace kelvo
