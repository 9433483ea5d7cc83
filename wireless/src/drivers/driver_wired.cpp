// The wired IEEE 802.1X back-end's record. Its port operations (PAE group membership, flags)
// are not built yet: without an open operation an interface added on it fails to open.
#include "drivers/driver.h"

const wpa_driver_interface wpa_driver_wired_ops = {
    .name = "wired",
    .description = "Wired Ethernet driver",
};
