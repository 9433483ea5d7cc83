// The name lookup in /romfs/usb.ids, the input being the whole list.
#include "fuzz_support.h"
#include "usbserver/usbport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("/romfs/usb.ids", data, size);
  static UsbPort record;
  // The ids of the fixtures' list, then ones taken from the input's last bytes.
  record.init();
  record.vendorId = 0x5a01;
  record.productId = 0x1001;
  usbIdsNames(record);
  if (size >= 4) {
    record.init();
    record.vendorId = data[size - 4] << 8 | data[size - 3];
    record.productId = data[size - 2] << 8 | data[size - 1];
    usbIdsNames(record);
  }
  return 0;
}
