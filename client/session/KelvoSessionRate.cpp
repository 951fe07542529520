// TKelvoSession, helped side: the frame-rate policy (60 or 30 pictures a second, measured in
// two-second windows, with a growing wait before 60 is tried again).
#include <cmath>
#include <cstdio>

#include "client/session/KelvoSession.h"

namespace kelvo {

// Called on every capture tick, it judges once per window of at least 2000 ms. The first call only
// opens the window.
void TKelvoSession::RatePolicy() {
  const std::uint64_t now = FSched.NowMs();
  if (FStatStart == 0) {
    FStatStart = now;
    return;
  }
  if (now - FStatStart < 2000) return;
  double blocked = FStatWanted ? static_cast<double>(FStatBlocked) / FStatWanted : 0.0;
  double encode = FStatCaptures ? static_cast<double>(FStatEncodeMs) / FStatCaptures : 0.0;
  double grab = FStatCaptures ? static_cast<double>(FStatGrabMs) / FStatCaptures : 0.0;
  char text[240];
  std::snprintf(text, sizeof text,
                "%d frames confirmed in %d ms, %d%% of due captures found no room, capture + encode %.1f ms "
                "(screen grab %.1f ms)",
                FStatAcked, static_cast<int>(now - FStatStart), static_cast<int>(std::lround(blocked * 100)), encode,
                grab);
  FRateWhy = text;
  // A window with fewer than 20 captures judges nothing, but its counters are still reset.
  if (FStatCaptures >= 20) {
    if (F60) {
      // Two bad windows in a row at 60 drop the rate to 30, and the next try at 60 waits
      // FRetryDelayMs. That wait doubles on each drop up to 30000 (6000, 12000, 24000, 30000). It
      // falls back to 6000 once 60 has held for over 30 s.
      if (blocked > 0.25 || encode > 13.0)
        ++FBad60;
      else
        FBad60 = 0;
      if (FBad60 >= 2) {
        SwitchRate(false, FRateWhy);
        FRetry60At = now + FRetryDelayMs;
        FRetryDelayMs = std::min<std::uint32_t>(FRetryDelayMs * 2, 30000);
      } else if (now - F60Since > 30000) {
        FRetryDelayMs = 6000;
      }
    } else {
      // At 30, two good windows in a row after FRetry60At return the rate to 60.
      if (blocked < 0.05 && encode < 11.0 && now >= FRetry60At)
        ++FGood30;
      else
        FGood30 = 0;
      if (FGood30 >= 2) SwitchRate(true, FRateWhy);
    }
  }
  FStatStart = now;
  FStatAcked = FStatWanted = FStatBlocked = FStatCaptures = 0;
  FStatEncodeMs = FStatGrabMs = 0;
}

void TKelvoSession::SwitchRate(bool ATo60, const std::string& AWhy) {
  F60 = ATo60;
  FBad60 = 0;
  FGood30 = 0;
  if (ATo60) {
    FFrameGapMs = 14;
    F60Since = FSched.NowMs();
  } else {
    FFrameGapMs = 30;
  }
  // The encoder is dropped, so the next video frame builds a new one with the new rate and bit
  // rate, starting with a key frame.
  FEncoder.reset();
  Log("frame rate now " + std::to_string(ATo60 ? 60 : 30) + " a second (" + AWhy + ")");
  Event("RATE " + std::to_string(ATo60 ? 60 : 30) + " " + AWhy);
}

}  // namespace kelvo
