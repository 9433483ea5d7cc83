// The string descriptor cache: the input is a descriptor as a device answered
// it, stored and read back into a buffer, then asked for as text (which goes
// to the device: without one it must fail cleanly whatever the cache holds).
#include <cstring>

#include "fuzz_support.h"
#include "usbserver/usbport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 255) return 0;  // a string request asks for at most 255 bytes
  static UsbPort record;  // empty: the previous run ends with clear()
  record.languageKnown = 1;
  record.languageId = 0x0409;
  record.cacheDescriptor(0x0409, 1, data, int(size));
  uint8_t buffer[256];
  record.cachedDescriptor(0x0409, 1, buffer, 255);
  char text[130];
  for (int n : {1, 2, 64, 128}) record.stringText(1, text, n);
  record.clear();  // frees the tables and returns to the empty state
  return 0;
}
