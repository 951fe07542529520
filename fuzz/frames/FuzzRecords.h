#pragma once
// Splits a fuzz input into a sequence of packets: each record is a 1-byte time step, a
// 2-byte length and that many bytes. The first packet byte is forced to `kind` unless the
// step's top bit is set, so most packets reach the parser's later checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "base/Bytes.h"

namespace kelvo::fuzz {

inline void ForEachRecord(const std::uint8_t* data, std::size_t size, std::uint8_t kind,
                          const std::function<void(TBytes&, std::uint64_t)>& take) {
  std::uint64_t now = 1000;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t step = data[at];
    std::size_t len = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    if (len > size - at) len = size - at;
    TBytes p(data + at, data + at + len);
    at += len;
    now += step & 0x7F;
    if (!p.empty() && (step & 0x80) == 0) p[0] = kind;
    take(p, now);
  }
}

#define KELVO_FUZZ_CHECK(cond) \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

}  // namespace kelvo::fuzz
