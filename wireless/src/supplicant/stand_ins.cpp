// Recording stand-ins for the operations of modules not built yet.
#include "supplicant/stand_ins.h"

#include <cstdlib>
#include <cstring>

#include "supplicant/config.h"
#include "supplicant/iface_core.h"
#include "supplicant/radio.h"
#include "supplicant/wpa_iface.h"
#include "utils/os.h"

wpa_stand_in_log wpa_stand_in_calls;
wpa_driver_event_log wpa_driver_events;
wpa_scan_request_log wpa_scan_requests;

namespace {
const char* failingName;
}  // namespace

void wpa_stand_in_reset() {
  wpa_stand_in_calls = {};
  failingName = nullptr;
  wpa_driver_events = {};
  wpa_scan_requests = {};
}

void wpa_stand_in_fail(const char* name) { failingName = name; }

int wpa_stand_in_record(const char* name) {
  if (wpa_stand_in_calls.count < 128) wpa_stand_in_calls.calls[wpa_stand_in_calls.count] = name;
  wpa_stand_in_calls.count++;
  return failingName && strcmp(failingName, name) == 0;
}

// ---- RSN key machine.

void wpa_set_interface_names(wpa_key_machine* machine, const char* ifname, const char* bridge_ifname) {
  wpa_stand_in_record("wpa_set_interface_names");
  if (!machine) return;
  wpa_str_copy_bounded(machine->ifname, ifname ? ifname : "", sizeof machine->ifname);
  wpa_str_copy_bounded(machine->bridge_ifname, bridge_ifname ? bridge_ifname : "", sizeof machine->bridge_ifname);
}

void wpa_set_fast_reauth(wpa_key_machine* machine, int fast_reauth) {
  wpa_stand_in_record("wpa_set_fast_reauth");
  if (machine) machine->fast_reauth = fast_reauth;
}

int wpa_set_parameter(wpa_key_machine* machine, int id, unsigned value) {
  static const char* const kNames[] = {"wpa_set_parameter(0)", "wpa_set_parameter(1)", "wpa_set_parameter(2)"};
  const bool failing = wpa_stand_in_record(id >= 0 && id <= 2 ? kNames[id] : "wpa_set_parameter");
  if (!machine) return -1;
  if (failing) return -1;
  switch (id) {
    case RSNA_PMK_LIFETIME:
      if (value == 0) return -1;
      machine->pmk_lifetime = value;
      return 0;
    case RSNA_PMK_REAUTH_THRESHOLD:
      if (value < 1 || value > 100) return -1;
      machine->reauth_threshold = value;
      return 0;
    case RSNA_SA_TIMEOUT:
      if (value == 0) return -1;
      machine->sa_timeout = value;
      return 0;
    default:
      return 0;
  }
}

void wpa_set_eapol_machine(wpa_key_machine* machine, eapol_machine* eapol) {
  wpa_stand_in_record("wpa_set_eapol_machine");
  if (machine) machine->eapol = eapol;
}

void wpa_set_smartcard_context(wpa_key_machine* machine, void* scard_ctx) {
  wpa_stand_in_record("wpa_set_smartcard_context");
  if (machine) machine->scard_ctx = scard_ctx;
}

void wpa_pmksa_cache_flush(wpa_key_machine*) { wpa_stand_in_record("wpa_pmksa_cache_flush"); }

void wpa_flush_pmksa_for_network(wpa_key_machine*, wpa_network*) {
  wpa_stand_in_record("wpa_flush_pmksa_for_network");
}

// ---- PMKSA cache and pre-authentication.

void rsn_preauth_stop(wpa_key_machine*) { wpa_stand_in_record("rsn_preauth_stop"); }
void rsn_clear_preauth_candidates(wpa_key_machine*) { wpa_stand_in_record("rsn_clear_preauth_candidates"); }

// ---- IEEE 802.1X supplicant machine.


// ---- WPS.

