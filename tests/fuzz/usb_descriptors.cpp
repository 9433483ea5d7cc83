// The descriptor walk of a device node whose content is the input: the device
// descriptor, then the configurations, as usbfs reads them. String requests
// fail, as on a device that stalls them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz_support.h"
#include "platform/paths.h"
#include "usbserver/usbport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::root();
  platform::setSimulated(false);  // the node is a plain file read through the real host
  const int node = memfd_create("node", MFD_CLOEXEC);
  if (node < 0) abort();
  if (size && write(node, data, size) != ssize_t(size)) abort();
  lseek(node, 0, SEEK_SET);
  static UsbPort record;  // empty: the previous run ends with clear()
  record.fetchDescriptors(node);
  uint8_t descriptor[9];
  uint8_t interfaces[kMaxInterfaceNumbers];
  for (int i = 0; i < record.configCount; ++i) {
    record.configDescriptor(i, descriptor);
    record.configInterfaces(i, interfaces, kMaxInterfaceNumbers);
    record.configByValue(descriptor[5]);
  }
  record.clear();  // frees the tables and returns to the empty state
  close(node);
  return 0;
}
