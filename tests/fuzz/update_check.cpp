// Any upload through the acceptance of the update page: update state, header, payload length
// and file size. The updater's start is replaced by a flag; an accepted upload must be one the
// image check itself accepts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "maint/update.h"
#include "pages/pagefiles.h"
#include "params/product.h"

namespace {

bool started = false;

int flagStart(int fd, bool) {
  started = true;
  close(fd);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the update state the upload meets.
  const int state = size > 0 ? data[0] % 7 : 0;
  if (size > 0) ++data, --size;
  int fd = memfd_create("upload", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != ssize_t(size)) abort();
  updateStatus.state = state;
  started = false;
  const bool accepted = acceptUpdateUpload(fd, flagStart);
  if (accepted != started) abort();
  if (accepted) {
    FirmwareHeader h;
    if (state > UPDATE_FAILED || size < FirmwareHeader::kSize) abort();
    memcpy(h.bytes, data, FirmwareHeader::kSize);
    if (!h.isValid() || uint64_t(size) < uint64_t(h.length()) + FirmwareHeader::kSize) abort();
    if (fd != -1) abort();
  } else {
    // A running update keeps its state; a refused upload stays the caller's.
    if (state > UPDATE_FAILED && updateStatus.state != state) abort();
    if (fd >= 0) close(fd);
  }
  return 0;
}
