#pragma once
// Per-device exceptions, by vendor and product id: the rows of one table,
// looked up by the key of the record's cached device descriptor.
#include <cstdint>

class UsbPort;

enum DeviceQuirk : uint32_t {
  // A control transfer that times out is followed by USBDEVFS_RESET.
  QUIRK_RESET_AFTER_CONTROL_TIMEOUT = 1u << 0,
  // GET_DESCRIPTOR of a configuration other than 0 goes to the device, and its
  // first 9 bytes replace the stored configuration descriptor.
  QUIRK_CONFIG_DESCRIPTOR_FROM_DEVICE = 1u << 1,
};

struct DeviceQuirkRow {
  uint16_t vendor;
  uint16_t product;
  uint32_t quirks;
};

extern const DeviceQuirkRow DeviceQuirkTable[];

// idProduct × 65536 + idVendor of the record's cached device descriptor.
uint32_t quirkKey(const UsbPort& port);
// The exceptions of the record's device (0 when none).
uint32_t deviceQuirks(const UsbPort& port);
