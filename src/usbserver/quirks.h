#pragma once
// Per-device exceptions of the server, by vendor and product id: one table,
// one row per device (or per vendor, or per product id), consulted by the code
// that needs an exception. The ids are those of the device descriptor the
// device answered (UsbPort::quirks()).
#include <cstdint>

enum DeviceQuirk : uint32_t {
  QUIRK_NOT_TAKEN = 1u << 0,               // never taken into the port table
  QUIRK_CONFIG0_AT_ATTACH = 1u << 1,       // attach sets the configuration index to 0
  QUIRK_DISCONNECT_POWER_CYCLE = 1u << 2,  // disconnect: no port reset, power off 400 ticks
  QUIRK_ENODEV_STILL_RESETS = 1u << 3,     // disconnect: an ENODEV port reset still falls back
  QUIRK_RELEASE_POWER_OFF = 1u << 4,       // release without zem_poffdura_: off 300 ticks
  QUIRK_NO_OS_STRING = 1u << 5,            // string 0xEE is not fetched at attach
  QUIRK_NEVER_ASK_OS_STRING = 1u << 6,     // string 0xEE is never asked from the device
  QUIRK_CONFIG_ZERO_FIRST = 1u << 7,       // configure: SET_CONFIGURATION 0 before a value
  QUIRK_CONFIG_ABOVE1_RESET = 1u << 8,     // configure above 1: port reset and configuration 0 first
  QUIRK_CONFIG_NO_SHORTCUT = 1u << 9,      // configure never skips an already set value
  QUIRK_CONFIG1_INDEX_ONLY = 1u << 10,     // configure 1: only the index becomes 0
  QUIRK_UNCONFIG_PORT_RESET = 1u << 11,    // configure 0: the port reset instead of configuration 0
  QUIRK_NO_CLEAR_HALT = 1u << 12,          // CLEAR_HALT does nothing
  QUIRK_CLEAR_HALT_RESETEP = 1u << 13,     // CLEAR_HALT by USBDEVFS_RESETEP
  QUIRK_RESET_BY_PORT_RESET = 1u << 14,    // RESET_DEVICE by the port reset, failure not reported
  QUIRK_RESET_ON_CTRL_TIMEOUT = 1u << 15,  // a timed-out control transfer is followed by a reset
  QUIRK_CONFIG_DESCRIPTOR_LIVE = 1u << 16, // GET_DESCRIPTOR(configuration > 0) from the device
};

struct DeviceQuirkRow {
  int32_t vendor;   // -1: any
  int32_t product;  // -1: any
  uint32_t quirks;
};

extern const DeviceQuirkRow DeviceQuirkTable[];
extern const int DeviceQuirkCount;

// The exceptions of a device: the OR of every matching row.
uint32_t deviceQuirks(int vendor, int product);