int wps_interface_init(wpa_iface* iface) {
  if (wpa_stand_in_record("wps_interface_init")) return -1;
  iface->wps = static_cast<wps_device_context*>(wpa_alloc_zeroed(sizeof(wps_device_context)));
  if (!iface->wps) return -1;
  iface->wps->iface = iface;
  return 0;
}

void wps_interface_deinit(wpa_iface* iface) {
  wpa_stand_in_record("wps_interface_deinit");
  free(iface->wps);
  iface->wps = nullptr;
}
int wps_stub_zero(wpa_iface*) { return 0; }
void wps_report_ap_available(wpa_iface*) { wpa_stand_in_record("wps_report_ap_available"); }

// ---- Scanning.

void wpa_iface_set_default_scan_ies(wpa_iface*) { wpa_stand_in_record("wpa_iface_set_default_scan_ies"); }
void wpa_iface_clear_mac_rand(wpa_iface*, unsigned) { wpa_stand_in_record("wpa_iface_clear_mac_rand"); }
int wpa_parse_sched_scan_plans(wpa_iface*, const char*) {
  return wpa_stand_in_record("wpa_parse_sched_scan_plans") ? -1 : 0;
}

// ---- Background scan and wake-on-WLAN.

void bgscan_deinit(wpa_iface*) { wpa_stand_in_record("bgscan_deinit"); }

wpa_wowlan_triggers* wpa_parse_wowlan_triggers(const char* text, const wpa_wowlan_triggers*) {
  if (wpa_stand_in_record("wpa_parse_wowlan_triggers") || !text) return nullptr;
  return static_cast<wpa_wowlan_triggers*>(wpa_alloc_zeroed(sizeof(wpa_wowlan_triggers)));
}

// ---- Radio measurement and WMM admission control.

void wpa_rrm_reset(wpa_iface*) { wpa_stand_in_record("wpa_rrm_reset"); }
void wmm_ac_deinit(wpa_iface*) { wpa_stand_in_record("wmm_ac_deinit"); }

// ---- Key machine and 802.1X machine.

namespace {
int storeIe(uint8_t** copy, size_t* copy_len, const uint8_t* ie, size_t len) {
  free(*copy);
  *copy = nullptr;
  *copy_len = 0;
  if (!ie || len == 0) return 0;
  *copy = static_cast<uint8_t*>(malloc(len));
  if (!*copy) return -1;
  memcpy(*copy, ie, len);
  *copy_len = len;
  return 0;
}
}  // namespace

wpa_key_machine* wpa_key_machine_create(wpa_key_machine_callbacks* callbacks) {
  if (wpa_stand_in_record("wpa_key_machine_create")) return nullptr;
  auto* machine = static_cast<wpa_key_machine*>(wpa_alloc_zeroed(sizeof(wpa_key_machine)));
  if (!machine) return nullptr;
  machine->cb = callbacks;
  machine->pmk_lifetime = 43200;
  machine->reauth_threshold = 70;
  machine->sa_timeout = 60;
  return machine;
}

void wpa_key_machine_free(wpa_key_machine* machine) {
  wpa_stand_in_record("wpa_key_machine_free");
  if (!machine) return;
  free(machine->ap_wpa_ie);
  free(machine->ap_rsn_ie);
  free(machine->cb);
  free(machine);
}

void wpa_set_own_address(wpa_key_machine* machine, const uint8_t* addr) {
  if (!machine) return;
  wpa_stand_in_record("wpa_set_own_address");
  memcpy(machine->own_addr, addr, 6);
}

void wpa_set_network_config(wpa_key_machine* machine, const wpa_km_network_settings* settings) {
  if (!machine) return;
  wpa_stand_in_record("wpa_set_network_config");
  machine->network_calls++;
  if (settings)
    machine->network = *settings;
  else
    machine->network = {};
}

int wpa_set_ap_wpa_ie(wpa_key_machine* machine, const uint8_t* ie, size_t len) {
  if (!machine) return -1;
  wpa_stand_in_record("wpa_set_ap_wpa_ie");
  return storeIe(&machine->ap_wpa_ie, &machine->ap_wpa_ie_len, ie, len);
}

