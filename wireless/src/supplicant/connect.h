#pragma once
// Connection start and the association request: the MAC-address policy, the "connect" radio
// work, the choice of protocol, ciphers and key management, static keys, the own elements and
// the request handed to the back-end.
#include <cstddef>
#include <cstdint>

#include "supplicant/wpa_iface.h"

struct wpa_network;
struct wpa_bss_entry;

// Starts a connection to the network (through the BSS, or without one): queues the "connect" work.
void wpa_iface_connect(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network);
// The "connect" work's callback.
void wpa_iface_start_association(wpa_radio_work* work, int deinit);
// Chooses protocol, ciphers and key management from the BSS's elements (or the key machine's own
// element without a BSS) and writes the own element into ie (*ie_len: room in, length out).
int wpa_iface_set_suites(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network, uint8_t* ie, size_t* ie_len);
// Key management WPS, IEEE8021X or NONE from the network, the key machine's elements cleared,
// cipher NONE or the WEP size of the first WEP key, no management group cipher.
void wpa_iface_set_non_wpa_policy(wpa_iface* iface, wpa_network* network);
// The extended-capabilities element: its length, 0 when empty, -1 when it does not fit.
int wpa_build_ext_capab(wpa_iface* iface, uint8_t* buf, size_t size);
// Inserts the extended-capabilities element into an element buffer holding *len of room bytes:
// in front, or after an RSN element the buffer starts with; nothing when it does not fit.
void wpa_insert_ext_capab(uint8_t* buf, size_t* len, size_t room, const uint8_t* ext, size_t ext_len);
int wpa_iface_set_static_wep(wpa_iface* iface, wpa_network* network);
int wpa_iface_set_wpa_none_key(wpa_iface* iface, wpa_network* network);
