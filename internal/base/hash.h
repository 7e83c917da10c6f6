// A fast hash of short texts, for tables kept in memory: the combat-log parser's units and
// classes by GUID, the state's check of the marks it wrote. Eight bytes at a step, and the bytes
// after the last full step read in one or two loads rather than one by one. Its values are never
// stored or sent.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ostrel::base {

// The last n % 8 of the n bytes at p as one word, the first of them in its lowest byte and zeros
// above; reads only those n bytes.
inline uint64_t TailWord(const char* p, size_t n) {
  const size_t r = n % 8;
  if (r == 0) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      return w >> (8 * (8 - r));
    }
    if (r >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + r - 4, 4);
      return a | (uint64_t{b} << (8 * (r - 4)));
    }
    auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
    return byte(0) | byte(r / 2) | byte(r - 1);
  } else {
    const char* t = p + n - r;
    uint64_t w = 0;
    for (size_t i = 0; i < r; i++) w |= uint64_t{static_cast<unsigned char>(t[i])} << (8 * i);
    return w;
  }
}

// The hash of s. Each step maps the next eight bytes one to one onto the hash, so texts of one
// length that differ in one word never share a value.
inline uint64_t HashText(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  h = (h ^ TailWord(s.data(), s.size())) * 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 29);
}

}  // namespace ostrel::base
