// Runs a fuzz target once over each corpus file named on the command line
// (folders: every file inside, in name order). A crash or sanitizer report
// fails the run, so an input that once crashed keeps the fault fixed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

bool runFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A copy of exactly the input's size, so reads past its end are caught.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  uint8_t* p = data.empty() ? nullptr : data.data();
  LLVMFuzzerTestOneInput(p, data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0;
  bool ok = true;
  for (int a = 1; a < argc; ++a) {
    struct stat st{};
    if (stat(argv[a], &st) != 0) {
      fprintf(stderr, "replay: no such file or folder %s\n", argv[a]);
      return 1;
    }
    std::vector<std::string> list;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(argv[a]);
      while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') list.push_back(std::string(argv[a]) + "/" + e->d_name);
      if (d) closedir(d);
      std::sort(list.begin(), list.end());
    } else {
      list.push_back(argv[a]);
    }
    for (const std::string& f : list) {
      ok = runFile(f) && ok;
      ++files;
    }
  }
  printf("replay: %d inputs\n", files);
  return ok && files > 0 ? 0 : 1;
}
