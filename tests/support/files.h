#pragma once
// Whole files in and out, for tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pmxtest {

// A whole file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes the bytes as the whole file, making its folder first.
inline void spill(const std::string& path, const std::string& bytes) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace pmxtest
