/*
 * Converts between text and byte vectors, joins and compares byte arrays, and packs or unpacks
 * fixed-width integers at a raw pointer. SameBytes may stop at the first difference.
 * SameBytesConst instead ORs the XOR of every byte pair into one accumulator and tests it only at
 * the end. OrderKeys builds on CompareBytes.
 */
#include "base/Bytes.h"

#include <algorithm>

namespace kelvo {

TBytes Utf8Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

std::string BytesToString(TByteView data) { return std::string(data.begin(), data.end()); }

TBytes ConcatBytes(std::initializer_list<TByteView> parts) {
  // Sizes are summed first so out is allocated once; parts of 3, 0 and 5 bytes reserve 8.
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  TBytes out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool SameBytes(TByteView a, TByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool SameBytesConst(TByteView a, TByteView b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once diff becomes non-zero.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

int CompareBytes(TByteView a, TByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // All shared bytes matched, so the shorter array sorts first: {1,2} before {1,2,0}.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::pair<TBytes, TBytes> OrderKeys(TByteView a, TByteView b) {
  if (CompareBytes(a, b) > 0) return {TBytes(b.begin(), b.end()), TBytes(a.begin(), a.end())};
  return {TBytes(a.begin(), a.end()), TBytes(b.begin(), b.end())};
}

void PutU16LE(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32LE(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64LE(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU16BE(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t GetU16LE(const std::uint8_t* p) {
  // The bytes are promoted to int before shifting, so {0x34, 0x12} gives 0x1234.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t GetU32LE(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Starts at the most significant byte so each shift moves the bytes already taken upward;
  // {1,0,0,0} gives 1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t GetU64LE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint16_t GetU16BE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t GetU32BE(const std::uint8_t* p) {
  // Each byte is widened to 32 bits first, so a first byte of 0x80 or more is not shifted into the
  // sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace kelvo
