/*
 * Holds the per-device exception rows and looks them up. deviceQuirks walks every row and ORs in
 * each row whose vendor and product either match or are -1, so one device can gather flags from
 * several rows.
 */
#include "usbserver/quirks.h"

const DeviceQuirkRow DeviceQuirkTable[] = {
    {0x04b4, 0x1235, QUIRK_CONFIG0_AT_ATTACH | QUIRK_DISCONNECT_POWER_CYCLE},
    {0x088e, 0x5036, QUIRK_RELEASE_POWER_OFF | QUIRK_NO_OS_STRING | QUIRK_CONFIG_ZERO_FIRST},
    {0x0819, 0x0101, QUIRK_CONFIG_ZERO_FIRST | QUIRK_CONFIG_NO_SHORTCUT | QUIRK_NO_CLEAR_HALT},
    {0x0a50, 0x0101, QUIRK_NO_CLEAR_HALT},
    {0x110a, 0x1151,
     QUIRK_CONFIG_ABOVE1_RESET | QUIRK_CONFIG_NO_SHORTCUT | QUIRK_CONFIG_DESCRIPTOR_LIVE},
    {0x126f, 0x1165, QUIRK_CONFIG1_INDEX_ONLY},
    {0x1bc0, 0x8101, QUIRK_NO_OS_STRING | QUIRK_NEVER_ASK_OS_STRING},
    {0x2457, 0x101e, QUIRK_CLEAR_HALT_RESETEP},
    {0x0529, 0x0001, QUIRK_RESET_ON_CTRL_TIMEOUT},
    {0x08df, 0x3201, QUIRK_RESET_BY_PORT_RESET},
    {0x0d46, -1, QUIRK_UNCONFIG_PORT_RESET},
    {0x0424, 0x2740, QUIRK_NOT_TAKEN},
    {-1, 0x8086, QUIRK_ENODEV_STILL_RESETS},
    {0x1139, -1, QUIRK_ENODEV_STILL_RESETS},
};

// Derived from the array size, so adding a row needs no other change.
const int DeviceQuirkCount = int(sizeof DeviceQuirkTable / sizeof DeviceQuirkTable[0]);

uint32_t deviceQuirks(int vendor, int product) {
  uint32_t quirks = 0;
  // Example: vendor 0x0d46 with product 0x1234 matches only {0x0d46, -1} and gets
  // QUIRK_UNCONFIG_PORT_RESET. A device matching no row gets 0.
  for (const DeviceQuirkRow& row : DeviceQuirkTable)
    if ((row.vendor < 0 || row.vendor == vendor) && (row.product < 0 || row.product == product))
      quirks |= row.quirks;
  return quirks;
}
