#pragma once
// H.264 Annex B streams: finding NAL units, keeping the parameter sets in front of every
// IDR picture, and reading the coded picture size from a sequence parameter set.
#include <cstddef>
#include <optional>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

enum : int { nalSlice = 1, nalIdr = 5, nalSps = 7, nalPps = 8, nalAud = 9 };

struct TNal {
  std::size_t Start = 0;  // first byte after the start code
  std::size_t Len = 0;    // up to the next start code or the end
  int Kind = 0;           // first byte AND 0x1F (0 for an empty unit)
};

// The most units listed for one stream. A picture of this system holds a handful; a partner's
// picture made of nothing but start codes must not cost a list entry for each of them.
inline constexpr std::size_t kMaxNalUnits = 4096;

// The units of an Annex B stream (start codes 00 00 01 and 00 00 00 01). Bytes before the
// first start code belong to no unit. At most kMaxNalUnits units are listed; when the stream
// holds more, the list ends with the last whole unit before the next start code and
// *complete (when given) is set false.
std::vector<TNal> ScanNals(TByteView data, bool* complete = nullptr);

// The first sequence and the first picture parameter set of the stream, each preceded by
// 00 00 00 01; empty when the stream holds no sequence parameter set.
TBytes ParameterSetsFrom(TByteView data);

// One encoded picture as it leaves the encoder: when it carries a sequence parameter set the
// remembered sets are replaced by the ones it carries; otherwise, when it holds an IDR slice
// and sets are known, they are put in front of it (or right after a leading access unit
// delimiter).
void KeepParameterSets(TBytes& picture, TBytes& headers);

struct TCodedSize {
  int Width = 0;   // in pixels, whole macroblocks
  int Height = 0;
};

// The coded size announced by one sequence parameter set unit (starting with its NAL header
// byte, emulation prevention bytes still in place); nothing when the unit is malformed.
std::optional<TCodedSize> SpsCodedSize(TByteView unit);

}  // namespace kelvo
