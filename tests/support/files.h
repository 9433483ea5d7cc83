#pragma once
// Whole files in and out, and folders of a test's own, for tests.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace pmxtest {

// A whole file's bytes; empty when it cannot be read. A file whose size is known is read in one
// go (a stream copy of a large image costs seconds under the sanitizers); /proc's files say 0.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = f.tellg();
  if (size > 0) {
    std::string bytes(size_t(size), '\0');
    f.seekg(0);
    f.read(bytes.data(), size);
    bytes.resize(size_t(f.gcount()));
    if (f.peek() == std::char_traits<char>::eof()) return bytes;
    f.clear();
    f.seekg(0);
  }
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

// A folder of the test's own, /tmp/STEM followed by six random characters, removed with all it
// holds when the object goes (unless kept). A folder that cannot be made throws, which fails the
// test. Another parent may be given: /dev/shm for a test that writes large files, so that they
// stay in memory instead of waiting on the disk behind every other test's writes.
//
//   const pmxtest::TempDir temp{"pmx-files."};  // /tmp/pmx-files.a8Gx0Q
class TempDir {
public:
  explicit TempDir(const std::string& stem, const std::string& parent = "/tmp")
      : path_(parent + "/" + stem + "XXXXXX") {
    if (!mkdtemp(path_.data())) throw std::system_error(errno, std::generic_category(), path_);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Leaves the folder behind, for a failed test's files to be looked at.
  void keep() { kept_ = true; }

private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace pmxtest
