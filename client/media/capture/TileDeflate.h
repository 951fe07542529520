#pragma once
// Our own deflate encoder (RFC 1951 blocks inside an RFC 1950 stream) made for screen-update
// bodies: 3-byte pixels in tiles of known width. Matches are searched a whole pixel at a time
// against the pixel to the left (runs), the pixel above and the last earlier place with the same
// pixel; blocks use dynamic Huffman codes, fixed codes or stored bytes, whichever is smallest.
// Any inflater reads the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

class TTileDeflater {
 public:
  TTileDeflater();

  // The most bytes Compress writes for an input of ASize bytes (the stream and a little room
  // the bit writer uses past its end).
  static std::size_t Bound(std::size_t ASize);

  // Writes the zlib stream of ABody to AOut from its start, growing AOut to Bound when it is
  // smaller; returns the stream's length. Any bytes are accepted: bodies that are not laid out
  // as screen updates are still compressed, only less well.
  std::size_t Compress(TByteView ABody, TBytes& AOut);

 private:
  struct TBlock;
  void Match(TBlock& ABlock, std::size_t AFrom, std::size_t ATo, std::size_t AStride);
  void Literals(TBlock& ABlock, std::size_t AFrom, std::size_t ATo);
  void EndBlock(TBlock& ABlock, std::size_t AEnd, bool AFinal);

  // Per hash of a pixel, the low 16 bits of the last place where it was seen. Every candidate is
  // compared with the bytes before it is used, so entries left from earlier bodies or further
  // back than 64 KiB only cost a miss, and the table is never cleared.
  std::vector<std::uint16_t> FHash;
  // Symbols of the block being gathered: a literal byte, or length << 16 | distance.
  std::vector<std::uint32_t> FSyms;
  std::uint32_t FLitFreq[288]{};
  std::uint32_t FDistFreq[32]{};
};

}  // namespace kelvo