int wpa_set_ap_rsn_ie(wpa_key_machine* machine, const uint8_t* ie, size_t len) {
  if (!machine) return -1;
  wpa_stand_in_record("wpa_set_ap_rsn_ie");
  return storeIe(&machine->ap_rsn_ie, &machine->ap_rsn_ie_len, ie, len);
}

void wpa_notify_associated(wpa_key_machine* machine, const uint8_t*) {
  if (machine) wpa_stand_in_record("wpa_notify_associated");
}

int wpa_set_own_ie(wpa_key_machine* machine, const uint8_t*, size_t) {
  if (!machine) return -1;
  wpa_stand_in_record("wpa_set_own_ie");
  return 0;
}

void wpa_clear_current_pmksa(wpa_key_machine* machine) {
  if (!machine) return;
  wpa_stand_in_record("wpa_clear_current_pmksa");
  machine->cur_pmksa = nullptr;
}

void wpa_notify_disassociated(wpa_key_machine* machine) {
  if (!machine) return;
  wpa_stand_in_record("wpa_notify_disassociated");
  machine->disassociated++;
}

int wpa_receive_eapol_key(wpa_key_machine* machine, const uint8_t* src, const uint8_t*, size_t) {
  if (!machine) return -1;
  wpa_stand_in_record("wpa_receive_eapol_key");
  machine->eapol_key_frames++;
  memcpy(machine->last_src, src, 6);
  return 0;
}

pmksa_entry* wpa_get_current_pmksa(wpa_key_machine* machine) { return machine ? machine->cur_pmksa : nullptr; }

void wpa_abort_cached_pmksa(wpa_key_machine* machine) {
  if (!machine) return;
  wpa_stand_in_record("wpa_abort_cached_pmksa");
  machine->cur_pmksa = nullptr;
}

// ---- Driver events, scanning, selection, background scan, BSS lookups and WPS answers.


void wpa_iface_cancel_delayed_rescan(wpa_iface*) { wpa_stand_in_record("wpa_iface_cancel_delayed_rescan"); }

void wpa_iface_apply_scan_interval(wpa_iface* iface, int seconds) {
  wpa_stand_in_record("wpa_iface_apply_scan_interval");
  iface->scan_interval = seconds;
}

int wpa_iface_usable_networks(wpa_iface* iface) {
  if (!iface->conf) return 0;
  int count = 0;
  for (wpa_network* n = iface->conf->networks; n; n = n->next)
    if (!wpa_network_disabled(iface, n)) count++;
  if (iface->conf->credentials && iface->conf->interworking && iface->conf->auto_interworking) count++;
  return count;
}

int wpa_iface_refresh_scan_results(wpa_iface*) {
  wpa_stand_in_record("wpa_iface_refresh_scan_results");
  return -1;
}

int wpa_iface_req_sched_scan(wpa_iface*) {
  wpa_stand_in_record("wpa_iface_req_sched_scan");
  return 0;
}
void wpa_iface_stop_sched_scan(wpa_iface*) { wpa_stand_in_record("wpa_iface_stop_sched_scan"); }
int wpa_iface_reuse_recent_scan(wpa_iface*) {
  wpa_stand_in_record("wpa_iface_reuse_recent_scan");
  return -1;
}
int bgscan_init(wpa_iface*, wpa_network*, const char*) {
  wpa_stand_in_record("bgscan_init");
  return -1;
}

int wps_handle_eap_end(wpa_iface*) {
  wpa_stand_in_record("wps_handle_eap_end");
  return 0;
}
void wps_update_device_config(wpa_iface*) { wpa_stand_in_record("wps_update_device_config"); }
int wps_ie_mac_authorized(const wpa_bss_entry*, const uint8_t*) { return 0; }
int wps_bss_is_version2(const wpa_bss_entry*) { return 0; }
