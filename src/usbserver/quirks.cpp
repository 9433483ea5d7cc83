#include "usbserver/quirks.h"

#include "usbserver/usbport.h"

const DeviceQuirkRow DeviceQuirkTable[] = {
    {0x0529, 0x0001, QUIRK_RESET_AFTER_CONTROL_TIMEOUT},
    {0x110a, 0x1151, QUIRK_CONFIG_DESCRIPTOR_FROM_DEVICE},
    {0, 0, 0},
};

uint32_t quirkKey(const UsbPort& port) {
  const uint8_t* d = port.deviceDescriptor;
  return uint32_t(d[8]) | uint32_t(d[9]) << 8 | uint32_t(d[10]) << 16 | uint32_t(d[11]) << 24;
}

uint32_t deviceQuirks(const UsbPort& port) {
  const uint32_t key = quirkKey(port);
  for (const DeviceQuirkRow* row = DeviceQuirkTable; row->quirks; ++row)
    if ((uint32_t(row->product) << 16 | row->vendor) == key) return row->quirks;
  return 0;
}
