#include "client/media/input/InputInjector.h"

#include <algorithm>

#include "client/media/capture/DesktopState.h"

namespace kelvo {

std::int32_t MulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c == 0) return -1;
  const std::int64_t num = std::int64_t{a} * b;
  std::int64_t q = num / c;
  const std::int64_t r = num % c;
  if (2 * (r < 0 ? -r : r) >= (c < 0 ? -std::int64_t{c} : std::int64_t{c})) q += ((num < 0) != (c < 0)) ? -1 : 1;
  return std::int32_t(q);
}

TNormalisedPoint NormalisePoint(int AX, int AY, const TRect& AArea, const TRect& APrimary, const TRect& AVirtual) {
  TNormalisedPoint p;
  if (AArea.IsEmpty()) {
    p.X = MulDiv(AX, 65535, std::int32_t(APrimary.Width() - 1));
    p.Y = MulDiv(AY, 65535, std::int32_t(APrimary.Height() - 1));
  } else {
    p.X = MulDiv(AX + AArea.Left - AVirtual.Left, 65535, std::int32_t(AVirtual.Width() - 1));
    p.Y = MulDiv(AY + AArea.Top - AVirtual.Top, 65535, std::int32_t(AVirtual.Height() - 1));
    p.VirtualDesk = true;
  }
  return p;
}

void SharedPoint(const TRect& AShared, int AX, int AY, int& ARootX, int& ARootY) {
  const std::int64_t w = std::max<std::int64_t>(1, AShared.Width());
  const std::int64_t h = std::max<std::int64_t>(1, AShared.Height());
  ARootX = int(AShared.Left + std::clamp<std::int64_t>(AX, 0, w - 1));
  ARootY = int(AShared.Top + std::clamp<std::int64_t>(AY, 0, h - 1));
}

int XButtonFor(std::int32_t AData) {
  switch (AData) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    default: return 0;
  }
}

TInputInjector::TInputInjector(std::shared_ptr<IInputDevice> ADevice, std::shared_ptr<IInputBroker> ABroker)
    : FDevice(std::move(ADevice)), FBroker(ABroker ? std::move(ABroker) : std::make_shared<TNoInputBroker>()) {}

void TInputInjector::SetBroker(std::shared_ptr<IInputBroker> ABroker) {
  FBroker = ABroker ? std::move(ABroker) : std::make_shared<TNoInputBroker>();
}

bool TInputInjector::Shared(TRect& ARect) {
  return ResolveSharedRect(CaptureArea(), [this](TRect& APrimary) { return FDevice->PrimaryScreen(APrimary); },
                           ARect) &&
         !ARect.IsEmpty();
}

void TInputInjector::Inject(const TInputEvent& AEvent) {
  switch (FBroker->Deliver(AEvent, CaptureArea())) {
    case IInputBroker::brDone:
      return;
    case IInputBroker::brFailed:
      if (!IsNormalDesktop()) return;  // the secure desktop cannot be reached from here
      break;
    case IInputBroker::brNotUsed:
      break;
  }
  InjectLocal(AEvent);
}

void TInputInjector::InjectLocal(const TInputEvent& AEvent) {
  switch (AEvent.Kind) {
    case ikMove:
    case ikButtonDown:
    case ikButtonUp:
    case ikWheel: {
      TRect shared;
      if (!Shared(shared)) return;
      int x = 0, y = 0;
      SharedPoint(shared, AEvent.X, AEvent.Y, x, y);
      FDevice->MoveTo(x, y);
      if (AEvent.Kind == ikWheel) {
        FWheelRest += AEvent.Data;
        std::int64_t clicks = FWheelRest / kWheelDelta;
        FWheelRest -= clicks * kWheelDelta;
        if (clicks > kMaxWheelClicksPerEvent || clicks < -kMaxWheelClicksPerEvent) {
          clicks = std::clamp<std::int64_t>(clicks, -kMaxWheelClicksPerEvent, kMaxWheelClicksPerEvent);
          FWheelRest = 0;
        }
        // Away from the user (positive) scrolls up: button 4; towards the user: button 5.
        const int button = clicks > 0 ? 4 : 5;
        for (std::int64_t i = 0; i < (clicks < 0 ? -clicks : clicks); ++i) {
          FDevice->Button(button, true);
          FDevice->Button(button, false);
        }
      } else if (AEvent.Kind != ikMove) {
        const int button = XButtonFor(AEvent.Data);
        if (button == 0) return;  // another button: the move alone
        const bool down = AEvent.Kind == ikButtonDown;
        FDevice->Button(button, down);
        if (down)
          FButtonsDown.insert(button);
        else
          FButtonsDown.erase(button);
      }
      return;
    }
    case ikKeyDown:
    case ikKeyUp: {
      const std::uint16_t vk = std::uint16_t(std::uint32_t(AEvent.Data) & 0xFFFF);
      const bool down = AEvent.Kind == ikKeyDown;
      auto held = FKeysDown.find(vk);
      std::uint8_t keycode = 0;
      if (!down && held != FKeysDown.end()) {
        keycode = held->second;  // release what was pressed, even if the keymap changed since
      } else {
        keycode = VkToKeycode(FDevice->Keymap(), vk);
      }
      if (keycode == 0) return;
      FDevice->Key(keycode, down);
      if (down) {
        if (held == FKeysDown.end()) FKeyOrder.push_back(vk);
        FKeysDown[vk] = keycode;
      } else if (held != FKeysDown.end()) {
        FKeysDown.erase(held);
        FKeyOrder.erase(std::remove(FKeyOrder.begin(), FKeyOrder.end(), vk), FKeyOrder.end());
      }
      return;
    }
    default:
      return;  // other kinds are ignored
  }
}

void TInputInjector::ReleaseAll() {
  for (auto it = FKeyOrder.rbegin(); it != FKeyOrder.rend(); ++it) {
    auto held = FKeysDown.find(*it);
    if (held != FKeysDown.end()) FDevice->Key(held->second, false);
  }
  FKeysDown.clear();
  FKeyOrder.clear();
  for (int button : FButtonsDown) FDevice->Button(button, false);
  FButtonsDown.clear();
  FWheelRest = 0;
}

bool TInputInjector::IsWindowAt(const TInputEvent& AEvent, const std::vector<std::uint32_t>& AWindows) {
  TRect shared;
  if (AWindows.empty() || !Shared(shared)) return false;
  int x = 0, y = 0;
  SharedPoint(shared, AEvent.X, AEvent.Y, x, y);
  return FDevice->IsWindowAt(x, y, AWindows);
}

void THeldPressRule::Apply(const TInputEvent& AEvent, const TInputApplyProc& AInject) {
  switch (AEvent.Kind) {
    case ikMove:
      if (FHasHeldDown) return;
      break;
    case ikButtonDown:
      if (FIsOwn && FIsOwn(AEvent)) {
        FHeldDown = AEvent;
        FHasHeldDown = true;
        return;
      }
      break;
    case ikButtonUp:
      if (FHasHeldDown) {
        FHasHeldDown = false;
        AInject(FHeldDown);
        if (AEvent.Data != FHeldDown.Data) {
          // Another button came up: release the held one too, so nothing stays down.
          TInputEvent own = AEvent;
          own.Data = FHeldDown.Data;
          AInject(own);
        }
      }
      break;
    default:
      break;
  }
  AInject(AEvent);
}

}  // namespace kelvo
