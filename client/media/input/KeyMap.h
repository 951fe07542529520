#pragma once
// Windows virtual-key codes travel on the wire; this unit maps them to X keysyms and keycodes on
// the helped side, and turns a key event of the viewer back into a virtual-key code. It depends on
// neither X nor Qt: keymaps, keysyms, scan codes and Qt key values are plain integers.
#include <cstdint>
#include <vector>

namespace kelvo {

// A core X keyboard mapping: KeysymsPerKeycode keysyms for every keycode from MinKeycode to
// MaxKeycode, in keycode order (as the server's GetKeyboardMapping reply has them).
struct TKeymap {
  std::uint8_t MinKeycode = 8;
  std::uint8_t MaxKeycode = 255;
  int KeysymsPerKeycode = 0;
  std::vector<std::uint32_t> Keysyms;

  // The keysym in column ACol of AKeycode, 0 outside the map.
  std::uint32_t At(std::uint8_t AKeycode, int ACol) const;
};

// True for the virtual keys that are sent with the extended-key flag: Page Up, Page Down, End,
// Home, the arrows, Print Screen, Insert, Delete, both Windows keys, Applications, keypad divide,
// Num Lock, right Control and right Alt.
bool IsExtendedKey(std::uint16_t AVk);

// The X keysym a virtual key stands for (letters lower case, OEM keys by their US position);
// 0 for a key this system does not map.
std::uint32_t VkToKeysym(std::uint16_t AVk);
// The Linux evdev code of the key at the virtual key's US position; 0 when none.
std::uint16_t VkToEvdev(std::uint16_t AVk);

// The keycode that the virtual key presses on this keymap: the keycode whose unshifted keysym is
// the virtual key's keysym (the one at the key's own position when several are), so the helped
// side's layout decides the character; a key the keymap lacks falls back to the keycode of its
// position (evdev code + 8). 0 when neither exists.
std::uint8_t VkToKeycode(const TKeymap& AKeymap, std::uint16_t AVk);

// The viewer's side: the virtual-key code for a key event, from the native keysym first, from the
// native scan code (the X keycode) for OEM keys and keys the keysym does not name, and from the
// Qt key value as the last resort. 0 when the key has no virtual-key code.
std::uint16_t KeyEventToVk(std::uint32_t ANativeKeysym, std::uint32_t ANativeScanCode, int AQtKey);

}  // namespace kelvo
