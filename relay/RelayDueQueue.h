#pragma once
// Records that fall due at a known tick (a client that may have gone silent, an ID that may
// have expired), kept in a heap so that the once-a-second housekeeping looks only at the ones
// due instead of walking every record. An entry only says "look at this record then": the
// record may have changed meanwhile, so the caller checks it again and drops entries that no
// longer match (another record under the same key, a renewed ID) by their serial and stamp.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvo {

struct TDueEntry {
  std::uint64_t Due = 0;     // tick from which the entry is due
  std::uint64_t Key = 0;     // endpoint key of the record
  std::uint64_t Serial = 0;  // the record's serial: keys are reused by later records
  std::uint64_t Stamp = 0;   // what the entry was made for (the caller's meaning)
};

class TRelayDueQueue {
 public:
  void Push(const TDueEntry& AEntry) {
    FHeap.push_back(AEntry);
    std::push_heap(FHeap.begin(), FHeap.end(), Later);
  }
  // The earliest entry due at ANow (Due <= ANow), removed from the queue; false when none is.
  bool PopDue(std::uint64_t ANow, TDueEntry& AOut) {
    if (FHeap.empty() || FHeap.front().Due > ANow) return false;
    std::pop_heap(FHeap.begin(), FHeap.end(), Later);
    AOut = FHeap.back();
    FHeap.pop_back();
    return true;
  }
  std::size_t Size() const { return FHeap.size(); }

 private:
  static bool Later(const TDueEntry& A, const TDueEntry& B) { return A.Due > B.Due; }
  std::vector<TDueEntry> FHeap;
};

}  // namespace kelvo
