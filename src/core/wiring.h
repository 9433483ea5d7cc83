#pragma once
// Start-up's wiring of the system core to the layers above it: the interface objects, the
// VLAN and TLS settings, the GPIO device's product data, the display's settings and codes,
// the power-input event and the stop text (see core/hooks.h).

// Registers the core's hooks. Called once, before the first task starts.
void wireCoreHooks();
