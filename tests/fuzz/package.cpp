// A software package's payload through the unpacker, below the target's appliance root with a
// sentinel folder beside it (update_tree.h says what the input may leave).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "fuzz_support.h"
#include "maint/unpack.h"
#include "update_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::UpdateTree tree;
  const int image = memfd_create("package", MFD_CLOEXEC);
  const int record = memfd_create("record", MFD_CLOEXEC);
  if (image < 0 || record < 0 || write(image, data, size) != ssize_t(size) || lseek(image, 0, SEEK_SET) != 0) abort();
  static uint8_t buffer[16384];
  std::atomic<int> progress{-1};
  int writeErrors = -1;
  const int errors = unpackSoftware(image, size, buffer, sizeof buffer, record, &progress, &writeErrors);
  if (errors < 0 || writeErrors < 0 || writeErrors > errors || progress < 0 || progress > 100) abort();
  // Only whole accepted headers are recorded.
  if (lseek(record, 0, SEEK_END) % 512 != 0) abort();
  close(image);
  close(record);
  tree.check();
  return 0;
}
