#pragma once
// Connection start and the association request (only what a wired port needs so far).
#include "supplicant/wpa_iface.h"

struct wpa_network;

// Key management WPS, IEEE8021X or NONE from the network, the key machine's elements cleared,
// cipher NONE or the WEP size of the first WEP key, no management group cipher.
void wpa_iface_set_non_wpa_policy(wpa_iface* iface, wpa_network* network);
