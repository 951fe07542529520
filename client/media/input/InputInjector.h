#pragma once
// Applies the helper's input events on the helped PC: pointer moves, buttons and the wheel in the
// rectangle being shared, keys by virtual-key code through the keymap of the display.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "client/frames/InputEvents.h"
#include "client/media/capture/CaptureTypes.h"
#include "client/media/input/KeyMap.h"

namespace kelvo {

// Event kinds of the input stream.
enum TInputKind : std::uint8_t {
  ikMove = 1,
  ikButtonDown = 2,
  ikButtonUp = 3,
  ikWheel = 4,
  ikKeyDown = 5,
  ikKeyUp = 6,
};

inline constexpr int kWheelDelta = 120;         // wheel units of one notch
inline constexpr int kMaxWheelClicksPerEvent = 10;

// What the injector drives. Coordinates are virtual-screen (root window) pixels.
class IInputDevice {
 public:
  virtual ~IInputDevice() = default;
  // The primary screen; false when the display cannot be reached.
  virtual bool PrimaryScreen(TRect& ARect) = 0;
  // The keyboard mapping as it is now (re-read after the display reports a change).
  virtual const TKeymap& Keymap() = 0;
  virtual void MoveTo(int AX, int AY) = 0;
  virtual void Button(int AButton, bool ADown) = 0;  // X buttons: 1 left, 2 middle, 3 right, 4/5 wheel
  virtual void Key(std::uint8_t AKeycode, bool ADown) = 0;
  // True when the top-level window under the point is one of AWindows (or a frame around one).
  virtual bool IsWindowAt(int AX, int AY, const std::vector<std::uint32_t>& AWindows) = 0;
};

// The desktop broker's side of injection. The injector asks it first; until a broker exists the
// stand-in below declines every event.
class IInputBroker {
 public:
  enum TResult { brNotUsed, brDone, brFailed };
  virtual ~IInputBroker() = default;
  // Hands the event and the shared area to the broker. brFailed: the broker was wanted but could
  // not take it (the injector then drops the event while the secure desktop shows).
  virtual TResult Deliver(const TInputEvent& AEvent, const TRect& AArea) = 0;
};

class TNoInputBroker : public IInputBroker {
 public:
  TResult Deliver(const TInputEvent&, const TRect&) override { return brNotUsed; }
};

// MulDiv: a * b / c rounded to the nearest integer (halves away from zero); c = 0 gives -1.
std::int32_t MulDiv(std::int32_t a, std::int32_t b, std::int32_t c);

// The absolute 0..65535 pointer numbers of a point in the captured picture: relative to the
// primary screen when AArea is empty, else to the virtual screen AVirtual.
struct TNormalisedPoint {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  bool VirtualDesk = false;
};
TNormalisedPoint NormalisePoint(int AX, int AY, const TRect& AArea, const TRect& APrimary, const TRect& AVirtual);

// A point of the captured picture in virtual-screen pixels, clamped into the shared rectangle
// (which must not be empty).
void SharedPoint(const TRect& AShared, int AX, int AY, int& ARootX, int& ARootY);

// The X button for an event's button number (0 left, 1 right, 2 middle); 0 for any other.
int XButtonFor(std::int32_t AData);

class TInputInjector {
 public:
  explicit TInputInjector(std::shared_ptr<IInputDevice> ADevice, std::shared_ptr<IInputBroker> ABroker = nullptr);

  // Applies one event; failures are silent.
  void Inject(const TInputEvent& AEvent);
  // Releases every key and button this injector pressed and has not released.
  void ReleaseAll();
  // True when the top-level window under the event's point is one of AWindows.
  bool IsWindowAt(const TInputEvent& AEvent, const std::vector<std::uint32_t>& AWindows);

  void SetBroker(std::shared_ptr<IInputBroker> ABroker);
  bool AnyDown() const { return !FKeysDown.empty() || !FButtonsDown.empty(); }

 private:
  bool Shared(TRect& ARect);
  void InjectLocal(const TInputEvent& AEvent);

  std::shared_ptr<IInputDevice> FDevice;
  std::shared_ptr<IInputBroker> FBroker;
  std::int64_t FWheelRest = 0;               // wheel units not yet turned into clicks
  std::map<std::uint16_t, std::uint8_t> FKeysDown;  // virtual key -> keycode pressed for it
  std::vector<std::uint16_t> FKeyOrder;     // virtual keys in the order they went down
  std::set<int> FButtonsDown;
};

// The session's rule for presses on the program's own windows: such a press is held back (so a
// click on the program's own window cannot act before the release shows where it ends), moves
// while it is held are dropped, and the release injects the held press and its own release.
class THeldPressRule {
 public:
  // True when the press lands on one of the program's own windows.
  using TOwnWindowTest = std::function<bool(const TInputEvent&)>;
  explicit THeldPressRule(TOwnWindowTest AIsOwn) : FIsOwn(std::move(AIsOwn)) {}

  void Apply(const TInputEvent& AEvent, const TInputApplyProc& AInject);
  bool HasHeldDown() const { return FHasHeldDown; }
  // Forgets a held press (it was never injected, so nothing is left down).
  void Reset() { FHasHeldDown = false; }

 private:
  TOwnWindowTest FIsOwn;
  TInputEvent FHeldDown;
  bool FHasHeldDown = false;
};

}  // namespace kelvo
