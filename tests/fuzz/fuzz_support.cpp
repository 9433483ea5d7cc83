#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/paths.h"

namespace fuzz {

namespace {

// In memory where there is a tmpfs: targets that write many files run faster.
constexpr char kShmPrefix[] = "/dev/shm/pmx_fuzz.";
constexpr char kPrefix[] = "/tmp/pmx_fuzz.";
// A plain array: it outlives the static objects whose destructors run at exit.
char rootDir[64];

int removeEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

bool madeHere(const char* prefix, size_t length) {
  return strncmp(rootDir, prefix, length) == 0 && !strchr(rootDir + length, '/');
}

// Removes only the folder this process made, whatever happened to the rest of its state.
void removeRoot() {
  if (madeHere(kShmPrefix, sizeof kShmPrefix - 1) || madeHere(kPrefix, sizeof kPrefix - 1))
    nftw(rootDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& root() {
  static const std::string* dir = [] {
    bool made = false;
    for (const char* prefix : {kShmPrefix, kPrefix}) {
      snprintf(rootDir, sizeof rootDir, "%sXXXXXX", prefix);
      if ((made = mkdtemp(rootDir) != nullptr)) break;
    }
    if (!made) {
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

void copyFixture(const char* relative) {
  std::error_code ec;
  std::filesystem::copy(std::string(PMX_SOURCE_DIR) + "/" + relative, root(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing,
                        ec);
  if (ec) {
    fprintf(stderr, "fuzz: cannot copy %s: %s\n", relative, ec.message().c_str());
    abort();
  }
}

std::vector<std::string> splitAtFormFeeds(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  const auto* text = reinterpret_cast<const char*>(data);
  for (size_t start = 0;;) {
    const void* feed = size > start ? memchr(text + start, '\f', size - start) : nullptr;
    const size_t end = feed ? size_t(static_cast<const char*>(feed) - text) : size;
    pieces.emplace_back(text + start, end - start);
    if (!feed) return pieces;
    start = end + 1;
  }
}

}  // namespace fuzz
