#pragma once
// Notification hooks: the core calls them where its state changes. No notification service
// exists, so most are empty; the few that act are described below. They run in the supplicant's
// thread and call nothing back in their caller.
#include <cstddef>
#include <cstdint>

struct wpa_global_state;
struct wpa_iface;
struct wpa_network;

// Success values only (a non-zero one would fail the global init or the interface add).
int wpa_notify_supplicant_initialized(wpa_global_state* global);
int wpa_notify_iface_added(wpa_iface* iface);

// The interface forgets the network as its pending selection and the key machine drops the
// network's PMKSA entries.
void wpa_notify_network_removed(wpa_iface* iface, wpa_network* network);
// "CTRL-EVENT-BSS-ADDED" / "CTRL-EVENT-BSS-REMOVED" lines, except on a dedicated P2P device.
void wpa_notify_bss_added(wpa_iface* iface, const uint8_t* bssid, unsigned id);
void wpa_notify_bss_removed(wpa_iface* iface, const uint8_t* bssid, unsigned id);
// Reports WPS access points, except on a dedicated P2P device.
void wpa_notify_scan_results(wpa_iface* iface);
// For the current network only: the back-end's bssid_change when it has one.
void wpa_notify_network_bssid_changed(wpa_iface* iface, wpa_network* network);
// The 802.1X machine's certificate and status reports as control events. A certificate's bytes,
// when given, go out in lowercase hex.
void wpa_notify_eap_peer_cert(wpa_iface* iface, int depth, const char* subject, const char* const* altsubject,
                              int num_altsubject, const char* cert_hash, const uint8_t* cert, size_t cert_len);
void wpa_notify_eap_status(wpa_iface* iface, const char* status, const char* parameter);

// Empty hooks.
void wpa_notify_supplicant_deinit(wpa_global_state* global);
void wpa_notify_iface_removed(wpa_iface* iface);
void wpa_notify_state_changed(wpa_iface* iface, int new_state, int old_state);
void wpa_notify_completed_changed(wpa_iface* iface);
void wpa_notify_disconnect_reason(wpa_iface* iface);
void wpa_notify_assoc_status(wpa_iface* iface);
void wpa_notify_network_changed(wpa_iface* iface);
void wpa_notify_ap_scan_changed(wpa_iface* iface);
void wpa_notify_bssid_changed(wpa_iface* iface);
void wpa_notify_network_enabled_changed(wpa_iface* iface, wpa_network* network);
void wpa_notify_network_selected(wpa_iface* iface, wpa_network* network);
void wpa_notify_network_request(wpa_iface* iface, wpa_network* network, int field);
void wpa_notify_scanning(wpa_iface* iface, int scanning);
void wpa_notify_scan_done(wpa_iface* iface, int success);
void wpa_notify_wps_credential(wpa_iface* iface, const void* credential);
void wpa_notify_wps_m2d(wpa_iface* iface, const void* m2d);
void wpa_notify_wps_fail(wpa_iface* iface, const void* fail);
void wpa_notify_wps_success(wpa_iface* iface);
void wpa_notify_wps_pbc_overlap(wpa_iface* iface);
void wpa_notify_network_added(wpa_iface* iface, wpa_network* network);
void wpa_notify_persistent_changed(wpa_iface* iface, wpa_network* network);
void wpa_notify_bss_freq_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_signal_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_privacy_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_mode_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_wpa_ie_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_rsn_ie_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_wps_ie_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_ies_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_rates_changed(wpa_iface* iface, unsigned id);
void wpa_notify_bss_updated(wpa_iface* iface, unsigned id);
