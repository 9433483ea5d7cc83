#pragma once
// How the layers are tied: every hook, seam and table one layer hands to a layer below it is
// registered here, so that no layer includes one above it. The core's hooks (core/hooks.h):
// the interface objects, the VLAN and TLS settings, the GPIO device's product data, the
// display's settings and codes, the power-input event, the stop text and the name look-up's
// settings; the page table of the web server; the memory card's outputs and announcement; the
// port records of the status report; the WPS button.

// Registers them all. Called once, before the first task starts.
void wireProgram();

// The status LED's pattern kind of the device's state: a client holds one of the USB port
// records 1 to 8, else the address is missing or link-local, else it is routable.
int blinkerStatusKind();
