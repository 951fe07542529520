/*
 * Converts between bytes and their hex or Base64 text. Hex is written upper-case and read in
 * either case; Base64 uses the standard alphabet with padding, and decoding rejects any text that
 * encoding would not have produced, so each byte array has exactly one accepted Base64 form.
 */
#include "base/Hex.h"

#include <array>

namespace kelvo {
namespace {

constexpr char KHexDigits[] = "0123456789ABCDEF";
constexpr char KBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Built at compile time: every byte outside the 64 alphabet characters, "=" included, maps to -1,
// which Base64Decode treats as an invalid character.
constexpr std::array<int, 256> MakeBase64Table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(KBase64Alphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> KBase64Values = MakeBase64Table();

}  // namespace

std::string BytesToHex(TByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // High nibble first, so the byte 0x3F becomes "3F".
    out[2 * i] = KHexDigits[data[i] >> 4];
    out[2 * i + 1] = KHexDigits[data[i] & 0x0F];
  }
  return out;
}

TBytes HexToBytes(std::string_view text) {
  if (text.size() % 2 != 0) return {};
  TBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    // One bad digit discards the bytes already converted: "0aG1" gives an empty array.
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(TByteView data) {
  std::string out;
  // Four characters per started group of three bytes, so 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += KBase64Alphabet[(v >> 18) & 63];
    out += KBase64Alphabet[(v >> 12) & 63];
    out += KBase64Alphabet[(v >> 6) & 63];
    out += KBase64Alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // A tail of one or two bytes is zero-filled to 24 bits and padded: "Ma" gives the groups 19, 22,
  // 4 and so "TWE=", and "M" gives "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += KBase64Alphabet[(v >> 18) & 63];
    out += KBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += KBase64Alphabet[(v >> 18) & 63];
    out += KBase64Alphabet[(v >> 12) & 63];
    out += KBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, TBytes& AOut) {
  // Cleared first and filled only by the final move, so every failure leaves AOut empty.
  AOut.clear();
  if (text.size() % 4 != 0) return false;
  TBytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and never before data.
        if (!last || k < 2) return false;
        ++pad;
        v[k] = 0;
      } else {
        if (pad > 0) return false;
        v[k] = KBase64Values[static_cast<unsigned char>(c)];
        if (v[k] < 0) return false;
      }
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Canonical form: the bits that padding leaves over must be zero.
    if (pad == 1 && (n & 0xFF) != 0) return false;
    if (pad == 2 && (n & 0xFFFF) != 0) return false;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  AOut = std::move(out);
  return true;
}

}  // namespace kelvo
