#pragma once
// Byte arrays and the small utilities every layer uses on them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

using TBytes = std::vector<std::uint8_t>;
using TByteView = std::span<const std::uint8_t>;

// UTF-8 bytes of a text (no byte-order mark, no terminator).
TBytes Utf8Bytes(std::string_view text);
// The bytes as a text (no check of the encoding).
std::string BytesToString(TByteView data);

// The parts joined in order; empty parts are skipped.
TBytes ConcatBytes(std::initializer_list<TByteView> parts);

// True when lengths and contents are equal.
bool SameBytes(TByteView a, TByteView b);
// Same result; when the lengths match every byte is examined.
bool SameBytesConst(TByteView a, TByteView b);
// Lexicographic by unsigned byte; a proper prefix sorts first. Negative, zero or positive.
int CompareBytes(TByteView a, TByteView b);
// (low, high) of the two arrays; equal arrays give the first as low.
std::pair<TBytes, TBytes> OrderKeys(TByteView a, TByteView b);

// Little- and big-endian integers inside byte arrays.
void PutU16LE(std::uint8_t* p, std::uint16_t v);
void PutU32LE(std::uint8_t* p, std::uint32_t v);
void PutU64LE(std::uint8_t* p, std::uint64_t v);
void PutU16BE(std::uint8_t* p, std::uint16_t v);
std::uint16_t GetU16LE(const std::uint8_t* p);
std::uint32_t GetU32LE(const std::uint8_t* p);
std::uint64_t GetU64LE(const std::uint8_t* p);
std::uint16_t GetU16BE(const std::uint8_t* p);
std::uint32_t GetU32BE(const std::uint8_t* p);

}  // namespace kelvo
