// Virtual keys to keycodes on different keymaps, and key events of the viewer back to virtual keys.
#include <gtest/gtest.h>

#include "FakeInputDevice.h"
#include "client/media/input/KeyMap.h"

using namespace kelvo;
using namespace kelvo::testing;

namespace {

// A German keymap in the parts that matter: y and z swapped, ö where the US ';' is, AltGr
// (ISO_Level3_Shift) where the US right Alt is, ';' only shifted on the comma key.
TKeymap GermanKeymap() {
  TKeymap m = UsKeymap();
  auto set = [&](std::uint16_t evdev, std::uint32_t col0, std::uint32_t col1) {
    m.Keysyms[std::size_t(evdev) * 2] = col0;
    m.Keysyms[std::size_t(evdev) * 2 + 1] = col1;
  };
  set(21, 'z', 'Z');
  set(44, 'y', 'Y');
  set(39, 0xf6, 0xd6);     // odiaeresis
  set(100, 0xfe03, 0);     // ISO_Level3_Shift
  set(51, ',', ';');
  set(111, 0xffff, 0);     // Delete
  return m;
}

TEST(KeyMap, VirtualKeyToKeycode) {
  const TKeymap us = UsKeymap();
  const TKeymap de = GermanKeymap();
  TKeymap twice = us;  // Super_L also on a second keycode, before its own position
  twice.Keysyms[std::size_t(5) * 2] = 0xffeb;
  TKeymap keypadOnly = us;  // a keymap with KP_Delete but without Delete
  keypadOnly.Keysyms[std::size_t(111) * 2] = 0;
  keypadOnly.Keysyms[std::size_t(83) * 2] = 0xff9f;
  struct {
    const char* Name;
    const TKeymap& Map;
    std::uint16_t Vk;
    int Keycode;
  } cases[] = {
      {"us z", us, 0x5A, 44 + 8},
      {"de z is the key labelled z", de, 0x5A, 21 + 8},
      {"de y", de, 0x59, 44 + 8},
      {"digit 1", us, 0x31, 2 + 8},
      {"Delete is not keypad Delete", us, 0x2E, 111 + 8},
      {"Left arrow", us, 0x25, 105 + 8},
      {"keypad 4", us, 0x64, 75 + 8},
      {"F13", us, 0x7C, 183 + 8},
      {"OEM_1 on us", us, 0xBA, 39 + 8},
      {"OEM_1 on de: the key at that position (not shifted comma)", de, 0xBA, 39 + 8},
      {"right Alt becomes AltGr by position", de, 0xA5, 100 + 8},
      {"generic Shift", us, 0x10, 42 + 8},
      {"right Control", us, 0xA3, 97 + 8},
      {"keysym on two keycodes: the own position wins", twice, 0x5B, 125 + 8},
      {"missing keysym falls back to the position", keypadOnly, 0x2E, 111 + 8},
      {"unmapped virtual key", us, 0x07, 0},
      {"virtual key 0", us, 0x00, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(int(VkToKeycode(c.Map, c.Vk)), c.Keycode) << c.Name;
  TKeymap narrow = us;  // a position outside the keymap's range gives nothing
  narrow.MaxKeycode = 100;
  EXPECT_EQ(VkToKeycode(narrow, 0x7C), 0);
}

TEST(KeyMap, KeyEventToVirtualKey) {
  constexpr int kQtA = 0x41, kQtF5 = 0x01000034, kQtDelete = 0x01000007;
  struct {
    const char* Name;
    std::uint32_t Keysym, Keycode;
    int Qt;
    std::uint16_t Vk;
  } cases[] = {
      {"a", 'a', 38, kQtA, 0x41},
      {"shifted A", 'A', 38, kQtA, 0x41},
      {"de z at the US y position", 'z', 29, 'Z', 0x5A},
      {"shifted 1 is the 1 key", '!', 10, '!', 0x31},
      {"de / is shift+7: the 7 key", '/', 16, '/', 0x37},
      {"us semicolon", ';', 47, ';', 0xBA},
      {"de udiaeresis by position", 0xfc, 34, 0, 0xDB},
      {"Cyrillic letter by position", 0x6c6, 38, 0, 0x41},
      {"Delete", 0xffff, 119, kQtDelete, 0x2E},
      {"keypad Delete without Num Lock", 0xff9f, 91, kQtDelete, 0x2E},
      {"keypad 1", 0xffb1, 87, '1', 0x61},
      {"right Shift is generic Shift", 0xffe2, 62, 0x01000020, 0x10},
      {"left Control is generic Control", 0xffe3, 37, 0x01000021, 0x11},
      {"AltGr is right Alt", 0xfe03, 108, 0x01001103, 0xA5},
      {"Super", 0xffeb, 133, 0x01000053, 0x5B},
      {"F5 by Qt key only", 0, 0, kQtF5, 0x74},
      {"Escape by Qt key only", 0, 0, 0x01000000, 0x1B},
      {"nothing known", 0x12345, 0, 0x7FFFFFFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyEventToVk(c.Keysym, c.Keycode, c.Qt), c.Vk) << c.Name;
}

// Every virtual key the helped side maps comes back from the key event it produces on a US
// keymap (left/right modifiers come back as their generic codes).
TEST(KeyMap, RoundTripOnUsKeymap) {
  const TKeymap us = UsKeymap();
  for (int vk = 1; vk < 256; ++vk) {
    const std::uint16_t v = std::uint16_t(vk);
    const std::uint8_t kc = VkToKeycode(us, v);
    if (kc == 0 || v == 0x0C) continue;  // Clear shares its key with keypad 5
    std::uint16_t want = v;
    if (v == 0xA0 || v == 0xA1) want = 0x10;
    if (v == 0xA2 || v == 0xA3) want = 0x11;
    if (v == 0xA4) want = 0x12;
    EXPECT_EQ(KeyEventToVk(us.At(kc, 0), kc, 0), want) << std::hex << vk;
  }
}

}  // namespace
