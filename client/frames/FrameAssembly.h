#pragma once
// The chunks of one frame being put together by a receiver.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Bytes.h"

namespace kelvo {

class TFrameAssembly {
 public:
  TFrameAssembly() = default;
  explicit TFrameAssembly(std::uint16_t count) : FChunks(count), FGot(count, false) {}

  std::size_t Count() const { return FChunks.size(); }
  std::size_t Have() const { return FHave; }
  bool Complete() const { return !FChunks.empty() && FHave == FChunks.size(); }
  // The room this frame may take: its declared count of full chunks.
  std::size_t Reserved() const;

  // Stores a chunk's data; false when that index was already present (a duplicate).
  bool Store(std::uint16_t index, TByteView data);
  // The missing indexes in ascending order, at most `max`.
  std::vector<std::uint16_t> Missing(std::size_t max) const;
  // The chunks joined in index order.
  TBytes Join() const;

 private:
  std::vector<TBytes> FChunks;
  std::vector<bool> FGot;
  std::size_t FHave = 0;
};

}  // namespace kelvo
