#pragma once
// Scheduled scan and preferred-network offload: a back-end that scans on its own is handed the
// SSIDs, match filters and scan plans. When the networks do not fit in one request the SSID list
// rotates through them from start to start, each start running for a time-out that halves while
// the plan's interval doubles. The offload hands over every usable network at once.
#include "supplicant/wpa_iface.h"

// Starts the scheduled scan; 0 (also when one runs already) or -1: no support, no SSID limit,
// `disable_scan_offload`, a WPS network, or too few normal scans yet for what fits in one of them.
int wpa_iface_req_sched_scan(wpa_iface* iface);
// Stops a running scheduled scan (the back-end reports SCHED_SCAN_STOPPED).
void wpa_iface_stop_sched_scan(wpa_iface* iface);
// Scanning flag on and the request to the back-end; success marks the scheduled scan running.
int wpa_iface_start_sched_scan(wpa_iface* iface, wpa_scan_params* params);
// Starts the scheduled scan from a timer after the delay; a normal scan at once when that fails.
void wpa_iface_delayed_sched_scan(wpa_iface* iface, int sec, int usec);
// A running scheduled scan is stopped and started again when the back-end reports the stop, from
// the first network.
void wpa_iface_restart_sched_scan(wpa_iface* iface);
// The normal-scan counter back to 0; the rotation starts over and a running scheduled scan stops.
void wpa_iface_reset_normal_scans(wpa_iface* iface);
// Cancels the scheduled scan's timers (the interface's removal).
void wpa_iface_sched_scan_deinit(wpa_iface* iface);

// Preferred-network offload. Start: 0, -1, or -11 while a connection is made or held.
int wpa_iface_start_pno(wpa_iface* iface);
// 0, or -1 when the back-end cannot stop it.
int wpa_iface_stop_pno(wpa_iface* iface);
