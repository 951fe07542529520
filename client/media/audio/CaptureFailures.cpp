/*
 * Keeps failure times from the last 10 s; the third within that window sets a permanent give-up
 * flag.
 */
#include <algorithm>

#include "client/media/audio/KelvoAudio.h"

namespace kelvo {

bool TCaptureFailures::Failed(std::uint64_t ANowMs) {
  if (FGaveUp) return false;
  FTimes.push_back(ANowMs);
  std::erase_if(FTimes, [ANowMs](std::uint64_t t) { return ANowMs - t >= kWindowMs; });
  if (int(FTimes.size()) >= kMaxFailures) FGaveUp = true;
  return !FGaveUp;
}

}  // namespace kelvo
