// A whole update image through validateUpdateFile and, when it passes, the update task's body
// in the calling thread (product 353). The flash partition is a 2 MiB memory file behind the
// partition seam; inputs whose first reserved header byte is odd get their CRC word fixed up,
// so that the compatibility check and the writing and unpacking are reached.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "fuzz_support.h"
#include "maint/update.h"
#include "params/product.h"
#include "update_tree.h"

namespace {

constexpr uint64_t kPartitionSize = 2 << 20;
int partition = -1;

int openMemoryPartition(uint64_t size) {
  if (size > kPartitionSize) return -1;
  return dup(partition);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::UpdateTree tree;
  if (partition < 0) {
    partition = memfd_create("mtdblock2", MFD_CLOEXEC);
    if (partition < 0 || ftruncate(partition, kPartitionSize) != 0) abort();
    setPartitionOpener(openMemoryPartition);
  }
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= FirmwareHeader::kSize && (bytes[44] & 1)) {
    FirmwareHeader h;
    memcpy(h.bytes, bytes.data(), FirmwareHeader::kSize);
    const uint64_t payload = std::min<uint64_t>(h.length(), size - FirmwareHeader::kSize);
    h.setWord(FirmwareHeader::kCrc32, crc32Update(0, bytes.data() + FirmwareHeader::kSize, payload));
    memcpy(bytes.data(), h.bytes, FirmwareHeader::kSize);
  }
  const int image = memfd_create("image", MFD_CLOEXEC);
  if (image < 0 || write(image, bytes.data(), size) != ssize_t(size)) abort();
  updateStatus.state = UPDATE_IDLE;
  if (validateUpdateFile(image) == 0) {
    updateStatus.state = UPDATE_ALIVE;
    static uint8_t buffer[16384];
    const int mode = runUpdate(image, buffer, sizeof buffer);
    const int state = updateStatus.state.load(), error = updateStatus.error.load();
    if (mode < 0 ? state != UPDATE_FAILED || (error != 7 && error != 101 && error != 255)
                 : state != UPDATE_WORKING || mode > 2)
      abort();
  }
  close(image);
  tree.check();
  return 0;
}
