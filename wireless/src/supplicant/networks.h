#pragma once
// Network list operations on an interface (add, remove, select, enable, disable), the temporary
// disabling of a network after failures and the handling of a failed connection attempt.
#include <cstdint>

#include "supplicant/wpa_iface.h"

struct wpa_network;

wpa_network* wpa_iface_add_network(wpa_iface* iface);
// 0, -1 for an unknown id, -2 when the configuration refuses the removal.
int wpa_iface_remove_network(wpa_iface* iface, int id);
void wpa_iface_select_network(wpa_iface* iface, wpa_network* network);
void wpa_iface_enable_network(wpa_iface* iface, wpa_network* network);
void wpa_iface_disable_network(wpa_iface* iface, wpa_network* network);
void wpa_iface_reenable_network(wpa_iface* iface, wpa_network* network, int clear_failures);
void wpa_iface_temp_disable(wpa_iface* iface, const char* reason);
void wpa_iface_conn_failed(wpa_iface* iface, const uint8_t* bssid);
