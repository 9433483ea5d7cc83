#pragma once
// How the layers are tied: every layer's hooks (core/hooks.h says how they work) are
// registered here, so that no layer includes one above it. The core's: the interface
// objects, the VLAN and TLS settings, the GPIO device's product data, the display's settings
// and codes, the power-input event, the stop text and the name look-up's settings. The
// parameter store's: the effects of parameter changes on the devices. Maintenance's: the
// memory card's outputs. Notification's: the card's announcement, the port records of the
// status report and the owner of a connect trap. The button task's: the WPS button. The web
// server's: the page table.

// Registers them all. Called once, before the first task starts.
void wireProgram();

// The status LED's pattern kind of the device's state: a client holds one of the USB port
// records 1 to 8, else the address is missing or link-local, else it is routable.
int blinkerStatusKind();
