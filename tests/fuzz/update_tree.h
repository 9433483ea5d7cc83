#pragma once
// The appliance root of the update and package targets, and what an input may leave there:
// the root is a folder beside a sentinel folder; members land only below its /flash and /tmp,
// no device node is made anywhere, and the sentinel stays as it was. Between inputs /flash
// and /tmp are emptied.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "platform/paths.h"

namespace fuzz {

class UpdateTree {
public:
  UpdateTree() : appliance_(root() + "/appliance"), sentinel_(root() + "/sentinel") {
    copyFixture("tests/fixtures/products/353");  // the identity, under root() first
    std::filesystem::create_directories(appliance_);
    for (const char* folder : {"/conf.d", "/proc"}) std::filesystem::rename(root() + folder, appliance_ + folder);
    std::filesystem::create_directories(sentinel_);
    std::ofstream(sentinel_ + "/keep") << "sentinel";
    platform::setRoot(appliance_);
    reset();
  }

  // Fails (abort) when the input left anything it may not leave, then empties /flash and /tmp.
  void check() {
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) fail("device node", path);
      const bool allowed = path == appliance_ || path == sentinel_ || path == sentinel_ + "/keep" ||
                           path.rfind(appliance_ + "/conf.d", 0) == 0 || path.rfind(appliance_ + "/proc", 0) == 0 ||
                           below(path, "/flash") || below(path, "/tmp");
      if (!allowed) fail("outside /flash and /tmp", path);
      if (it->is_symlink()) it.disable_recursion_pending();
    }
    std::ifstream keep(sentinel_ + "/keep");
    std::string text;
    std::getline(keep, text);
    if (text != "sentinel") fail("sentinel changed", sentinel_ + "/keep");
    reset();
  }

private:
  bool below(const std::string& path, const char* folder) const {
    const std::string base = appliance_ + folder;
    return path == base || path.rfind(base + "/", 0) == 0;
  }
  [[noreturn]] static void fail(const char* what, const std::string& path) {
    fprintf(stderr, "update tree: %s: %s\n", what, path.c_str());
    abort();
  }
  void reset() {
    for (const char* folder : {"/flash", "/tmp"}) {
      std::filesystem::remove_all(appliance_ + folder);
      std::filesystem::create_directories(appliance_ + folder);
    }
  }

  std::string appliance_;
  std::string sentinel_;
};

}  // namespace fuzz
