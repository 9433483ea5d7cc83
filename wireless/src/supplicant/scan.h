#pragma once
// Scanning as far as a port without radio needs it: the scan request's timer and the scan that
// takes the back-end's current network under `ap_scan` 0.
#include "supplicant/wpa_iface.h"

// Runs the scan the timer asked for: INACTIVE without usable networks; on a wired back-end
// `ap_scan` becomes 0; with `ap_scan` 0 the matching network is configured and associated.
void wpa_iface_scan(wpa_iface* iface);
