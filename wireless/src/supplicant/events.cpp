// The back-ends' events. Every event is logged for the tests (wpa_driver_events); of the
// handling only the association without payload is built, the path of the wired port, where
// the scan itself reports the association. The other events are the dispatcher's still to come.
#include <cstring>

#include "crypto/random_pool.h"
#include "rsn/wpa_common.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/connect.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/notify.h"
#include "supplicant/stand_ins.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/message.h"

namespace {

void logEvent(wpa_event_type event, const wpa_event_data* data) {
  if (wpa_driver_events.count >= 32) return;
  wpa_driver_event_record& r = wpa_driver_events.events[wpa_driver_events.count++];
  r = {static_cast<int>(event), 0, 0};
  if (data && event == WPA_EVENT_DEAUTH) {
    r.reason_code = data->deauth_info.reason_code;
    r.locally_generated = data->deauth_info.locally_generated;
  } else if (data && event == WPA_EVENT_DISASSOC) {
    r.reason_code = data->disassoc_info.reason_code;
    r.locally_generated = data->disassoc_info.locally_generated;
  }
}

bool temporarilyDisabled(const wpa_network* n) {
  if (n->disabled_until.sec == 0 && n->disabled_until.usec == 0) return false;
  wpa_os_time now{};
  wpa_os_rel_time(&now);
  return wpa_os_time_before(&now, &n->disabled_until);
}

// Keys stay on a static-key network: NONE, WPA-NONE, and IEEE8021X without dynamic WEP keys.
bool keepsKeys(const wpa_iface* iface) {
  if (iface->key_mgmt == WPA_KEY_MGMT_NONE || iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE) return true;
  return iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA && iface->current_ssid &&
         !(iface->current_ssid->eapol_flags & 0x3);
}

bool wpaType(const wpa_network* n) {
  return (n->key_mgmt & ~(WPA_KEY_MGMT_NONE | WPA_KEY_MGMT_IEEE8021X_NO_WPA | WPA_KEY_MGMT_WPS)) != 0;
}

// Takes the network of the new BSSID; false when the association has to be undone.
bool selectAssociatedNetwork(wpa_iface* iface) {
  wpa_network* network = wpa_iface_current_network(iface);
  if (!network) {
    wpa_message(iface, WPA_MSG_INFO, "No network configuration found for the current AP");
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    return false;
  }
  if (wpa_network_disabled(iface, network) || wpa_iface_bssid_disallowed(iface, iface->bssid) ||
      wpa_iface_ssid_disallowed(iface, network->ssid, network->ssid_len) || temporarilyDisabled(network)) {
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    return false;
  }
  if (wpaType(network))
    wpa_stand_in_record("wpa_iface_set_suites");
  else
    wpa_iface_set_non_wpa_policy(iface, network);
  const bool changed = iface->current_ssid != network;
  if (iface->current_ssid && changed) eapol_invalidate_cached_session(iface->eapol);
  iface->current_ssid = network;
  iface->current_bss = wpa_bss_find(iface, iface->bssid, network->ssid, network->ssid_len);
  wpa_iface_set_km_network(iface, network);
  wpa_iface_configure_eapol(iface);
  if (changed) wpa_notify_network_changed(iface);
  return true;
}

void associated(wpa_iface* iface) {
  uint8_t bssid[6];
  if (!iface->driver->read_bssid || iface->driver->read_bssid(iface->drv_priv, bssid) < 0) {
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    return;
  }
  wpa_iface_set_state(iface, WPA_ASSOCIATED);
  if (memcmp(bssid, iface->bssid, 6) != 0) {
    random_mix_event(bssid, 6);
    memcpy(iface->bssid, bssid, 6);
    memset(iface->pending_bssid, 0, 6);
    wpa_notify_bssid_changed(iface);
    if (!keepsKeys(iface)) wpa_iface_clear_keys(iface, bssid);
    if (!selectAssociatedNetwork(iface)) return;
  }
  const uint8_t* b = bssid;
  wpa_message(iface, WPA_MSG_INFO, "Associated with %02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
              b[5]);
  wpa_notify_associated(iface->wpa, bssid);
  // No payload, so no authorization from the back-end: a new 802.1X authentication.
  eapol_set_port_enabled(iface->eapol, 0);
  eapol_set_port_valid(iface->eapol, 0);
  if (wpa_key_mgmt_psk(iface->key_mgmt)) eapol_set_eap_success(iface->eapol, 0);
  eapol_set_port_enabled(iface->eapol, 1);
  iface->eapol_received = 0;
  const bool ibss = iface->current_ssid && iface->current_ssid->mode == WPA_MODE_IBSS;
  if (iface->key_mgmt == WPA_KEY_MGMT_NONE || iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE || ibss) {
    wpa_iface_cancel_auth_timeout(iface);
    wpa_iface_set_state(iface, WPA_COMPLETED);
  } else {
    wpa_iface_arm_auth_timeout(iface, 10, 0);
  }
  wpa_iface_cancel_scan_request(iface);
  if (iface->drv_flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) {
    if (wpa_key_mgmt_psk(iface->key_mgmt)) {
      wpa_iface_cancel_auth_timeout(iface);
      wpa_iface_set_state(iface, WPA_COMPLETED);
      eapol_set_port_valid(iface->eapol, 1);
      eapol_set_eap_success(iface->eapol, 1);
    } else if (wpa_key_mgmt_8021x(iface->key_mgmt)) {
      eapol_set_port_valid(iface->eapol, 1);
    }
  }
  // A frame that came before the association counts only when it is fresh and from the
  // BSSID; on a wired port it never is (the PAE group address sends nothing).
  iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_FROM_BSSID);
  if (iface->pending_eapol_rx) {
    wpa_os_time now{}, age{};
    wpa_os_rel_time(&now);
    wpa_os_time_sub(&now, &iface->pending_eapol_rx_time, &age);
    if (age.sec == 0 && age.usec < 100000 && memcmp(iface->pending_eapol_rx_src, bssid, 6) == 0)
      wpa_eapol_receive(iface, iface->pending_eapol_rx_src, wpa_bytebuf_head(iface->pending_eapol_rx),
                        wpa_bytebuf_len(iface->pending_eapol_rx));
    wpa_bytebuf_release(iface->pending_eapol_rx);
    iface->pending_eapol_rx = nullptr;
  }
}

}  // namespace

void wpa_iface_driver_event(void* ctx, wpa_event_type event, wpa_event_data* data) {
  wpa_stand_in_record("wpa_iface_driver_event");
  logEvent(event, data);
  auto* iface = static_cast<wpa_iface*>(ctx);
  if (event == WPA_EVENT_ASSOC && !data && iface && iface->driver) associated(iface);
}
