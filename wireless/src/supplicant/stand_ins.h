#pragma once
// Operations of modules not built yet, under their own names and signatures, grouped by module.
// Each records its call (its name) so tests can see what the built modules asked of them and in
// which order; a test can make one named call fail. The modules replace them in place when they
// are built.
#include <cstddef>
#include <cstdint>

struct wpa_global_state;
struct wpa_iface;
struct wpa_network;
struct wpa_wowlan_triggers;

struct wpa_stand_in_log {
  const char* calls[128];
  int count;  // calls past the array's end are counted, not kept
};
extern wpa_stand_in_log wpa_stand_in_calls;
// Clears the record and the failing name.
void wpa_stand_in_reset();
// The stand-in (or recorded call) of that name fails from now on; null fails none.
void wpa_stand_in_fail(const char* name);
// Records a call; 1 when the test made that name fail. For the recording back-ends of tests too.
int wpa_stand_in_record(const char* name);

// ---- Control interface: records without sockets.
struct wpa_ctrl_iface {
  wpa_iface* iface;
  int sock;  // -1: no socket
};
struct wpa_ctrl_iface_global {
  wpa_global_state* global;
  int sock;
};
wpa_ctrl_iface* wpa_ctrl_iface_create(wpa_iface* iface);
void wpa_ctrl_iface_free(wpa_ctrl_iface* ctrl);
void wpa_ctrl_iface_wait_attach(wpa_ctrl_iface* ctrl);
wpa_ctrl_iface_global* wpa_ctrl_iface_global_create(wpa_global_state* global);
void wpa_ctrl_iface_global_free(wpa_ctrl_iface_global* ctrl);

// ---- RSN key machine: the values the lifecycle hands it, with the parameter limits.
struct eapol_machine;
struct wpa_key_machine {
  char ifname[100];
  char bridge_ifname[16];
  int fast_reauth;
  unsigned pmk_lifetime;      // 43200
  unsigned reauth_threshold;  // 70
  unsigned sa_timeout;        // 60
  eapol_machine* eapol;
  void* scard_ctx;
};
// Parameter ids of wpa_set_parameter.
enum { RSNA_PMK_LIFETIME = 0, RSNA_PMK_REAUTH_THRESHOLD = 1, RSNA_SA_TIMEOUT = 2 };
void wpa_key_machine_free(wpa_key_machine* machine);
void wpa_set_interface_names(wpa_key_machine* machine, const char* ifname, const char* bridge_ifname);
void wpa_set_fast_reauth(wpa_key_machine* machine, int fast_reauth);
// 0, or -1 for a lifetime or SA timeout of 0 or a threshold outside 1..100 (the old value stays).
int wpa_set_parameter(wpa_key_machine* machine, int id, unsigned value);
void wpa_set_eapol_machine(wpa_key_machine* machine, eapol_machine* eapol);
void wpa_set_smartcard_context(wpa_key_machine* machine, void* scard_ctx);
void wpa_set_network_config(wpa_key_machine* machine, const void* config);
void wpa_pmksa_cache_flush(wpa_key_machine* machine);
// Drops the PMKSA cache entries of a network.
void wpa_flush_pmksa_for_network(wpa_key_machine* machine, wpa_network* network);

// ---- PMKSA cache and pre-authentication.
void rsn_preauth_stop(wpa_key_machine* machine);
void rsn_clear_preauth_candidates(wpa_key_machine* machine);

// ---- IEEE 802.1X supplicant machine.
struct eapol_machine {
  void* ctx;
  void* scard_ctx;
  int eap_success;
};
void eapol_machine_free(eapol_machine* machine);
void eapol_set_smartcard_context(eapol_machine* machine, void* scard_ctx);
void eapol_invalidate_cached_session(eapol_machine* machine);
void eapol_set_eap_success(eapol_machine* machine, int success);
void eapol_set_config(eapol_machine* machine, const void* eap_config, const void* settings);

// ---- WPS.
struct wps_device_context {
  wpa_iface* iface;
};
int wps_interface_init(wpa_iface* iface);
void wps_interface_deinit(wpa_iface* iface);
// Whether termination has to wait for WPS: never.
int wps_stub_zero(wpa_iface* iface);
// Reports access points that offer WPS after scan results were processed.
void wps_report_ap_available(wpa_iface* iface);

// ---- BSS table.
int wpa_bss_init(wpa_iface* iface);
void wpa_bss_deinit(wpa_iface* iface);
void wpa_bss_flush_by_age(wpa_iface* iface, int age);

// ---- Scanning, scheduled scan and scan plans.
void wpa_iface_set_default_scan_ies(wpa_iface* iface);
void wpa_iface_cancel_scan_request(wpa_iface* iface);
void wpa_iface_req_scan(wpa_iface* iface, int sec, int usec);
void wpa_iface_clear_mac_rand(wpa_iface* iface, unsigned kinds);
void wpa_iface_stop_sched_scan(wpa_iface* iface);
int wpa_parse_sched_scan_plans(wpa_iface* iface, const char* text);

// ---- Background scan and wake-on-WLAN.
void bgscan_deinit(wpa_iface* iface);
// The seven triggers, one flag each; also the back-end's capability record.
struct wpa_wowlan_triggers {
  uint8_t any;
  uint8_t disconnect;
  uint8_t magic_pkt;
  uint8_t gtk_rekey_failure;
  uint8_t eap_identity_req;
  uint8_t four_way_handshake;
  uint8_t rfkill_release;
};
// A new record (free()), or null.
wpa_wowlan_triggers* wpa_parse_wowlan_triggers(const char* text, const wpa_wowlan_triggers* capa);

// ---- Radio measurement and WMM admission control.
void wpa_rrm_reset(wpa_iface* iface);
void wmm_ac_deinit(wpa_iface* iface);

// ---- Interface core and its glue to the machines: the attach operations create the stand-in
// machines, wpa_iface_set_state stores the state, the others do nothing.
void wpa_iface_set_state(wpa_iface* iface, int state);
int wpa_iface_driver_init(wpa_iface* iface);
void wpa_iface_deauth(wpa_iface* iface, int reason_code);
void wpa_iface_clear_keys(wpa_iface* iface, const uint8_t* addr);
void wpa_iface_cancel_auth_timeout(wpa_iface* iface);
void wpa_iface_clear_cipher_state(wpa_iface* iface);
int wpa_iface_set_ext_password(wpa_iface* iface);
void wpa_iface_update_config(wpa_iface* iface);
int wpa_iface_attach_key_machine(wpa_iface* iface);
int wpa_iface_attach_eapol_machine(wpa_iface* iface);
void wpa_bssid_blacklist_clear(wpa_iface* iface);
