// The FAT volume-label writer over a hostile device: the input is an image
// file, labelled "PMX353_SD". A refusal leaves the file as it was; a label
// write changes only the boot sector's signature, ID, label and type, the
// backup boot sector, the information sector and one 32-byte directory entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "maint/fatlabel.h"

namespace {

uint32_t u16(const std::string& b, size_t at) {
  return at + 2 <= b.size() ? uint32_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8) : 0;
}

bool within(size_t i, uint64_t start, uint64_t length) { return i >= start && i < start + length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string image = fuzz::root() + "/card.img";
  // The writer's warnings about the file system are no finding.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  fuzz::writeFile("/card.img", data, size);
  char label[12] = "PMX353_SD";
  const int result = fatWriteLabel(image.c_str(), label);
  std::ifstream in(image, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(in), {}};
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (after.size() != before.size()) {
    std::fprintf(stderr, "fat_label: the image grew or shrank (%zu -> %zu)\n", before.size(), after.size());
    std::abort();
  }
  const uint64_t sector = u16(before, 11);
  const uint64_t fsinfo = u16(before, 48) * sector;
  const uint64_t backup = u16(before, 50) * sector;
  int64_t entry = -1;
  for (size_t i = 0; i < size; ++i) {
    if (after[i] == before[i]) continue;
    if (result == 0) {
      std::fprintf(stderr, "fat_label: refused, yet byte %zu changed\n", i);
      std::abort();
    }
    if (within(i, 38, 24) || within(i, 66, 24)) continue;  // signature, ID, label, type
    if ((backup != 0 && within(i, backup, 512)) || (fsinfo != 0 && within(i, fsinfo, 512))) continue;
    if (entry < 0) entry = int64_t(i / 32);
    if (int64_t(i / 32) != entry) {
      std::fprintf(stderr, "fat_label: byte %zu changed outside the label entry at %lld\n", i,
                   static_cast<long long>(entry * 32));
      std::abort();
    }
  }
  return 0;
}
