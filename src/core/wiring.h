#pragma once
// Start-up's wiring of the system core to the layers above it: the interface objects, the
// VLAN and TLS settings, the GPIO device's product data, the display's settings and codes,
// the power-input event and the stop text (see core/hooks.h).

// Registers the core's hooks. Called once, before the first task starts.
void wireCoreHooks();

// The status LED's pattern kind of the device's state: a client holds one of the USB port
// records 1 to 8, else the address is missing or link-local, else it is routable.
int blinkerStatusKind();
