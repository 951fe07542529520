/*
 * Tests the unit scanner and the parameter-set helpers. ScanNals is checked case by case for the
 * start, length and kind of each unit, and for how many units it lists at most. KeepParameterSets
 * and ParameterSetsFrom are checked for how they store in-band sets and insert them before IDR
 * units. TBitWriter and MakeSps build sequence parameter sets bit by bit with Exp-Golomb fields,
 * so that SpsCodedSize can be checked on sizes, field coding, scaling-list delta bounds,
 * truncation and malformed input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/media/video/Nal.h"

namespace kelvo {
namespace {

// Start is the offset just after the start code, len runs up to the next code, and kind matches
// the low five bits of the first byte, so 0x67 at offset 3 with one more byte gives {3, 2, 7}.
struct TUnitSeen {
  std::size_t start, len;
  int kind;
  bool operator==(const TUnitSeen&) const = default;
};

std::vector<TUnitSeen> Seen(const TBytes& data) {
  std::vector<TUnitSeen> out;
  for (const TNal& n : ScanNals(data)) out.push_back({n.Start, n.Len, n.Kind});
  return out;
}

// In the "zeros before a code" case the first unit keeps 0x41 0 0 (len 3), because only the zero
// that begins the four-byte code 0 0 0 1 at offset 6 is trimmed; a code at the very end yields an
// empty unit of kind 0 at the data's end.
TEST(VideoNal, ScannerFindsBothStartCodeForms) {
  struct {
    const char* what;
    TBytes data;
    std::vector<TUnitSeen> units;
  } cases[] = {
      {"nothing", {}, {}},
      {"no start code", {1, 2, 3, 0, 0, 2, 0}, {}},
      {"three-byte codes", {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{3, 2, 7}, {8, 2, 8}}},
      {"four-byte code ends the unit before its zero", {0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x41},
       {{4, 3, 5}, {11, 1, 1}}},
      {"leading bytes belong to no unit", {9, 9, 0, 0, 1, 0x09, 0xF0}, {{5, 2, 9}}},
      {"start code at the very end", {0, 0, 1, 0x65, 0, 0, 1}, {{3, 1, 5}, {7, 0, 0}}},
      {"back to back", {0, 0, 1, 0, 0, 1, 0x61}, {{3, 0, 0}, {6, 1, 1}}},
      {"zeros before a code", {0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x42}, {{3, 3, 1}, {10, 1, 2}}},
      {"truncated code", {0x41, 0, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Seen(c.data), c.units) << c.what;
}

// Whatever the input holds, exactly kMaxNalUnits units are listed, and complete reports whether
// nothing was left out.
TEST(VideoNal, ScannerListsABoundedNumberOfUnits) {
  const TBytes unit = {0, 0, 1, 0x41, 0x9A};
  for (const std::size_t count : {kMaxNalUnits, kMaxNalUnits + 1, 4 * kMaxNalUnits}) {
    TBytes data;
    for (std::size_t i = 0; i < count; ++i) data.insert(data.end(), unit.begin(), unit.end());
    bool complete = false;
    const std::vector<TNal> units = ScanNals(data, &complete);
    EXPECT_EQ(complete, count <= kMaxNalUnits) << count;
    ASSERT_EQ(units.size(), kMaxNalUnits) << count;
    // Each repetition is 5 bytes and its payload starts 3 bytes in, so unit index kMaxNalUnits - 1
    // starts at (kMaxNalUnits - 1) * 5 + 3.
    EXPECT_EQ(units.back().Start, kMaxNalUnits * unit.size() - 2) << count;
    EXPECT_EQ(units.back().Len, 2u) << count << ": the last listed unit ends at the next start code";
  }
}

const TBytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA};
const TBytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const TBytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const TBytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
const TBytes kP = {0, 0, 0, 1, 0x41, 0x9A, 0x02};

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Stored sets go in front of an IDR, after any leading delimiter; sets found in band replace the
// stored ones.
TEST(VideoNal, ParameterSetsGoInFrontOfEveryIdrPicture) {
  const TBytes headers = Join({kSps, kPps});
  struct {
    const char* what;
    TBytes known, picture, expect_picture, expect_known;
  } cases[] = {
      {"IDR alone gets the sets in front", headers, kIdr, Join({kSps, kPps, kIdr}), headers},
      {"after a leading delimiter", headers, Join({kAud, kIdr}), Join({kAud, kSps, kPps, kIdr}), headers},
      {"other pictures stay as they are", headers, kP, kP, headers},
      {"no sets known yet", {}, kIdr, kIdr, {}},
      {"sets in band replace the known ones", {0, 0, 0, 1, 0x67, 1}, Join({kAud, kSps, kPps, kIdr}),
       Join({kAud, kSps, kPps, kIdr}), headers},
      {"three-byte codes in band are stored in the four-byte form", {},
       {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65},
       {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65}, headers},
  };
  for (const auto& c : cases) {
    TBytes known = c.known;
    TBytes picture = c.picture;
    // Both arguments are changed in place.
    KeepParameterSets(picture, known);
    EXPECT_EQ(picture, c.expect_picture) << c.what;
    EXPECT_EQ(known, c.expect_known) << c.what;
  }
  // Without an SPS nothing is returned, even though a PPS is present.
  EXPECT_EQ(ParameterSetsFrom(Join({kPps, kP})), TBytes{}) << "a picture set alone is not enough";
}

// Writes Exp-Golomb fields the way an encoder lays out a sequence parameter set.
class TBitWriter {
 public:
  // Writes the n low bits of v, most significant first.
  void Bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  // Writes len zeros and then x = v + 1 in len + 1 bits; for v = 3, x is 100b and the bits are
  // 00100. The 64-bit x keeps v = 0xFFFFFFFF from wrapping to 0.
  void Ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(static_cast<std::uint32_t>(x), len + 1);
  }
  void Bit(unsigned b) {
    // Bits collect MSB first in FCur, and a full byte goes to FBytes.
    FCur = static_cast<std::uint8_t>((FCur << 1) | b);
    if (++FCount == 8) Flush();
  }
  TBytes Done() {
    Bit(1);  // stop bit
    while (FCount != 0) Bit(0);
    // Emulation prevention: 00 00 followed by 00..03 gets a 03 in between.
    TBytes out;
    int zeros = 0;
    for (std::uint8_t b : FBytes) {
      // After two zero bytes, a byte of at most 3 gets a 03 before it and the zero count restarts,
      // so 00 00 01 becomes 00 00 03 01.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void Flush() {
    FBytes.push_back(FCur);
    FCur = 0;
    FCount = 0;
  }
  TBytes FBytes;
  std::uint8_t FCur = 0;
  int FCount = 0;
};

// firstDelta: the Exp-Golomb code of each scaling list's first delta (15 is +8).
TBytes MakeSps(unsigned profile, std::uint32_t widthMbs, std::uint32_t heightUnits, bool frameMbsOnly,
               bool scalingLists, std::uint32_t pocType, std::uint32_t firstDelta = 15) {
  // Fields in SPS order: unit header byte, profile, constraint byte, level, then the set id as ue.
  TBitWriter w;
  w.Bits(0x67, 8);
  w.Bits(profile, 8);
  w.Bits(0, 8);
  w.Bits(40, 8);
  w.Ue(0);
  // Only profile 100 carries the chroma and bit-depth fields and the scaling-matrix flag here.
  if (profile == 100) {
    w.Ue(1);  // 4:2:0
    w.Ue(0);
    w.Ue(0);
    w.Bit(0);
    w.Bit(scalingLists);
    if (scalingLists)
      for (int i = 0; i < 8; ++i) {
        // Only lists 0 and 6 are present: 16 entries for lists below 6 and 64 otherwise, each
        // starting with firstDelta and followed by zeros.
        w.Bit(i == 0 || i == 6);
        if (i == 0 || i == 6)
          for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.Ue(j == 0 ? firstDelta : 0);  // then no change
      }
  }
  w.Ue(0);
  w.Ue(pocType);
  // Picture-order type 0 carries one more ue; type 1 carries a flag and three ue fields, of which
  // the last, 3, counts the offsets that follow.
  if (pocType == 0) w.Ue(2);
  if (pocType == 1) {
    w.Bit(0);
    w.Ue(1);
    w.Ue(2);
    w.Ue(3);
    for (int i = 0; i < 3; ++i) w.Ue(i);
  }
  // Reference count and a gaps flag, then the width in macroblocks and the height in map units,
  // each minus one, then the frame-only flag.
  w.Ue(1);
  w.Bit(0);
  w.Ue(widthMbs - 1);
  w.Ue(heightUnits - 1);
  w.Bit(frameMbsOnly);
  return w.Done();
}

// The expected size is widthMbs * 16 by heightUnits * 16, doubled when frames are not frame-only:
// 86 by 48 gives 1376 x 768, and 4 by 2 with fields gives 64 x 64.
TEST(VideoNal, SequenceParameterSetSizes) {
  struct {
    const char* what;
    TBytes sps;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {"baseline 1920 x 1088", MakeSps(66, 120, 68, true, false, 2), std::pair{1920, 1088}},
      {"high with scaling lists", MakeSps(100, 86, 48, true, true, 0), std::pair{1376, 768}},
      {"fields double the height", MakeSps(77, 4, 2, false, false, 1), std::pair{64, 64}},
      // Scaling list deltas: se(v) is coded as ue 2v - 1 (v > 0) or -2v (v <= 0).
      {"delta +127", MakeSps(100, 86, 48, true, true, 0, 253), std::pair{1376, 768}},
      {"delta -128", MakeSps(100, 86, 48, true, true, 0, 256), std::pair{1376, 768}},
      {"delta +128", MakeSps(100, 86, 48, true, true, 0, 255), std::nullopt},
      {"delta -129", MakeSps(100, 86, 48, true, true, 0, 258), std::nullopt},
      {"delta +2^31 - 1", MakeSps(100, 86, 48, true, true, 0, 0xFFFFFFFDu), std::nullopt},
      {"delta -(2^31 - 1)", MakeSps(100, 86, 48, true, true, 0, 0xFFFFFFFEu), std::nullopt},
      {"wrong unit kind", {0x68, 0x42, 0, 0x1E, 0xF0}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"truncated", {0x67, 0x42, 0xC0}, std::nullopt},
      {"endless leading zeros", {0x67, 0x42, 0, 0x1E, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = SpsCodedSize(c.sps);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->Width, c.size->first) << c.what;
      EXPECT_EQ(got->Height, c.size->second) << c.what;
    }
  }
  // A prefix of a good set is refused or gives the same size; nothing is read past its end.
  const TBytes good = MakeSps(100, 86, 48, true, true, 0);
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Every prefix is fed in; the last two prefixes may still give a size, but a shorter one must
    // be refused.
    const auto got = SpsCodedSize(TByteView(good).first(n));
    if (got) {
      EXPECT_EQ(got->Width, 1376) << n;
    }
    if (n + 2 < good.size()) {
      EXPECT_FALSE(got.has_value()) << n;
    }
  }
}

}  // namespace
}  // namespace kelvo
