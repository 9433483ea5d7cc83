// Recording stand-ins for the operations of modules not built yet.
#include "supplicant/stand_ins.h"

#include <cstdlib>
#include <cstring>

#include "supplicant/radio.h"
#include "supplicant/wpa_iface.h"
#include "utils/os.h"

wpa_stand_in_log wpa_stand_in_calls;

namespace {
const char* failingName;
}  // namespace

void wpa_stand_in_reset() {
  wpa_stand_in_calls = {};
  failingName = nullptr;
}

void wpa_stand_in_fail(const char* name) { failingName = name; }

int wpa_stand_in_record(const char* name) {
  if (wpa_stand_in_calls.count < 128) wpa_stand_in_calls.calls[wpa_stand_in_calls.count] = name;
  wpa_stand_in_calls.count++;
  return failingName && strcmp(failingName, name) == 0;
}

// ---- Control interface.

wpa_ctrl_iface* wpa_ctrl_iface_create(wpa_iface* iface) {
  if (wpa_stand_in_record("wpa_ctrl_iface_create")) return nullptr;
  auto* ctrl = static_cast<wpa_ctrl_iface*>(wpa_alloc_zeroed(sizeof(wpa_ctrl_iface)));
  if (!ctrl) return nullptr;
  ctrl->iface = iface;
  ctrl->sock = -1;
  return ctrl;
}

void wpa_ctrl_iface_free(wpa_ctrl_iface* ctrl) {
  wpa_stand_in_record("wpa_ctrl_iface_free");
  free(ctrl);
}

void wpa_ctrl_iface_wait_attach(wpa_ctrl_iface*) { wpa_stand_in_record("wpa_ctrl_iface_wait_attach"); }

wpa_ctrl_iface_global* wpa_ctrl_iface_global_create(wpa_global_state* global) {
  if (wpa_stand_in_record("wpa_ctrl_iface_global_create")) return nullptr;
  auto* ctrl = static_cast<wpa_ctrl_iface_global*>(wpa_alloc_zeroed(sizeof(wpa_ctrl_iface_global)));
  if (!ctrl) return nullptr;
  ctrl->global = global;
  ctrl->sock = -1;
  return ctrl;
}

void wpa_ctrl_iface_global_free(wpa_ctrl_iface_global* ctrl) {
  wpa_stand_in_record("wpa_ctrl_iface_global_free");
  free(ctrl);
}

// ---- RSN key machine.

void wpa_key_machine_free(wpa_key_machine* machine) {
  wpa_stand_in_record("wpa_key_machine_free");
  free(machine);
}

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

void wpa_set_network_config(wpa_key_machine*, const void*) { wpa_stand_in_record("wpa_set_network_config"); }

void wpa_pmksa_cache_flush(wpa_key_machine*) { wpa_stand_in_record("wpa_pmksa_cache_flush"); }

void wpa_flush_pmksa_for_network(wpa_key_machine*, wpa_network*) {
  wpa_stand_in_record("wpa_flush_pmksa_for_network");
}

// ---- PMKSA cache and pre-authentication.

void rsn_preauth_stop(wpa_key_machine*) { wpa_stand_in_record("rsn_preauth_stop"); }
void rsn_clear_preauth_candidates(wpa_key_machine*) { wpa_stand_in_record("rsn_clear_preauth_candidates"); }

// ---- IEEE 802.1X supplicant machine.

void eapol_machine_free(eapol_machine* machine) {
  wpa_stand_in_record("eapol_machine_free");
  free(machine);
}

void eapol_set_smartcard_context(eapol_machine* machine, void* scard_ctx) {
  wpa_stand_in_record("eapol_set_smartcard_context");
  if (machine) machine->scard_ctx = scard_ctx;
}

void eapol_invalidate_cached_session(eapol_machine*) { wpa_stand_in_record("eapol_invalidate_cached_session"); }

void eapol_set_eap_success(eapol_machine* machine, int success) {
  wpa_stand_in_record("eapol_set_eap_success");
  if (machine) machine->eap_success = success;
}

void eapol_set_config(eapol_machine*, const void*, const void*) { wpa_stand_in_record("eapol_set_config"); }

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

// ---- BSS table.

int wpa_bss_init(wpa_iface* iface) {
  wpa_stand_in_record("wpa_bss_init");
  wpa_list_init(&iface->bss);
  wpa_list_init(&iface->bss_id);
  return 0;
}

void wpa_bss_deinit(wpa_iface*) { wpa_stand_in_record("wpa_bss_deinit"); }
void wpa_bss_flush_by_age(wpa_iface*, int) { wpa_stand_in_record("wpa_bss_flush_by_age"); }

// ---- Scanning.

void wpa_iface_set_default_scan_ies(wpa_iface*) { wpa_stand_in_record("wpa_iface_set_default_scan_ies"); }
void wpa_iface_cancel_scan_request(wpa_iface*) { wpa_stand_in_record("wpa_iface_cancel_scan_request"); }
void wpa_iface_req_scan(wpa_iface*, int, int) { wpa_stand_in_record("wpa_iface_req_scan"); }
void wpa_iface_clear_mac_rand(wpa_iface*, unsigned) { wpa_stand_in_record("wpa_iface_clear_mac_rand"); }
void wpa_iface_stop_sched_scan(wpa_iface*) { wpa_stand_in_record("wpa_iface_stop_sched_scan"); }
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

// ---- Interface core.

void wpa_iface_set_state(wpa_iface* iface, int state) {
  wpa_stand_in_record("wpa_iface_set_state");
  iface->wpa_state = state;
}

int wpa_iface_driver_init(wpa_iface*) { return wpa_stand_in_record("wpa_iface_driver_init") ? -1 : 0; }
void wpa_iface_deauth(wpa_iface*, int) { wpa_stand_in_record("wpa_iface_deauth"); }
void wpa_iface_clear_keys(wpa_iface*, const uint8_t*) { wpa_stand_in_record("wpa_iface_clear_keys"); }
void wpa_iface_cancel_auth_timeout(wpa_iface*) { wpa_stand_in_record("wpa_iface_cancel_auth_timeout"); }
void wpa_iface_clear_cipher_state(wpa_iface*) { wpa_stand_in_record("wpa_iface_clear_cipher_state"); }
int wpa_iface_set_ext_password(wpa_iface*) { return wpa_stand_in_record("wpa_iface_set_ext_password") ? -1 : 0; }
void wpa_iface_update_config(wpa_iface*) { wpa_stand_in_record("wpa_iface_update_config"); }

int wpa_iface_attach_key_machine(wpa_iface* iface) {
  if (wpa_stand_in_record("wpa_iface_attach_key_machine")) return -1;
  auto* machine = static_cast<wpa_key_machine*>(wpa_alloc_zeroed(sizeof(wpa_key_machine)));
  if (!machine) return -1;
  machine->pmk_lifetime = 43200;
  machine->reauth_threshold = 70;
  machine->sa_timeout = 60;
  iface->wpa = machine;
  return 0;
}

int wpa_iface_attach_eapol_machine(wpa_iface* iface) {
  if (wpa_stand_in_record("wpa_iface_attach_eapol_machine")) return -1;
  auto* machine = static_cast<eapol_machine*>(wpa_alloc_zeroed(sizeof(eapol_machine)));
  if (!machine) return -1;
  machine->ctx = iface;
  iface->eapol = machine;
  return 0;
}

void wpa_bssid_blacklist_clear(wpa_iface*) { wpa_stand_in_record("wpa_bssid_blacklist_clear"); }
