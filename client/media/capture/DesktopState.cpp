/*
 * Holds the process-wide desktop probe and capture area in one function-local static, and reads or
 * writes each under its mutex.
 */
#include "client/media/capture/DesktopState.h"

#include <mutex>

namespace kelvo {
namespace {

struct TDesktopState {
  std::mutex Lock;
  std::shared_ptr<IDesktopProbe> Probe;
  TRect Area;
};

TDesktopState& State() {
  static TDesktopState state;
  return state;
}

}  // namespace

bool IsNormalDesktop() {
  std::shared_ptr<IDesktopProbe> probe;
  {
    std::lock_guard<std::mutex> lock(State().Lock);
    probe = State().Probe;
  }
  // The probe is copied out under the lock and called outside it, so a slow probe does not block
  // the setters and a concurrent replacement cannot free it mid-call; with no probe the answer is
  // true.
  return probe ? probe->IsNormalDesktop() : true;
}

void SetDesktopProbe(std::shared_ptr<IDesktopProbe> AProbe) {
  std::lock_guard<std::mutex> lock(State().Lock);
  State().Probe = std::move(AProbe);
}

TRect CaptureArea() {
  std::lock_guard<std::mutex> lock(State().Lock);
  return State().Area;
}

void SetCaptureArea(const TRect& ARect) {
  std::lock_guard<std::mutex> lock(State().Lock);
  State().Area = ARect;
}

bool ResolveSharedRect(const TRect& AArea, const TPrimaryScreenProc& APrimary, TRect& ARect) {
  if (!AArea.IsEmpty()) {
    ARect = AArea;
    return true;
  }
  // An empty APrimary, or one that returns false, makes the result false.
  return APrimary && APrimary(ARect);
}

}  // namespace kelvo
