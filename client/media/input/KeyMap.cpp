#include "client/media/input/KeyMap.h"

#include <cstddef>

namespace kelvo {
namespace {

// One key: its virtual-key code, the keysym it types unshifted on a US layout, and the evdev code
// of its position. OEM keys are named by the US character at their position.
struct TKeyRow {
  std::uint16_t Vk;
  std::uint32_t Keysym;
  std::uint16_t Evdev;
};

// Generic modifiers come before their left/right forms, so that the way back from a keysym or an
// evdev code finds the generic code first (as a Windows viewer's key events carry them).
constexpr TKeyRow kKeys[] = {
    {0x08, 0xff08, 14},   // Backspace
    {0x09, 0xff09, 15},   // Tab
    {0x0C, 0xff9d, 76},   // Clear (keypad 5 without Num Lock)
    {0x0D, 0xff0d, 28},   // Return
    {0x10, 0xffe1, 42},   // Shift
    {0x11, 0xffe3, 29},   // Control
    {0x12, 0xffe9, 56},   // Alt
    {0x13, 0xff13, 119},  // Pause
    {0x14, 0xffe5, 58},   // Caps Lock
    {0x1B, 0xff1b, 1},    // Escape
    {0x20, 0x0020, 57},   // Space
    {0x21, 0xff55, 104},  // Page Up
    {0x22, 0xff56, 109},  // Page Down
    {0x23, 0xff57, 107},  // End
    {0x24, 0xff50, 102},  // Home
    {0x25, 0xff51, 105},  // Left
    {0x26, 0xff52, 103},  // Up
    {0x27, 0xff53, 106},  // Right
    {0x28, 0xff54, 108},  // Down
    {0x2C, 0xff61, 99},   // Print Screen
    {0x2D, 0xff63, 110},  // Insert
    {0x2E, 0xffff, 111},  // Delete
    {0x2F, 0xff6a, 138},  // Help
    {0x30, '0', 11},      {0x31, '1', 2},       {0x32, '2', 3},       {0x33, '3', 4},
    {0x34, '4', 5},       {0x35, '5', 6},       {0x36, '6', 7},       {0x37, '7', 8},
    {0x38, '8', 9},       {0x39, '9', 10},
    {0x41, 'a', 30},      {0x42, 'b', 48},      {0x43, 'c', 46},      {0x44, 'd', 32},
    {0x45, 'e', 18},      {0x46, 'f', 33},      {0x47, 'g', 34},      {0x48, 'h', 35},
    {0x49, 'i', 23},      {0x4A, 'j', 36},      {0x4B, 'k', 37},      {0x4C, 'l', 38},
    {0x4D, 'm', 50},      {0x4E, 'n', 49},      {0x4F, 'o', 24},      {0x50, 'p', 25},
    {0x51, 'q', 16},      {0x52, 'r', 19},      {0x53, 's', 31},      {0x54, 't', 20},
    {0x55, 'u', 22},      {0x56, 'v', 47},      {0x57, 'w', 17},      {0x58, 'x', 45},
    {0x59, 'y', 21},      {0x5A, 'z', 44},
    {0x5B, 0xffeb, 125},  // left Super (Windows key)
    {0x5C, 0xffec, 126},  // right Super
    {0x5D, 0xff67, 127},  // Menu (Applications)
    {0x5F, 0x1008ff10, 142},  // Sleep
    {0x60, 0xffb0, 82},   {0x61, 0xffb1, 79},   {0x62, 0xffb2, 80},   {0x63, 0xffb3, 81},
    {0x64, 0xffb4, 75},   {0x65, 0xffb5, 76},   {0x66, 0xffb6, 77},   {0x67, 0xffb7, 71},
    {0x68, 0xffb8, 72},   {0x69, 0xffb9, 73},   // keypad 0 to 9
    {0x6A, 0xffaa, 55},   // keypad *
    {0x6B, 0xffab, 78},   // keypad +
    {0x6C, 0xffac, 121},  // keypad separator
    {0x6D, 0xffad, 74},   // keypad -
    {0x6E, 0xffae, 83},   // keypad decimal
    {0x6F, 0xffaf, 98},   // keypad /
    {0x70, 0xffbe, 59},   {0x71, 0xffbf, 60},   {0x72, 0xffc0, 61},   {0x73, 0xffc1, 62},
    {0x74, 0xffc2, 63},   {0x75, 0xffc3, 64},   {0x76, 0xffc4, 65},   {0x77, 0xffc5, 66},
    {0x78, 0xffc6, 67},   {0x79, 0xffc7, 68},   {0x7A, 0xffc8, 87},   {0x7B, 0xffc9, 88},
    {0x7C, 0xffca, 183},  {0x7D, 0xffcb, 184},  {0x7E, 0xffcc, 185},  {0x7F, 0xffcd, 186},
    {0x80, 0xffce, 187},  {0x81, 0xffcf, 188},  {0x82, 0xffd0, 189},  {0x83, 0xffd1, 190},
    {0x84, 0xffd2, 191},  {0x85, 0xffd3, 192},  {0x86, 0xffd4, 193},  {0x87, 0xffd5, 194},  // F1 to F24
    {0x90, 0xff7f, 69},   // Num Lock
    {0x91, 0xff14, 70},   // Scroll Lock
    {0xA0, 0xffe1, 42},   // left Shift
    {0xA1, 0xffe2, 54},   // right Shift
    {0xA2, 0xffe3, 29},   // left Control
    {0xA3, 0xffe4, 97},   // right Control
    {0xA4, 0xffe9, 56},   // left Alt
    {0xA5, 0xffea, 100},  // right Alt (AltGr where the layout has one)
    {0xAD, 0x1008ff12, 113},  // mute
    {0xAE, 0x1008ff11, 114},  // volume down
    {0xAF, 0x1008ff13, 115},  // volume up
    {0xB0, 0x1008ff17, 163},  // next track
    {0xB1, 0x1008ff16, 165},  // previous track
    {0xB2, 0x1008ff15, 166},  // stop
    {0xB3, 0x1008ff14, 164},  // play / pause
    {0xBA, ';', 39},      {0xBB, '=', 13},      {0xBC, ',', 51},      {0xBD, '-', 12},
    {0xBE, '.', 52},      {0xBF, '/', 53},      {0xC0, '`', 41},      {0xDB, '[', 26},
    {0xDC, '\\', 43},     {0xDD, ']', 27},      {0xDE, '\'', 40},     {0xE2, '<', 86},  // OEM keys
};

const TKeyRow* FindVk(std::uint16_t AVk) {
  for (const TKeyRow& r : kKeys)
    if (r.Vk == AVk) return &r;
  return nullptr;
}

bool IsOemVk(std::uint16_t AVk) { return (AVk >= 0xBA && AVk <= 0xC0) || (AVk >= 0xDB && AVk <= 0xE2); }

bool IsLatinLetter(std::uint32_t AKeysym) { return (AKeysym >= 'a' && AKeysym <= 'z') || (AKeysym >= 'A' && AKeysym <= 'Z'); }

std::uint32_t Lower(std::uint32_t AKeysym) { return AKeysym >= 'A' && AKeysym <= 'Z' ? AKeysym + 32 : AKeysym; }

// Keysyms a viewer sees that the table above does not name, mapped as a Windows keyboard would.
struct TExtraKeysym {
  std::uint32_t Keysym;
  std::uint16_t Vk;
};
constexpr TExtraKeysym kExtraKeysyms[] = {
    {0xffe2, 0x10},  // right Shift: generic Shift
    {0xffe4, 0x11},  // right Control: generic Control
    {0xfe03, 0xA5},  // AltGr (ISO Level 3 shift): right Alt
    {0xfe20, 0x09},  // Shift+Tab
    {0xff8d, 0x0D},  // keypad Enter
    {0xff95, 0x24}, {0xff96, 0x25}, {0xff97, 0x26}, {0xff98, 0x27}, {0xff99, 0x28},  // keypad without Num Lock
    {0xff9a, 0x21}, {0xff9b, 0x22}, {0xff9c, 0x23}, {0xff9e, 0x2D}, {0xff9f, 0x2E},
    {0xff15, 0x2C},  // Sys Req: Print Screen
    {0xff6b, 0x13},  // Break: Pause
};

// Qt key values (Qt::Key) the last resort understands.
constexpr int kQtKeyF1 = 0x01000030;
constexpr int kQtKeyF24 = 0x01000047;
struct TQtKey {
  int Qt;
  std::uint16_t Vk;
};
constexpr TQtKey kQtKeys[] = {
    {0x01000000, 0x1B}, {0x01000001, 0x09}, {0x01000002, 0x09}, {0x01000003, 0x08}, {0x01000004, 0x0D},
    {0x01000005, 0x0D}, {0x01000006, 0x2D}, {0x01000007, 0x2E}, {0x01000008, 0x13}, {0x01000009, 0x2C},
    {0x0100000b, 0x0C}, {0x01000010, 0x24}, {0x01000011, 0x23}, {0x01000012, 0x25}, {0x01000013, 0x26},
    {0x01000014, 0x27}, {0x01000015, 0x28}, {0x01000016, 0x21}, {0x01000017, 0x22}, {0x01000020, 0x10},
    {0x01000021, 0x11}, {0x01000023, 0x12}, {0x01000024, 0x14}, {0x01000025, 0x90}, {0x01000026, 0x91},
    {0x01000053, 0x5B}, {0x01000054, 0x5C}, {0x01000055, 0x5D}, {0x01001103, 0xA5}, {0x20, 0x20},
};

}  // namespace

std::uint32_t TKeymap::At(std::uint8_t AKeycode, int ACol) const {
  if (AKeycode < MinKeycode || AKeycode > MaxKeycode || ACol < 0 || ACol >= KeysymsPerKeycode) return 0;
  const std::size_t i = std::size_t(AKeycode - MinKeycode) * std::size_t(KeysymsPerKeycode) + std::size_t(ACol);
  return i < Keysyms.size() ? Keysyms[i] : 0;
}

bool IsExtendedKey(std::uint16_t AVk) {
  return (AVk >= 0x21 && AVk <= 0x28) || (AVk >= 0x2C && AVk <= 0x2E) || (AVk >= 0x5B && AVk <= 0x5D) ||
         AVk == 0x6F || AVk == 0x90 || AVk == 0xA3 || AVk == 0xA5;
}

std::uint32_t VkToKeysym(std::uint16_t AVk) {
  const TKeyRow* r = FindVk(AVk);
  return r ? r->Keysym : 0;
}

std::uint16_t VkToEvdev(std::uint16_t AVk) {
  const TKeyRow* r = FindVk(AVk);
  return r ? r->Evdev : 0;
}

std::uint8_t VkToKeycode(const TKeymap& AKeymap, std::uint16_t AVk) {
  const TKeyRow* r = FindVk(AVk);
  if (!r) return 0;
  const unsigned own = unsigned(r->Evdev) + 8;
  const bool letter = IsLatinLetter(r->Keysym);
  unsigned found = 0;
  for (unsigned kc = AKeymap.MinKeycode; kc <= AKeymap.MaxKeycode; ++kc) {
    std::uint32_t sym = AKeymap.At(std::uint8_t(kc), 0);
    if (letter) sym = Lower(sym);
    if (sym != r->Keysym || sym == 0) continue;
    if (kc == own) return std::uint8_t(kc);
    if (found == 0) found = kc;
  }
  if (found) return std::uint8_t(found);
  if (own >= AKeymap.MinKeycode && own <= AKeymap.MaxKeycode && own <= 255) return std::uint8_t(own);
  return 0;
}

std::uint16_t KeyEventToVk(std::uint32_t ANativeKeysym, std::uint32_t ANativeScanCode, int AQtKey) {
  // 1. The keysym, unless it is an OEM character: those depend on the helper's layout and are
  // named by their position instead, as a Windows keyboard names them.
  if (ANativeKeysym != 0) {
    for (const TExtraKeysym& e : kExtraKeysyms)
      if (e.Keysym == ANativeKeysym) return e.Vk;
    const std::uint32_t sym = IsLatinLetter(ANativeKeysym) ? Lower(ANativeKeysym) : ANativeKeysym;
    for (const TKeyRow& r : kKeys) {
      if (r.Keysym != sym) continue;
      if (IsOemVk(r.Vk)) break;
      // A digit typed with a modifier on layouts that shift digits is still the digit key.
      return r.Vk;
    }
  }
  // 2. The position: X keycodes are evdev codes + 8.
  if (ANativeScanCode > 8 && ANativeScanCode <= 255 + 8) {
    const std::uint32_t evdev = ANativeScanCode - 8;
    for (const TKeyRow& r : kKeys)
      if (r.Evdev == evdev) return r.Vk;
  }
  // 3. Qt's own key value.
  if (AQtKey >= 'A' && AQtKey <= 'Z') return std::uint16_t(AQtKey);
  if (AQtKey >= '0' && AQtKey <= '9') return std::uint16_t(AQtKey);
  if (AQtKey >= kQtKeyF1 && AQtKey <= kQtKeyF24) return std::uint16_t(0x70 + (AQtKey - kQtKeyF1));
  for (const TQtKey& q : kQtKeys)
    if (q.Qt == AQtKey) return q.Vk;
  return 0;
}

}  // namespace kelvo
