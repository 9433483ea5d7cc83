#pragma once
// WPS on the supplicant's interface: the interface's WPS context with its registrar, the device
// description from the configuration, the event notices as control-interface lines, and the
// tests on a BSS's WPS element the connection core asks.
#include <cstddef>
#include <cstdint>

#include "utils/os.h"
#include "wps/wps.h"

struct wpa_iface;
struct wpa_bss_entry;

// The context of the interface with its registrar; 0, or -1 (no context: the interface is not
// added) on allocation failure or when the configured methods name both Label and Display.
int wps_interface_init(wpa_iface* iface);
void wps_interface_deinit(wpa_iface* iface);
// Applies the changed configuration keys to the context; nothing without one.
void wps_update_device_config(wpa_iface* iface);
// Whether termination has to wait for WPS: never.
int wps_stub_zero(wpa_iface* iface);

// The event callback of the context: WPS-M2D, WPS-FAIL and WPS-SUCCESS lines.
void wps_event_handler(void* ctx, int type, const wps_event_data* data);
// 0 without a current network or association frequency; 4 above 50000 MHz, 1 below 2485, else 2.
int wps_rf_band_of_association(void* ctx);

// The BSS's WPS element authorizes the address (2 the address itself, 1 any), with the
// pre-Version-2 allowance of a PIN registrar.
int wps_ie_mac_authorized(const wpa_bss_entry* bss, const uint8_t* addr);
int wps_bss_is_version2(const wpa_bss_entry* bss);

// Runs on the interface. Every start first clears an earlier run, adds a temporary WPS network,
// disables the other networks and scans at once; the run ends after 120 s at the latest.
int wps_start_pbc(wpa_iface* iface, const uint8_t* bssid);
// The PIN made when none was given, 0 with a given PIN, -1 on failure (also for a PIN too long
// for the network's phase1 text).
int wps_start_pin(wpa_iface* iface, const uint8_t* bssid, const char* pin);
// Registrar toward the AP by its PIN; settings: SSID hex, authentication, encryption, key hex.
int wps_start_registrar(wpa_iface* iface, const uint8_t* bssid, const char* pin, const char* const settings[4]);
// Re-enables what WPS disabled, cancels the WPS timers and removes every WPS network.
void wps_clear(wpa_iface* iface);
int wps_cancel(wpa_iface* iface);
void wps_reenable_networks(wpa_iface* iface);
// The end of an EAP exchange: 1 when WPS took it over.
int wps_handle_eap_end(wpa_iface* iface);
// The credential callback: the mailbox, the notice and, unless only reported, a network. 0 or -1.
int wps_on_credential(void* ctx, const wps_cred_record* cred);

// ---- WPS access points in scanning and selection.

struct wpa_network;
struct wpa_scan_result_list;

// One WPS access point from scans.
struct wps_ap_entry {
  uint8_t bssid[6];
  int authorized;  // 2 the own address, 1 the broadcast address, 0 not authorized
  int attempts;
  wpa_os_time last_attempt;
  int pbc_active;
  uint8_t uuid[16];  // zero when the AP sent none
};

// 1 (enrollee) for a push-button or PIN enrollee network, else 2 (registrar).
int wps_request_type(const wpa_network* network);
// 1 use the BSS, 0 do not, -1 no WPS decision.
int wps_bss_usable(wpa_iface* iface, wpa_network* network, wpa_bss_entry* bss);
int wps_bss_matches_network(wpa_iface* iface, wpa_network* network, wpa_bss_entry* bss);
// 1 when another AP in push-button mode, not the same device, was seen.
int wps_pbc_overlap_check(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network);
void wps_report_pbc_overlap(wpa_iface* iface);
void wps_report_ap_available(wpa_iface* iface);
int wps_network_pending(wpa_iface* iface);
int wps_reenable_timer_pending(wpa_iface* iface);
void wps_update_ap_list(wpa_iface* iface, const wpa_scan_result_list* results);
void wps_count_ap_attempt(wpa_iface* iface, const uint8_t* bssid);
// The text form of the WPS vendor elements among the elements; the octets written, 0 without a
// WPS element, -1 when it does not parse.
int wps_ie_to_text(const uint8_t* ies, size_t len, char* buf, char* end);
