#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace fuzz {

namespace {

constexpr char kPrefix[] = "/tmp/pmx_fuzz.";
// A plain array: it outlives the static objects whose destructors run at exit.
char rootDir[64];

int removeEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// Removes only the folder this process made, whatever happened to the rest of its state.
void removeRoot() {
  if (strncmp(rootDir, kPrefix, sizeof kPrefix - 1) == 0 && !strchr(rootDir + sizeof kPrefix - 1, '/'))
    nftw(rootDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& root() {
  static const std::string* dir = [] {
    snprintf(rootDir, sizeof rootDir, "%sXXXXXX", kPrefix);
    if (!mkdtemp(rootDir)) {
      perror("mkdtemp");
      abort();
    }
    platform::setRoot(rootDir);
    atexit(removeRoot);
    return new std::string(rootDir);  // never freed: targets may use it up to the end
  }();
  return *dir;
}

void writeFile(const char* absolute, const uint8_t* data, size_t size) {
  const std::string file = root() + absolute;
  for (size_t slash = file.find('/', root().size() + 1); slash != std::string::npos;
       slash = file.find('/', slash + 1))
    mkdir(file.substr(0, slash).c_str(), 0700);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(file.c_str());
    abort();
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += size_t(n);
  }
  close(fd);
}

}  // namespace fuzz
