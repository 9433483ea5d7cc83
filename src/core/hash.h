#pragma once
// A hash of short names for the in-memory tables (parameters, page variables): eight bytes at a
// time, well mixed in its low bits, which pick a table's slot. Not for data from outside that
// could be chosen to collide: the tables' names are the program's own.
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t hashWords(const char* bytes, size_t length) {
  constexpr uint64_t kMultiplier = 0xff51afd7ed558ccdull;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  for (unsigned shift = 0; i < length; ++i, shift += 8) tail |= uint64_t(uint8_t(bytes[i])) << shift;
  h = (h ^ tail) * kMultiplier;
  return uint32_t(h ^ (h >> 29));
}
