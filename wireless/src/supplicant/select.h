#pragma once
// Network and BSS selection after a scan: which configured network and which BSS to use, whether
// to keep the connection, roam within the network or connect elsewhere, and what to do when
// nothing fits.
#include "supplicant/wpa_iface.h"

struct wpa_network;
struct wpa_bss_entry;

wpa_bss_entry* wpa_iface_select_bss(wpa_iface* iface, wpa_network** network);
// -1 on a WPS overlap, 1 when a connection was requested, 0 otherwise.
int wpa_iface_connect_decision(wpa_iface* iface, int new_scan, int own_request);
// Runs the decision on results at most 5 s old; -1 when they are older.
int wpa_iface_reuse_recent_scan(wpa_iface* iface);
int wpa_iface_connect_request(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network);
// Seconds until a temporarily disabled network is usable again; 0 when it is usable.
int wpa_network_temp_disabled_left(wpa_iface* iface, wpa_network* network);
// Whether one BSS suits one network (the checks after those that hold for every network).
int wpa_bss_matches_network(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network);
// Whether to move from the current BSS to the chosen one of the same network.
int wpa_iface_should_roam(wpa_iface* iface, wpa_bss_entry* current, wpa_bss_entry* selected);
// Cancels the selection-retry timer (an association, the interface's removal).
void wpa_iface_cancel_selection_retry(wpa_iface* iface);
