#pragma once
// Hex in and out for the supplicant's tests, through its own hex routines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/text.h"

namespace supptest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
  Bytes out(text.size() / 2);
  EXPECT_EQ(0, wpa_hex_to_bin(text.c_str(), out.data(), out.size())) << text;
  return out;
}

inline std::string hexOf(const uint8_t* data, size_t n) {
  std::string out(n * 2 + 1, '\0');
  wpa_bin_to_hex(out.data(), out.size(), data, n);
  out.resize(n * 2);
  return out;
}

inline std::string hexOf(const Bytes& b) { return hexOf(b.data(), b.size()); }

}  // namespace supptest
