#include "client/media/capture/TileDeflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kelvo {
namespace {

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMaxMatch = 258;
constexpr int kHashBits = 15;
// A block ends after this many symbols, so that its codes follow the content as it changes.
constexpr std::size_t kBlockSymbols = 8192;
constexpr std::size_t kStoredMax = 65535;

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// Bytes from the start on which A and B agree, at most ALimit.
inline std::size_t MatchLength(const std::uint8_t* a, const std::uint8_t* b, std::size_t ALimit) {
  std::size_t n = 0;
  while (n + 8 <= ALimit) {
    const std::uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x) return n + std::size_t(__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < ALimit && a[n] == b[n]) ++n;
  return n;
}

// The length symbols 257..285: first length and extra bits of each.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// For every match length 3..258: its symbol's index (0..28) and the extra bits' value.
struct TLenInfo {
  std::uint8_t Slot[kMaxMatch + 1];
  std::uint8_t Extra[kMaxMatch + 1];
};
constexpr TLenInfo kLen = [] {
  TLenInfo t{};
  for (int s = 0; s < 29; ++s) {
    const int last = s == 28 ? 258 : kLenBase[s] + (1 << kLenExtra[s]) - 1;
    for (int l = kLenBase[s]; l <= last && l <= 258; ++l) {
      t.Slot[l] = std::uint8_t(s);
      t.Extra[l] = std::uint8_t(l - kLenBase[s]);
    }
  }
  t.Slot[258] = 28;
  t.Extra[258] = 0;
  return t;
}();

// The distance code (0..29) of a distance 1..32768; codes 2k and 2k+1 share k-1 extra bits.
unsigned DistCode(std::uint32_t ADist) {
  const std::uint32_t v = ADist - 1;
  if (v < 4) return v;
  const unsigned top = 31u - unsigned(__builtin_clz(v));
  return 2 * top + ((v >> (top - 1)) & 1);
}
unsigned DistExtraBits(unsigned ACode) { return ACode < 4 ? 0 : ACode / 2 - 1; }
std::uint32_t DistBase(unsigned ACode) {  // the code's first distance minus one
  return ACode < 4 ? ACode : (2u + (ACode & 1)) << (ACode / 2 - 1);
}

// Bits go out least significant first through a 64-bit buffer.
struct TBitWriter {
  std::uint8_t* Out;
  std::uint64_t Buf = 0;
  unsigned Count = 0;
  // Count + ABits must stay at most 64; ACode has no bits above ABits.
  void Put(std::uint64_t ACode, unsigned ABits) {
    Buf |= ACode << Count;
    Count += ABits;
  }
  // Leaves at most 7 bits in the buffer; writes 8 bytes (the bound keeps room for them).
  void Flush() {
    Store64(Out, Buf);
    Out += Count >> 3;
    Buf = (Count & ~7u) == 64 ? 0 : Buf >> (Count & ~7u);
    Count &= 7;
  }
  void AlignToByte() {
    Count = (Count + 7) & ~7u;
    Flush();
  }
};

// Code lengths of at most AMaxLen bits for the symbols with a nonzero frequency (the others get
// 0): Huffman's construction on the sorted frequencies; when the longest code is too long the
// frequencies are flattened and the code built again.
void BuildLengths(const std::uint32_t* AFreq, unsigned ACount, unsigned AMaxLen, std::uint8_t* ALens) {
  std::uint32_t freq[288];
  std::memcpy(freq, AFreq, ACount * sizeof(std::uint32_t));
  std::memset(ALens, 0, ACount);
  for (;;) {
    std::uint64_t leaves[288];
    unsigned m = 0;
    for (unsigned s = 0; s < ACount; ++s)
      if (freq[s]) leaves[m++] = (std::uint64_t(freq[s]) << 16) | s;
    if (m == 0) return;
    if (m == 1) {
      ALens[leaves[0] & 0xFFFF] = 1;
      return;
    }
    std::sort(leaves, leaves + m);
    // Two queues: the sorted leaves and the inner nodes, which are made in ascending weight.
    std::uint16_t leafParent[288], nodeParent[288];
    std::uint64_t nodeWeight[288];
    unsigned li = 0, ni = 0;
    for (unsigned k = 0; k + 1 < m; ++k) {
      std::uint64_t w = 0;
      for (int pick = 0; pick < 2; ++pick) {
        if (li < m && (ni == k || (leaves[li] >> 16) <= nodeWeight[ni])) {
          w += leaves[li] >> 16;
          leafParent[li++] = std::uint16_t(k);
        } else {
          w += nodeWeight[ni];
          nodeParent[ni++] = std::uint16_t(k);
        }
      }
      nodeWeight[k] = w;
    }
    std::uint8_t depth[288];
    depth[m - 2] = 0;
    for (unsigned k = m - 2; k-- > 0;) depth[k] = std::uint8_t(depth[nodeParent[k]] + 1);
    unsigned longest = 0;
    for (unsigned i = 0; i < m; ++i) longest = std::max(longest, unsigned(depth[leafParent[i]]) + 1);
    if (longest <= AMaxLen) {
      for (unsigned i = 0; i < m; ++i) ALens[leaves[i] & 0xFFFF] = std::uint8_t(depth[leafParent[i]] + 1);
      return;
    }
    for (unsigned s = 0; s < ACount; ++s)
      if (freq[s]) freq[s] = (freq[s] >> 1) | 1;
  }
}

// Gives unused symbols a count until two are used: a code of one symbol is incomplete, and some
// inflaters refuse incomplete codes.
void AtLeastTwoCodes(std::uint32_t* AFreq, unsigned ACount) {
  unsigned used = 0;
  for (unsigned s = 0; s < ACount; ++s) used += AFreq[s] != 0;
  for (unsigned s = 0; used < 2; ++s)
    if (!AFreq[s]) AFreq[s] = 1, ++used;
}

// Canonical codes for the lengths, bit-reversed because Huffman codes go out first bit first.
void BuildCodes(const std::uint8_t* ALens, unsigned ACount, std::uint16_t* ACodes) {
  unsigned count[16]{}, next[16]{};
  for (unsigned s = 0; s < ACount; ++s) ++count[ALens[s]];
  count[0] = 0;
  unsigned code = 0;
  for (unsigned bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (unsigned s = 0; s < ACount; ++s) {
    const unsigned len = ALens[s];
    if (!len) continue;
    unsigned c = next[len]++, r = 0;
    for (unsigned b = 0; b < len; ++b, c >>= 1) r = (r << 1) | (c & 1);
    ACodes[s] = std::uint16_t(r);
  }
}

constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::uint8_t kCodeLengthExtra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The code lengths of a dynamic block as code-length symbols (low 5 bits) with their extra bits'
// value (above).
unsigned RunLengths(const std::uint8_t* ALens, unsigned ACount, std::uint16_t* AOut) {
  unsigned n = 0;
  for (unsigned i = 0; i < ACount;) {
    const std::uint8_t len = ALens[i];
    unsigned run = 1;
    while (i + run < ACount && ALens[i + run] == len) ++run;
    i += run;
    if (len == 0) {
      for (; run >= 11; ) {
        const unsigned r = std::min(run, 138u);
        AOut[n++] = std::uint16_t(18 | (r - 11) << 5);
        run -= r;
      }
      if (run >= 3) {
        AOut[n++] = std::uint16_t(17 | (run - 3) << 5);
        run = 0;
      }
    } else {
      AOut[n++] = len;
      --run;
      for (; run >= 3;) {
        const unsigned r = std::min(run, 6u);
        AOut[n++] = std::uint16_t(16 | (r - 3) << 5);
        run -= r;
      }
    }
    for (; run > 0; --run) AOut[n++] = len;
  }
  return n;
}

// The fixed code's lengths.
constexpr std::array<std::uint8_t, 288> kFixedLitLens = [] {
  std::array<std::uint8_t, 288> a{};
  for (int s = 0; s < 288; ++s) a[std::size_t(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return a;
}();

// The gathered symbols in the block's codes. The writer is copied so that its state stays in
// registers.
void WriteSymbols(TBitWriter& AWriter, const std::uint32_t* ASyms, std::size_t ACount, const std::uint16_t* ALitCode,
                  const std::uint8_t* ALitLen, const std::uint16_t* ADistCode, const std::uint8_t* ADistLen) {
  TBitWriter w = AWriter;
  for (std::size_t i = 0; i < ACount; ++i) {
    const std::uint32_t s = ASyms[i];
    if (s < 256) {
      if (w.Count > 48) w.Flush();
      w.Put(ALitCode[s], ALitLen[s]);
    } else {
      const std::uint32_t len = s >> 16, d = s & 0xFFFF;
      const unsigned slot = kLen.Slot[len], ls = 257 + slot;
      const unsigned dc = DistCode(d);
      w.Flush();
      std::uint64_t bits = ALitCode[ls];
      unsigned n = ALitLen[ls];
      bits |= std::uint64_t(kLen.Extra[len]) << n;
      n += kLenExtra[slot];
      bits |= std::uint64_t(ADistCode[dc]) << n;
      n += ADistLen[dc];
      bits |= std::uint64_t(d - 1 - DistBase(dc)) << n;
      n += DistExtraBits(dc);
      w.Put(bits, n);
    }
  }
  AWriter = w;
}

}  // namespace

struct TTileDeflater::TBlock {
  const std::uint8_t* In;
  std::size_t Size;
  std::size_t Start = 0;  // first input byte of the block being gathered
  std::size_t Syms = 0;
  TBitWriter Bits;
  std::uint8_t* OutStart;
};

TTileDeflater::TTileDeflater() : FHash(std::size_t(1) << kHashBits, 0), FSyms(kBlockSymbols + 8) {}

std::size_t TTileDeflater::Bound(std::size_t ASize) {
  // A block is written stored when that is smallest, so it never costs more than its bytes plus
  // 6 bytes per 64 KiB piece (header bits, padding, length and its complement). Blocks hold at
  // least kBlockSymbols bytes except the last two: at most 6 / 8192 + 6 / 65535 of the size on
  // top, under 1 / 1024. Plus the stream's header and checksum and 8 bytes the writer may store
  // past its end.
  return ASize + ASize / 1024 + 64;
}

void TTileDeflater::Literals(TBlock& b, std::size_t AFrom, std::size_t ATo) {
  for (std::size_t p = AFrom; p < ATo; ++p) {
    const std::uint8_t c = b.In[p];
    FSyms[b.Syms++] = c;
    ++FLitFreq[c];
    if (b.Syms >= kBlockSymbols) EndBlock(b, p + 1, false);
  }
}

// Greedy matching over pixel rows of AStride bytes (0: unknown), a whole pixel at a time: the
// pixel to the left, the pixel above, then the last place the same pixel was seen.
void TTileDeflater::Match(TBlock& b, std::size_t AFrom, std::size_t ATo, std::size_t AStride) {
  const std::uint8_t* in = b.In;
  std::uint16_t* hash = FHash.data();
  std::uint32_t* syms = FSyms.data();
  if (AFrom < 3) {
    Literals(b, AFrom, std::min<std::size_t>(3, ATo));
    AFrom = std::min<std::size_t>(3, ATo);
  }
  std::size_t p = AFrom;
  // Four bytes are read at every place.
  const std::size_t end = std::min(ATo, b.Size - 1);
  while (p < end && end - p >= 3) {
    const std::uint32_t px = Load32(in + p) & 0xFFFFFF;
    const std::size_t limit = std::min(ATo - p, kMaxMatch);
    std::size_t best = 0, dist = 0;
    if ((Load32(in + p - 3) & 0xFFFFFF) == px) {
      best = 3 + MatchLength(in + p + 3, in + p, limit - 3);
      dist = 3;
    }
    if (best < limit && AStride && p >= AStride && (Load32(in + p - AStride) & 0xFFFFFF) == px) {
      const std::size_t len = 3 + MatchLength(in + p + 3, in + p + 3 - AStride, limit - 3);
      if (len > best) best = len, dist = AStride;
    }
    const std::uint32_t h = (px * 0x9E3779B1u) >> (32 - kHashBits);
    const std::size_t back = std::uint16_t(p - hash[h]);
    hash[h] = std::uint16_t(p);
    if (best < limit && back - 1 < std::min(p, kWindow)) {
      const std::size_t c = p - back;
      if ((Load32(in + c) & 0xFFFFFF) == px) {
        const std::size_t len = 3 + MatchLength(in + p + 3, in + c + 3, limit - 3);
        if (len > best) best = len, dist = back;
      }
    }
    best -= best % 3;
    if (best >= 3) {
      syms[b.Syms++] = std::uint32_t(best << 16 | dist);
      ++FLitFreq[257 + kLen.Slot[best]];
      ++FDistFreq[DistCode(std::uint32_t(dist))];
      p += best;
    } else {
      const std::uint8_t c0 = in[p], c1 = in[p + 1], c2 = in[p + 2];
      syms[b.Syms] = c0;
      syms[b.Syms + 1] = c1;
      syms[b.Syms + 2] = c2;
      b.Syms += 3;
      ++FLitFreq[c0];
      ++FLitFreq[c1];
      ++FLitFreq[c2];
      p += 3;
    }
    if (b.Syms >= kBlockSymbols) EndBlock(b, p, false);
  }
  Literals(b, p, ATo);
}

void TTileDeflater::EndBlock(TBlock& b, std::size_t AEnd, bool AFinal) {
  TBitWriter& w = b.Bits;
  FLitFreq[256] = 1;
  AtLeastTwoCodes(FLitFreq, 286);
  AtLeastTwoCodes(FDistFreq, 30);
  std::uint8_t lens[286 + 30];
  BuildLengths(FLitFreq, 286, 15, lens);
  BuildLengths(FDistFreq, 30, 15, lens + 286);
  unsigned nlit = 286, ndist = 30;
  while (nlit > 257 && !lens[nlit - 1]) --nlit;
  while (ndist > 1 && !lens[286 + ndist - 1]) --ndist;
  std::uint8_t all[286 + 30];
  std::memcpy(all, lens, nlit);
  std::memcpy(all + nlit, lens + 286, ndist);
  std::uint16_t runs[286 + 30];
  const unsigned nruns = RunLengths(all, nlit + ndist, runs);
  std::uint32_t clFreq[19]{};
  for (unsigned i = 0; i < nruns; ++i) ++clFreq[runs[i] & 31];
  AtLeastTwoCodes(clFreq, 19);
  std::uint8_t clLens[19];
  BuildLengths(clFreq, 19, 7, clLens);
  unsigned nclen = 19;
  while (nclen > 4 && !clLens[kCodeLengthOrder[nclen - 1]]) --nclen;

  // Sizes in bits of the three ways to write the block.
  std::uint64_t extra = 0, dyn = 17 + 3 * nclen, fixed = 3;
  for (unsigned s = 0; s < 19; ++s) dyn += std::uint64_t(clFreq[s]) * (clLens[s] + kCodeLengthExtra[s]);
  for (unsigned s = 0; s < 286; ++s) {
    dyn += std::uint64_t(FLitFreq[s]) * lens[s];
    fixed += std::uint64_t(FLitFreq[s]) * kFixedLitLens[s];
  }
  for (unsigned s = 0; s < 29; ++s) extra += std::uint64_t(FLitFreq[257 + s]) * kLenExtra[s];
  for (unsigned d = 0; d < 30; ++d) {
    dyn += std::uint64_t(FDistFreq[d]) * lens[286 + d];
    fixed += std::uint64_t(FDistFreq[d]) * 5;
    extra += std::uint64_t(FDistFreq[d]) * DistExtraBits(d);
  }
  dyn += extra;
  fixed += extra;
  const std::size_t bytes = AEnd - b.Start;
  const std::uint64_t pieces = std::max<std::uint64_t>(1, (bytes + kStoredMax - 1) / kStoredMax);
  const std::uint64_t stored = pieces * 40 + 8 * std::uint64_t(bytes) + 7;

  if (stored < dyn && stored < fixed) {
    std::size_t p = b.Start;
    for (std::uint64_t i = 0; i < pieces; ++i) {
      const std::size_t n = std::min(kStoredMax, AEnd - p);
      w.Put((AFinal && i + 1 == pieces) ? 1 : 0, 3);
      w.AlignToByte();
      PutU16LE(w.Out, std::uint16_t(n));
      PutU16LE(w.Out + 2, std::uint16_t(~n));
      if (n) std::memcpy(w.Out + 4, b.In + p, n);
      w.Out += 4 + n;
      p += n;
    }
  } else {
    std::uint16_t litCode[288], distCode[30];
    const std::uint8_t* litLen = lens;
    const std::uint8_t* distLen = lens + 286;
    std::uint8_t fixedDist[30];
    if (fixed <= dyn) {
      litLen = kFixedLitLens.data();
      std::memset(fixedDist, 5, sizeof fixedDist);
      distLen = fixedDist;
      BuildCodes(litLen, 288, litCode);
      BuildCodes(distLen, 30, distCode);
      w.Put(AFinal ? 3 : 2, 3);
    } else {
      BuildCodes(litLen, 286, litCode);
      BuildCodes(distLen, 30, distCode);
      std::uint16_t clCode[19];
      BuildCodes(clLens, 19, clCode);
      w.Put((AFinal ? 1 : 0) | 2 << 1 | (nlit - 257) << 3 | (ndist - 1) << 8 | (nclen - 4) << 13, 17);
      w.Flush();
      for (unsigned i = 0; i < nclen; ++i) {
        w.Put(clLens[kCodeLengthOrder[i]], 3);
        if (w.Count > 48) w.Flush();
      }
      for (unsigned i = 0; i < nruns; ++i) {
        const unsigned s = runs[i] & 31;
        w.Put(clCode[s], clLens[s]);
        w.Put(runs[i] >> 5, kCodeLengthExtra[s]);
        if (w.Count > 40) w.Flush();
      }
    }
    w.Flush();
    WriteSymbols(w, FSyms.data(), b.Syms, litCode, litLen, distCode, distLen);
    w.Flush();
    w.Put(litCode[256], litLen[256]);
    w.Flush();
  }
  b.Start = AEnd;
  b.Syms = 0;
  std::memset(FLitFreq, 0, sizeof FLitFreq);
  std::memset(FDistFreq, 0, sizeof FDistFreq);
}

std::size_t TTileDeflater::Compress(TByteView ABody, TBytes& AOut) {
  const std::size_t n = ABody.size();
  if (AOut.size() < Bound(n)) AOut.resize(Bound(n));
  TBlock b{ABody.data(), n, 0, 0, TBitWriter{AOut.data()}, AOut.data()};
  b.Bits.Out[0] = 0x78;  // deflate with a 32 KiB window
  b.Bits.Out[1] = 0x01;  // fastest level, no dictionary; the header is a multiple of 31
  b.Bits.Out += 2;
  std::memset(FLitFreq, 0, sizeof FLitFreq);
  std::memset(FDistFreq, 0, sizeof FDistFreq);

  // The body header, then per tile record an 8-byte header and the pixels in rows of w pixels.
  std::size_t pos = std::min<std::size_t>(n, 6);
  Literals(b, 0, pos);
  if (n >= 6) {
    const unsigned tiles = GetU16LE(ABody.data() + 4);
    for (unsigned t = 0; t < tiles && n - pos >= 8; ++t) {
      const std::size_t tw = GetU16LE(ABody.data() + pos + 4), th = GetU16LE(ABody.data() + pos + 6);
      const std::size_t pixels = tw * th * 3;
      if (pixels > n - pos - 8) break;
      Literals(b, pos, pos + 8);
      Match(b, pos + 8, pos + 8 + pixels, tw * 3);
      pos += 8 + pixels;
    }
  }
  Match(b, pos, n, 0);
  EndBlock(b, n, true);

  TBitWriter& w = b.Bits;
  w.AlignToByte();
  const std::uint32_t adler = std::uint32_t(libdeflate_adler32(1, ABody.data(), n));
  w.Out[0] = std::uint8_t(adler >> 24);
  w.Out[1] = std::uint8_t(adler >> 16);
  w.Out[2] = std::uint8_t(adler >> 8);
  w.Out[3] = std::uint8_t(adler);
  w.Out += 4;
  return std::size_t(w.Out - b.OutStart);
}

}  // namespace kelvo
