#pragma once
// The glue between the interface and its key machine and 802.1X machine: the two callback tables,
// EAPOL reception from the layer-2 sockets, the 802.1X configuration of the current network, the
// credential requests (CTRL-REQ lines) and their answers, and the BSSID blacklist.
#include <cstddef>
#include <cstdint>

#include "eap_peer/eap_peer.h"
#include "supplicant/wpa_iface.h"

struct wpa_network;

// One blacklisted BSSID (newest first in the interface's list).
struct wpa_bssid_blacklist_entry {
  wpa_list_link list;  // first: the link is the entry
  uint8_t bssid[6];
  int count;
};

// States of eap_peer_config::cert_check_state.
enum { WPA_CERT_CHECK_PENDING = 1, WPA_CERT_CHECK_GOOD = 2, WPA_CERT_CHECK_BAD = 3 };

int wpa_iface_attach_key_machine(wpa_iface* iface);
int wpa_iface_attach_eapol_machine(wpa_iface* iface);

// Handlers of the EAPOL socket (frame after the Ethernet header) and of the bridge socket (frame
// with its Ethernet header); ctx is the interface.
void wpa_eapol_receive(void* ctx, const uint8_t* src, const uint8_t* buf, size_t len);
void wpa_eapol_receive_bridge(void* ctx, const uint8_t* src, const uint8_t* buf, size_t len);

void wpa_iface_configure_eapol(wpa_iface* iface);
void wpa_iface_set_km_network(wpa_iface* iface, wpa_network* network);

int wpa_iface_ctrl_response(wpa_iface* iface, wpa_network* network, const char* field, const char* value);
// The credential type (eap_cred_type), 0 for an unknown name.
int wpa_ctrl_req_field_by_name(const char* name);
void wpa_ctrl_req_send(wpa_iface* iface, int field, wpa_network* network, const char* prompt);

wpa_bssid_blacklist_entry* wpa_bssid_blacklist_find(wpa_iface* iface, const uint8_t* bssid);
int wpa_bssid_blacklist_add(wpa_iface* iface, const uint8_t* bssid);
int wpa_bssid_blacklist_remove(wpa_iface* iface, const uint8_t* bssid);
void wpa_bssid_blacklist_clear(wpa_iface* iface);
