#pragma once
// An input device that records what the injector asks of it, with a keymap built from the
// virtual-key table (every key at its US position) unless a test sets another.
#include <string>
#include <vector>

#include "client/media/input/InputInjector.h"

namespace kelvo::testing {

// A keymap of two columns: column 0 at keycode evdev + 8 for every (keysym, evdev) pair.
TKeymap MakeKeymap(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& AKeys);
// Every virtual key of the table at its US position.
TKeymap UsKeymap();

class TFakeInputDevice : public IInputDevice {
 public:
  TRect Primary{0, 0, 1920, 1080};
  bool Reachable = true;
  TKeymap Map = UsKeymap();
  std::vector<std::string> Calls;  // "move x y", "button n down|up", "key kc down|up"
  std::vector<std::uint32_t> WindowsAtPoint;

  bool PrimaryScreen(TRect& ARect) override {
    ARect = Primary;
    return Reachable;
  }
  const TKeymap& Keymap() override { return Map; }
  void MoveTo(int AX, int AY) override { Calls.push_back("move " + std::to_string(AX) + " " + std::to_string(AY)); }
  void Button(int AButton, bool ADown) override {
    Calls.push_back("button " + std::to_string(AButton) + (ADown ? " down" : " up"));
  }
  void Key(std::uint8_t AKeycode, bool ADown) override {
    Calls.push_back("key " + std::to_string(AKeycode) + (ADown ? " down" : " up"));
  }
  bool IsWindowAt(int, int, const std::vector<std::uint32_t>& AWindows) override {
    for (auto w : AWindows)
      for (auto at : WindowsAtPoint)
        if (w == at) return true;
    return false;
  }
};

}  // namespace kelvo::testing
