// The back-end table.
#include "drivers/driver.h"

void (*wpa_driver_event_sink)(void* ctx, wpa_event_type event, wpa_event_data* data) = nullptr;
const char* (*wpa_driver_param_source)(void* ctx) = nullptr;

// The null entry ends the list of back-ends.
const wpa_driver_interface* const wpa_drivers[] = {&wpa_driver_wext_ops, &wpa_driver_wired_ops, nullptr};
