// The back-end table.
#include "drivers/driver.h"

// The wireless-extensions back-end has only its name and description so far: without an open
// operation an interface added on it fails to open and the matching goes on to the next name.
const wpa_driver_interface wpa_driver_wext_ops = {
    .name = "wext",
    .description = "Linux wireless extensions (generic)",
};

const wpa_driver_interface* const wpa_drivers[] = {&wpa_driver_wext_ops, &wpa_driver_wired_ops, nullptr};
