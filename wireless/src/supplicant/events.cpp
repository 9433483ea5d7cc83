// The back-ends' events: associations, disconnections, rejections, TKIP countermeasures, scan
// results and the selection they lead to, interface and channel changes. A test's recorder sees
// every event first (supplicant/observer.h).
#include "supplicant/events.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "crypto/random_pool.h"
#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "l2_packet/l2_packet.h"
#include "rsn/wpa_common.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/connect.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "supplicant/notify.h"
#include "supplicant/observer.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/select.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/text.h"

namespace {

constexpr uint8_t kRrmEnabledCaps = 70;  // the RM-enabled-capabilities element

// A bit tested in the back-end's drv_flags. When it is set, associated() installs the WPA-NONE key
// or the static WEP keys only after the association is done.
constexpr uint64_t kSetKeysAfterAssocDone = 0x80;

// Compares the six address bytes with zeros. Callers use this to choose between bssid and
// pending_bssid, and to decide whether there is any peer address at all.
bool isZero(const uint8_t* a) {
  static const uint8_t zero[6] = {0};
  return memcmp(a, zero, 6) == 0;
}

// A disabled_until of zero on both fields means no temporary disable. Otherwise the network stays
// blocked while the relative clock is still before that moment. For example, disabled_until 100 s
// and now 99 s gives true, while now 101 s gives false.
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

// A network counts as WPA-type when its key_mgmt has any WPA-family bit or the WPA-NONE bit. Such
// networks get suites negotiated; all others get the non-WPA policy.
bool wpaType(const wpa_network* n) {
  return (n->key_mgmt & WPA_KEY_MGMT_WPA_FAMILY) != 0 || (n->key_mgmt & WPA_KEY_MGMT_WPA_NONE);
}

// With no configuration loaded, ap_scan is taken as 1. That is the mode in which followBssid keeps
// the current network across BSSID changes.
int apScan(const wpa_iface* iface) { return iface->conf ? iface->conf->ap_scan : 1; }

// Finds the current BSS entry for the BSSID, refreshing the table from the back-end once.
wpa_bss_entry* findCurrentBss(wpa_iface* iface, const wpa_network* network) {
  // The first pass searches the existing table: by BSSID plus the network's SSID, then by BSSID
  // alone. Only when that finds nothing is the table refreshed from the back-end. The second pass
  // returns whatever it finds, which may still be null.
  for (int attempt = 0; attempt < 2; attempt++) {
    wpa_bss_entry* bss = network ? wpa_bss_find(iface, iface->bssid, network->ssid, network->ssid_len) : nullptr;
    if (!bss) bss = wpa_bss_find_latest_by_bssid(iface, iface->bssid);
    if (bss || attempt) return bss;
    wpa_iface_refresh_scan_results(iface);
  }
  return nullptr;
}

// Takes the network of the new BSSID; false when the association has to be undone.
bool selectAssociatedNetwork(wpa_iface* iface) {
  // The network is chosen from the configuration that matches the current association. With no
  // match, the back-end's association is undone by a deauthentication.
  wpa_network* network = wpa_iface_current_network(iface);
  if (!network) {
    wpa_message(iface, WPA_MSG_INFO, "No network configuration found for the current AP");
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    return false;
  }
  // The back-end has already associated, so a disabled network, a disallowed BSSID or SSID, or a
  // temporary disable is undone by deauthenticating rather than by refusing.
  if (wpa_network_disabled(iface, network) || wpa_iface_bssid_disallowed(iface, iface->bssid) ||
      wpa_iface_ssid_disallowed(iface, network->ssid, network->ssid_len) || temporarilyDisabled(network)) {
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    return false;
  }
  wpa_bss_entry* bss = findCurrentBss(iface, network);
  // For WPA-type networks, the suites are computed against the BSS entry, which may be null. len
  // starts at the 80-byte buffer capacity.
  if (wpaType(network)) {
    uint8_t ie[80];
    size_t len = sizeof ie;
    wpa_iface_set_suites(iface, bss, network, ie, &len);
  } else {
    wpa_iface_set_non_wpa_policy(iface, network);
  }
  // changed must be computed before current_ssid is overwritten. The cached EAP session is dropped
  // only when switching from one network to another, not when a network is first set.
  const bool changed = iface->current_ssid != network;
  if (iface->current_ssid && changed) eapol_invalidate_cached_session(iface->eapol);
  iface->current_ssid = network;
  iface->current_bss = bss;
  // The key machine and the EAPOL configuration are updated only after current_ssid and
  // current_bss hold the new network. The change notification comes last.
  wpa_iface_set_km_network(iface, network);
  wpa_iface_configure_eapol(iface);
  if (changed) wpa_notify_network_changed(iface);
  return true;
}

// The BSSID changed under `ap_scan` 1 with a current network: the current BSS, and the network
// anew when the back-end reports another SSID. False when the association has to be undone.
bool followBssid(wpa_iface* iface) {
  // Outside ap_scan 1, or with no current network, the network is always chosen anew. A current
  // network with no SSID accepts any SSID, so no read is needed. A failed SSID read also keeps the
  // network.
  if (apScan(iface) == 1 && iface->current_ssid) {
    wpa_network* network = iface->current_ssid;
    iface->current_bss = findCurrentBss(iface, network);
    if (!network->ssid_len) return true;
    uint8_t ssid[32];
    const int len = iface->driver->read_ssid ? iface->driver->read_ssid(iface->drv_priv, ssid) : -1;
    if (len < 0) {
      wpa_message(iface, WPA_MSG_INFO, "Failed to read SSID from driver");
      return true;
    }
    // The SSID is still the same only when both length and bytes match. Any difference is logged
    // and falls through to a full reselection.
    if (static_cast<size_t>(len) == network->ssid_len && memcmp(ssid, network->ssid, network->ssid_len) == 0)
      return true;
    wpa_message(iface, WPA_MSG_DEBUG, "Driver-initiated BSS selection changed the SSID to %s",
                wpa_ssid_to_text(ssid, static_cast<size_t>(len)));
  }
  return selectAssociatedNetwork(iface);
}

// Walks the elements as ID/length pairs. The loop stops when fewer than two bytes remain or when a
// declared length runs past the end, so a truncated last element is never read. It returns the
// first RSN element with a body of at least 2 bytes, or the first ID-221 element whose body begins
// with wpaPrefix or osenPrefix.
const uint8_t* findOwnElement(const uint8_t* ies, size_t len) {
  const uint8_t* pos = ies;
  const uint8_t* end = ies + len;
  static const uint8_t wpaPrefix[6] = {0x00, 0x50, 0xf2, 0x01, 0x01, 0x00};
  static const uint8_t osenPrefix[4] = {0x50, 0x6f, 0x9a, 0x12};
  // For example, with 10 bytes and a first length of 8, 8 <= 10-0-2 passes. pos then moves to 10
  // and the loop ends.
  while (end - pos >= 2 && pos[1] <= end - pos - 2) {
    if (pos[0] == WLAN_EID_RSN && pos[1] >= 2) return pos;
    if (pos[0] == 221 && ((pos[1] >= 6 && memcmp(pos + 2, wpaPrefix, 6) == 0) ||
                          (pos[1] >= 4 && memcmp(pos + 2, osenPrefix, 4) == 0)))
      return pos;
    pos += 2 + pos[1];
  }
  return nullptr;
}

// Handles the request elements first. The own element is registered with the key machine. When the
// element is missing or registering it fails, the stored own element is cleared instead.
void assocInfo(wpa_iface* iface, const wpa_assoc_info& info) {
  if (info.req_ies) {
    const uint8_t* own = findOwnElement(info.req_ies, info.req_ies_len);
    if (own && wpa_set_own_ie(iface->wpa, own, 2u + own[1]) == 0) {
      wpa_element_info parsed{};
      if (wpa_parse_wpa_or_rsn_ie(own, 2u + own[1], &parsed) == 0) {
        // PMKIDs sit back to back, 16 bytes each. The first one that selects a cached PMKSA for
        // the current BSSID tells EAPOL that a cached PMK is in use, and the search stops.
        for (size_t i = 0; i < parsed.num_pmkid; i++) {
          if (wpa_select_current_pmksa(iface->wpa, parsed.pmkid + 16 * i, iface->bssid, nullptr, 0) == 0) {
            eapol_note_cached_pmk(iface->eapol);
            break;
          }
        }
      }
    } else {
      wpa_set_own_ie(iface->wpa, nullptr, 0);
    }
  }
  bool found = false;
  if (info.beacon_ies) {
    const uint8_t* wpa = nullptr;
    const uint8_t* rsn = nullptr;
    const uint8_t* pos = info.beacon_ies;
    const uint8_t* end = pos + info.beacon_ies_len;
    static const uint8_t wpaPrefix[6] = {0x00, 0x50, 0xf2, 0x01, 0x01, 0x00};
    // The same bounded walk as findOwnElement, but it keeps the first WPA vendor element and the
    // first RSN element independently.
    while (end - pos >= 2 && pos[1] <= end - pos - 2) {
      if (!wpa && pos[0] == 221 && pos[1] > 5 && memcmp(pos + 2, wpaPrefix, 6) == 0) wpa = pos;
      if (!rsn && pos[0] == WLAN_EID_RSN && pos[1] > 1) rsn = pos;
      pos += 2 + pos[1];
    }
    // Both are passed even when null, so an AP element missing from these beacon IEs clears what
    // the key machine held.
    wpa_set_ap_wpa_ie(iface->wpa, wpa, wpa ? 2u + wpa[1] : 0);
    wpa_set_ap_rsn_ie(iface->wpa, rsn, rsn ? 2u + rsn[1] : 0);
    found = wpa || rsn;
  }
  if (found) iface->ap_ies_from_associnfo = 1;
  // A reported frequency that differs from an earlier, nonzero assoc_freq refreshes the scan
  // results. The first report only records the frequency.
  if (iface->assoc_freq && info.freq && info.freq != iface->assoc_freq) wpa_iface_refresh_scan_results(iface);
  if (info.freq) iface->assoc_freq = info.freq;
}

// Applies an authorization the back-end already completed. Only an ASSOCIATED interface jumps to
// COMPLETED with the port valid and EAP success set. The replay counter and the KCK/KEK are handed
// over in any state while authorized. The subnet status line is logged whether authorized or not.
void authorizedPayload(wpa_iface* iface, const wpa_assoc_info& info) {
  if (info.authorized) {
    if (iface->wpa_state == WPA_ASSOCIATED) {
      wpa_iface_cancel_auth_timeout(iface);
      wpa_iface_set_state(iface, WPA_COMPLETED);
      eapol_set_port_valid(iface->eapol, 1);
      eapol_set_eap_success(iface->eapol, 1);
    }
    if (info.key_replay_ctr) wpa_update_replay_counter(iface->wpa, info.key_replay_ctr);
    if (info.ptk_kck || info.ptk_kek)
      wpa_set_kck_kek(iface->wpa, info.ptk_kck, info.ptk_kck_len, info.ptk_kek, info.ptk_kek_len);
  }
  wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-SUBNET-STATUS-UPDATE status=%u", info.subnet_status);
}

// Order matters here. Pending selection retries are cancelled, association info is applied, and
// the BSSID is confirmed. Then the network is followed, the EAPOL port is reset, timeouts are
// chosen, any early EAPOL frame is replayed, and the authorized payload is applied last.
void associated(wpa_iface* iface, const wpa_event_data* data) {
  wpa_iface_cancel_selection_retry(iface);
  if (data) assocInfo(iface, data->assoc_info);
  uint8_t bssid[6];
  // Without a readable BSSID the association is dropped, but an authorized payload is still
  // processed before returning.
  if (!iface->driver->read_bssid || iface->driver->read_bssid(iface->drv_priv, bssid) < 0) {
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    if (data) authorizedPayload(iface, data->assoc_info);
    return;
  }
  wpa_iface_set_state(iface, WPA_ASSOCIATED);
  bool changed = false;
  // On a new BSSID, the address is mixed into the random pool, stored, and pending_bssid is
  // cleared. Keys are cleared unless the network keeps static keys. If followBssid rejects the
  // network, the function stops after the authorized payload.
  if (memcmp(bssid, iface->bssid, 6) != 0) {
    changed = true;
    random_mix_event(bssid, 6);
    memcpy(iface->bssid, bssid, 6);
    memset(iface->pending_bssid, 0, 6);
    wpa_notify_bssid_changed(iface);
    if (!keepsKeys(iface)) wpa_iface_clear_keys(iface, bssid);
    if (!followBssid(iface)) {
      if (data) authorizedPayload(iface, data->assoc_info);
      return;
    }
  }
  // When the back-end selects the BSS itself, the AP's WPA/RSN elements are refreshed from the
  // current BSS entry. A failed refresh is warned about only when the BSSID actually changed.
  if (apScan(iface) == 1 && (iface->drv_flags & WPA_DRIVER_FLAGS_BSS_SELECTION)) {
    bool updated = false;
    if (iface->current_bss && iface->current_ssid && wpaType(iface->current_ssid)) {
      const uint8_t* wpa = wpa_bss_find_vendor_ie(iface->current_bss, WPA_IE_VENDOR_TYPE);
      const uint8_t* rsn = wpa_bss_find_ie(iface->current_bss, WLAN_EID_RSN);
      updated = wpa_set_ap_wpa_ie(iface->wpa, wpa, wpa ? 2u + wpa[1] : 0) == 0 &&
                wpa_set_ap_rsn_ie(iface->wpa, rsn, rsn ? 2u + rsn[1] : 0) == 0;
    }
    if (!updated && changed) wpa_message(iface, WPA_MSG_WARNING, "WPA/RSN IEs not updated");
  }
  // Radio measurement is in use when the AP offers it (its RM-enabled-capabilities element).
  wpa_rrm_set_in_use(iface, iface->current_bss && wpa_bss_find_ie(iface->current_bss, kRrmEnabledCaps));
  const uint8_t* b = bssid;
  wpa_message(iface, WPA_MSG_INFO, "Associated with %02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
              b[5]);
  wpa_notify_associated(iface->wpa, bssid);
  // Unless the back-end reports the port as authorized, the EAPOL port is disabled and
  // invalidated, so the enable that follows starts from a disabled port.
  const bool authorized = data && data->assoc_info.authorized;
  if (!authorized) {
    eapol_set_port_enabled(iface->eapol, 0);
    eapol_set_port_valid(iface->eapol, 0);
  }
  // EAP success is reset for PSK or authorized associations. authorizedPayload, called at the end,
  // sets it again for the authorized case, which is why that call must come last.
  if (wpa_key_mgmt_psk(iface->key_mgmt) || authorized) eapol_set_eap_success(iface->eapol, 0);
  eapol_set_port_enabled(iface->eapol, 1);
  iface->eapol_received = 0;
  const bool ibss = iface->current_ssid && iface->current_ssid->mode == WPA_MODE_IBSS;
  // Open, WPA-NONE and IBSS connections run no handshake and complete at once. Every other
  // connection gets a 10-second authentication timeout.
  if (iface->key_mgmt == WPA_KEY_MGMT_NONE || iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE || ibss) {
    if (iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE && iface->current_ssid && (iface->drv_flags & kSetKeysAfterAssocDone))
      wpa_iface_set_wpa_none_key(iface, iface->current_ssid);
    wpa_iface_cancel_auth_timeout(iface);
    wpa_iface_set_state(iface, WPA_COMPLETED);
  } else {
    wpa_iface_arm_auth_timeout(iface, 10, 0);
  }
  wpa_iface_cancel_scan_request(iface);
  // With a back-end-run 4-way handshake, PSK completes immediately. 802.1X only marks the port
  // valid, because EAP still has to run.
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
  // A frame that came before the association counts only when it is fresh and from the BSSID.
  iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_FROM_BSSID);
  // A frame buffered before the association is replayed only if it is younger than 100 ms and came
  // from the new BSSID. For example, an age of 0.05 s is replayed while 1 s is dropped. The buffer
  // is released either way.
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
  if ((iface->key_mgmt == WPA_KEY_MGMT_NONE || iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) &&
      iface->current_ssid && (iface->drv_flags & kSetKeysAfterAssocDone))
    wpa_iface_set_static_wep(iface, iface->current_ssid);
  wps_count_ap_attempt(iface, iface->bssid);
  // Without event data there are no response IEs, WMM info or authorized payload to process.
  if (!data) return;
  const wpa_assoc_info& info = data->assoc_info;
  wmm_ac_notify_assoc(iface, info.resp_ies, info.resp_ies_len, info.wmm_info, info.wmm_info_len);
  if (iface->reassoc_flags & 0x1) wmm_ac_restore_streams(iface);
  authorizedPayload(iface, info);
}

// Never reports for WPA-NONE. It uses bssid, or pending_bssid when bssid is zero. It stays silent
// when neither holds an address and the state is at or below SCANNING. The locally_generated
// suffix is added for local disconnects.
void printDisconnected(wpa_iface* iface, int reason, int local) {
  if (iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE) return;
  const uint8_t* b = !isZero(iface->bssid) ? iface->bssid : iface->pending_bssid;
  if (isZero(b) && iface->wpa_state <= WPA_SCANNING) return;
  wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-DISCONNECTED bssid=%02x:%02x:%02x:%02x:%02x:%02x reason=%d%s", b[0],
              b[1], b[2], b[3], b[4], b[5], reason, local ? " locally_generated=1" : "");
}

// Timer callback. It does nothing if countermeasures were already turned off. Otherwise it lifts
// them in the back-end, stops any scheduled scan and requests an immediate scan so the interface
// can reconnect.
void countermeasuresStop(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (!iface->countermeasures) return;
  iface->countermeasures = 0;
  if (iface->driver->set_tkip_countermeasures) iface->driver->set_tkip_countermeasures(iface->drv_priv, 0);
  wpa_message(iface, WPA_MSG_INFO, "WPA: TKIP countermeasures stopped");
  wpa_iface_stop_sched_scan(iface);
  wpa_iface_request_scan(iface, 0, 0);
}

// Enables countermeasures in the back-end and deauthenticates. It removes any pending stop timer
// before arming a new 60-second one, so only one stop is ever queued.
void countermeasuresStart(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (iface->driver->set_tkip_countermeasures) iface->driver->set_tkip_countermeasures(iface->drv_priv, 1);
  wpa_iface_deauth(iface, 14);
  eloop_remove_timeouts(countermeasuresStop, iface, nullptr);
  eloop_add_timeout(60, 0, countermeasuresStop, iface, nullptr);
}

// The window check reads the previous failure time before it is overwritten at the end. For
// example, failures at 10 s and 50 s (age 40 s) start countermeasures, while failures at 10 s and
// 80 s do not. A key request reporting the error is sent for every failure.
void michaelMicFailure(wpa_iface* iface, const wpa_event_data* data) {
  wpa_message(iface, WPA_MSG_WARNING, "Michael MIC failure detected");
  const int pairwise = data ? data->michael_mic_failure.unicast : 0;
  wpa_os_time now{};
  wpa_os_rel_time(&now);
  const bool second = wpa_mic_failure_in_window(&iface->last_michael_mic_error, &now);
  wpa_send_key_request(iface->wpa, 1, pairwise);
  if (second) {
    iface->countermeasures = 1;
    // The BSSID is blacklisted immediately, before countermeasuresStart deauthenticates 10 ms
    // later.
    wpa_bssid_blacklist_add(iface, iface->bssid);
    wpa_message(iface, WPA_MSG_WARNING, "TKIP countermeasures started");
    // The 10 ms pause lets the key request leave before the back-end stops all traffic.
    eloop_remove_timeouts(countermeasuresStart, iface, nullptr);
    eloop_add_timeout(0, 10000, countermeasuresStart, iface, nullptr);
  }
  iface->last_michael_mic_error = now;
  iface->pending_mic_error_report++;
}

void scanStarted(wpa_iface* iface, const wpa_event_data* data) {
  wpa_scan_state* scan = iface->scan;
  if (!scan) return;
  // A scan counts as external when this interface did not trigger it, and the event either carries
  // no data or says external. External scans only mark the radio as busy.
  const bool external = !(scan->own_scan & WPA_OWN_SCAN_TRIGGERED) && (!data || data->scan_info.external_scan);
  if (external) {
    if (iface->radio) iface->radio->flags |= WPA_RADIO_EXTERNAL_SCAN_RUNNING;
    return;
  }
  wpa_os_rel_time(&scan->scan_start_time);
  scan->last_scan_start = scan->scan_start_time;
  // The scan state moves from TRIGGERED to RUNNING, and the start time is recorded for both
  // scan_start_time and last_scan_start.
  scan->own_scan &= ~static_cast<unsigned>(WPA_OWN_SCAN_TRIGGERED);
  scan->own_scan |= WPA_OWN_SCAN_RUNNING;
  // A manual scan with a pending id reports that id in the started event. The id stays pending
  // until announceScanResults clears it.
  if (scan->last_scan_req == WPA_SCAN_REQ_MANUAL && (scan->own_scan & WPA_OWN_SCAN_ID_PENDING)) {
    wpa_message_ctrl_only(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-STARTED id=%u", scan->manual_scan_id);
    return;
  }
  wpa_message_ctrl_only(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-STARTED ");
}

// The scan-results event, with the id SCAN replied when this own manual scan was given one.
void announceScanResults(wpa_iface* iface, bool own) {
  wpa_scan_state* scan = iface->scan;
  if (scan && scan->last_scan_req == WPA_SCAN_REQ_MANUAL && own && (scan->own_scan & WPA_OWN_SCAN_ID_PENDING) &&
      (scan->own_scan & WPA_OWN_SCAN_RUNNING)) {
    // The pending id is cleared so each manual scan id is reported in exactly one results event.
    scan->own_scan &= ~static_cast<unsigned>(WPA_OWN_SCAN_ID_PENDING);
    wpa_message_ctrl_only(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-RESULTS id=%u", scan->manual_scan_id);
  } else {
    wpa_message_ctrl_only(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-RESULTS ");
  }
}

// Clears the interface's pointer before completing the work. With no work in progress it does
// nothing.
void finishScanWork(wpa_iface* iface) {
  wpa_radio_work* work = iface->scan_work;
  if (!work) return;
  iface->scan_work = nullptr;
  wpa_radio_work_done(work);
}

void scanResults(wpa_iface* iface, const wpa_event_data* data) {
  wpa_scan_state* scan = iface->scan;
  if (!scan) return;
  const bool external = data && data->scan_info.external_scan;
  // A disabled interface discards the results handler, the running flags and the last request
  // type, and processes nothing.
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) {
    scan->results_handler = nullptr;
    scan->own_scan &= ~static_cast<unsigned>(WPA_OWN_SCAN_RUNNING);
    if (iface->radio) iface->radio->flags &= ~static_cast<unsigned>(WPA_RADIO_EXTERNAL_SCAN_RUNNING);
    scan->last_scan_req = 0;
    return;
  }
  if (!external) scan->scan_start_time = {0, 0};
  const int ret = wpa_iface_process_scan_results(iface, data, 1);
  // Other interfaces sharing the radio see the results, as non-own, only when this interface
  // returned 0. A consumed result (-2) or a failure (-1) keeps them from processing it.
  if (ret == 0 && iface->radio) {
    for (wpa_list_link* l = iface->radio->ifaces.next; l != &iface->radio->ifaces; l = l->next) {
      // Recovers the interface from its embedded radio_link by subtracting the member offset.
      wpa_iface* other = reinterpret_cast<wpa_iface*>(reinterpret_cast<char*>(l) - offsetof(wpa_iface, radio_link));
      if (other != iface) wpa_iface_process_scan_results(other, data, 0);
    }
  }
  if (!external) scan->own_scan &= ~static_cast<unsigned>(WPA_OWN_SCAN_RUNNING);
  // Only a radio-wide scan clears the radio's external-scan flag here. Scheduling then lets queued
  // radio works run.
  if (data && data->scan_info.radio_wide && iface->radio)
    iface->radio->flags &= ~static_cast<unsigned>(WPA_RADIO_EXTERNAL_SCAN_RUNNING);
  wpa_radio_schedule(iface);
}

// A received management frame: action frames (subtype 13) with a category byte and more go to
// WMM admission control (category 17) or radio measurement (category 5).
void rxAction(wpa_iface* iface, const uint8_t* frame, size_t len, int signal) {
  // Requiring len above 25 guarantees the 24-byte header, the category byte at offset 24 and at
  // least one byte after it. Bits 2-3 of the first byte must be zero and bits 4-7 must equal 13.
  if (len <= 25 || ((frame[0] >> 2) & 0x3) != 0 || ((frame[0] >> 4) & 0xf) != 13) return;
  const uint8_t* da = frame + 4;
  const uint8_t* sa = frame + 10;
  // WMM admission control receives the body after the category byte. Radio measurement receives it
  // starting from the category byte.
  if (frame[24] == WMM_ACTION_CATEGORY)
    wmm_ac_rx_action(iface, da, sa, frame + 25, len - 25);
  else if (frame[24] == WPA_ACTION_CATEGORY_RRM)
    wpa_rrm_rx_action(iface, sa, frame + 24, len - 24, signal);
}

void assocReject(wpa_iface* iface, const wpa_event_data* data) {
  const uint8_t* bssid = data ? data->assoc_reject.bssid : nullptr;
  const unsigned status = data ? data->assoc_reject.status_code : 0;
  const char* timeout = data && data->assoc_reject.timed_out ? " timeout" : "";
  if (bssid)
    wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-ASSOC-REJECT bssid=%02x:%02x:%02x:%02x:%02x:%02x status_code=%u%s",
                bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], status, timeout);
  else
    wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-ASSOC-REJECT status_code=%u%s", status, timeout);
  // The status is stored before notifying. Back-ends with their own SME stop there and handle the
  // failure themselves.
  iface->assoc_status_code = static_cast<uint16_t>(status);
  wpa_notify_assoc_status(iface);
  if (iface->drv_flags & WPA_DRIVER_FLAGS_SME) return;
  uint8_t addr[6];
  // The failure is charged to the reported BSSID, or to pending_bssid when none or a zero address
  // was reported.
  memcpy(addr, bssid && !isZero(bssid) ? bssid : iface->pending_bssid, 6);
  wpa_iface_conn_failed(iface, addr);
  wpa_iface_clear_connection(iface);
}

void interfaceStatus(wpa_iface* iface, const wpa_event_data* data) {
  if (!data || strcmp(data->interface_status.ifname, iface->ifname) != 0) return;
  // Status 0 acts only on an interface previously marked removed: the driver is initialized again.
  // Any other status marks the interface removed, clears the connection, disables it and closes
  // its layer-2 socket.
  if (data->interface_status.status == 0) {
    if (!(iface->ext_flags & WPA_IFACE_REMOVED)) return;
    iface->ext_flags &= ~static_cast<unsigned>(WPA_IFACE_REMOVED);
    if (wpa_iface_driver_init(iface) < 0)
      wpa_message(iface, WPA_MSG_INFO, "Failed to initialize the driver after interface was added");
    return;
  }
  iface->ext_flags |= WPA_IFACE_REMOVED;
  wpa_iface_clear_connection(iface);
  wpa_iface_set_state(iface, WPA_INTERFACE_DISABLED);
  l2_packet_close(iface->l2);
  iface->l2 = nullptr;
}

void channelListChanged(wpa_iface* iface, const wpa_event_data* data) {
  wpa_iface* root = iface;
  while (root->parent && root->parent != root) root = root->parent;
  static const char* const inits[] = {"CORE", "USER", "DRIVER", "COUNTRY_IE", "BEACON_HINT"};
  static const char* const types[] = {"UNKNOWN", "COUNTRY", "WORLD", "CUSTOM_WORLD", "INTERSECTION"};
  const int init = data ? data->channel_list_changed.initiator : 0;
  const int type = data ? data->channel_list_changed.type : 0;
  const bool alpha = data && data->channel_list_changed.alpha2[0];
  char alpha2[3] = {0};
  if (alpha) memcpy(alpha2, data->channel_list_changed.alpha2, 2);
  // Initiator or type values outside 0..4 print as "?". alpha2 is copied into a zeroed 3-byte
  // buffer, so it is always terminated.
  wpa_message(root, WPA_MSG_INFO, "CTRL-EVENT-REGDOM-CHANGE init=%s type=%s%s%s",
              init >= 0 && init < 5 ? inits[init] : "?", type >= 0 && type < 5 ? types[type] : "?",
              alpha ? " alpha2=" : "", alpha ? alpha2 : "");
  if (!iface->drv_priv || !iface->radio) return;
  // Each interface on the radio drops and re-queries its hardware modes. PNO is restarted
  // directly. A scheduled scan is stopped with sched_scan_restart set, so schedScanStopped
  // restarts it.
  for (wpa_list_link* l = iface->radio->ifaces.next; l != &iface->radio->ifaces; l = l->next) {
    wpa_iface* other = reinterpret_cast<wpa_iface*>(reinterpret_cast<char*>(l) - offsetof(wpa_iface, radio_link));
    free(other->hw_modes);
    other->hw_modes = nullptr;
    other->num_hw_modes = 0;
    if (other->driver && other->driver->query_hw_modes)
      other->hw_modes = other->driver->query_hw_modes(other->drv_priv, &other->num_hw_modes, &other->hw_flags);
    if (other->pno) {
      wpa_iface_stop_pno(other);
      wpa_iface_start_pno(other);
    } else if (other->sched_scanning && other->scan && !other->scan->pno_restart) {
      other->scan->sched_scan_restart = 1;
      wpa_iface_stop_sched_scan(other);
    }
  }
}

void schedScanStopped(wpa_iface* iface) {
  wpa_scan_state* scan = iface->scan;
  iface->sched_scanning = 0;
  // Captured before scanning is cleared, because the restart decision below needs the earlier
  // value.
  const bool scanWithRequest = iface->scanning && iface->scan_req;
  wpa_iface_set_scanning(iface, 0);
  if (iface->wpa_state == WPA_INTERFACE_DISABLED || !scan) return;
  // A stop nobody requested while still SCANNING falls back to an immediate normal scan.
  if (!scan->sched_scan_stop_req && iface->wpa_state == WPA_SCANNING) {
    wpa_iface_request_scan(iface, 1, 0);
    return;
  }
  scan->sched_scan_stop_req = 0;
  // After a requested stop, a scheduled-scan restart takes precedence over a PNO restart, which
  // takes precedence over a plain pending scan request.
  if (scan->sched_scan_restart) {
    scan->sched_scan_restart = 0;
    wpa_iface_req_sched_scan(iface);
  } else if (scan->pno_restart) {
    scan->pno_restart = 0;
    wpa_iface_start_pno(iface);
  } else if (scanWithRequest) {
    wpa_iface_request_scan(iface, 0, 0);
  }
}

// Event numbers dropped silently before the dispatch switch. None of them appears in the unknown
// list.
bool ignored(int event) {
  switch (event) {
    case 11: case 14: case 15: case 17: case 20: case 21: case 22: case 29: case 31: case 32: case 33: case 34:
    case 41: case 46: case 49: case 50: case 52:
      return true;
    default:
      return false;
  }
}

// Listed numbers, and any number that is negative or 53 or above, are logged as unknown and
// dropped.
bool unknown(int event) {
  switch (event) {
    case 7: case 8: case 9: case 10: case 18: case 23: case 37: case 38: case 39: case 40: case 42: case 43:
    case 44: case 45: case 51:
      return true;
    default:
      return event >= 53 || event < 0;
  }
}

}  // namespace

void wpa_iface_clear_connection_keys(wpa_iface* iface) {
  // The peer is bssid, or pending_bssid when bssid is zero. When both are zero, keys are cleared
  // with a null peer. Static-key networks keep their keys.
  const uint8_t* peer = !isZero(iface->bssid) ? iface->bssid : iface->pending_bssid;
  if (!keepsKeys(iface)) wpa_iface_clear_keys(iface, isZero(peer) ? nullptr : peer);
}

void wpa_iface_disassoc_event(wpa_iface* iface, int reason, int local) {
  // A disconnect the interface did not generate itself clears the own-disconnect request flag.
  if (!local) iface->flags2 &= static_cast<uint8_t>(~WPA_IFACE_OWN_DISCONNECT_REQ);
  printDisconnected(iface, reason, local);
  const unsigned km = iface->key_mgmt;
  // AUTH_FAILED is applied for reason 23, or for 802.1X-type key management whose EAP failed. It
  // is skipped when the failure was flagged as expected.
  if ((reason == 23 || ((km & (static_cast<unsigned>(WPA_KEY_MGMT_8021X_FAMILY) | WPA_KEY_MGMT_IEEE8021X_NO_WPA)) &&
                        eapol_eap_failed(iface->eapol))) &&
      !(iface->eapol_flags & WPA_EAPOL_EXPECTED_FAILURE))
    wpa_iface_temp_disable(iface, "AUTH_FAILED");
  if (km == WPA_KEY_MGMT_WPA_NONE) return;
  const int state = iface->wpa_state;
  wpa_bss_entry* forget = nullptr;
  // The current BSS is marked for removal only for a local reason-4 disconnect at or beyond
  // AUTHENTICATING while the interface is not administratively disconnected.
  if (state >= WPA_AUTHENTICATING && reason == 4 && local && !iface->disconnected) forget = iface->current_bss;
  // A PSK drop during the 4-way handshake temporarily disables the network as WRONG_KEY, except
  // for a local reason-17 disconnect.
  if (state == WPA_4WAY_HANDSHAKE && wpa_key_mgmt_psk(km) && !(local && reason == 17)) {
    wpa_message(iface, WPA_MSG_INFO, "WPA: 4-Way Handshake failed - pre-shared key may be incorrect");
    wpa_iface_temp_disable(iface, "WRONG_KEY");
  }
  wpa_bss_entry* fastBss = nullptr;
  wpa_network* fastNetwork = nullptr;
  // Reconnecting is allowed when the interface is not disconnected and auto-reconnect is on, or
  // when WPS is in use or pending. Otherwise the interface becomes disconnected and scheduled
  // scanning stops unless PNO runs.
  if (!iface->disconnected && (!iface->auto_reconnect_disabled || km == WPA_KEY_MGMT_WPS ||
                               wps_network_pending(iface) || wps_reenable_timer_pending(iface))) {
    // A remote reason 4, 6 or 7 drop from a completed infrastructure connection remembers the BSS
    // and network for a direct reconnect. Other drops from ASSOCIATING or later scan after 100 ms.
    if (state == WPA_COMPLETED && !local && (reason == 4 || reason == 6 || reason == 7) && iface->current_ssid &&
        iface->current_ssid->mode == WPA_MODE_INFRA) {
      fastBss = iface->current_bss;
      fastNetwork = iface->current_ssid;
    } else if (state >= WPA_ASSOCIATING) {
      wpa_iface_request_scan(iface, 0, 100000);
    }
  } else {
    iface->reassociate = 0;
    iface->disconnected = 1;
    if (!iface->pno) wpa_iface_stop_sched_scan(iface);
  }
  if (state >= WPA_AUTHENTICATING) wpa_iface_conn_failed(iface, isZero(iface->bssid) ? iface->pending_bssid : iface->bssid);
  wpa_notify_disassociated(iface->wpa);
  // Local reasons are stored negated. For example, local reason 3 is stored as -3 and a remote
  // reason 3 as 3.
  iface->disconnect_reason = local ? -reason : reason;
  wpa_notify_disconnect_reason(iface);
  wpa_iface_clear_connection_keys(iface);
  // The current network is saved before the connection is cleared. An SME back-end that was still
  // AUTHENTICATING gets it back afterwards.
  wpa_network* keep = iface->current_ssid;
  wpa_iface_clear_connection(iface);
  // The lost BSS is not removed when it is the fast-reconnect target, since the reconnect needs
  // the entry.
  if (forget && forget != fastBss) wpa_bss_remove(iface, forget, "Connection to AP lost");
  if (state == WPA_AUTHENTICATING && (iface->drv_flags & WPA_DRIVER_FLAGS_SME)) iface->current_ssid = keep;
  // The direct reconnect repeats the same disable and disallow checks as selection. If any check
  // fails, or the connect request fails, a scan follows after 100 ms unless this interface has a
  // P2P device parent.
  if (fastBss && fastNetwork) {
    if (!wpa_network_disabled(iface, fastNetwork) && !wpa_iface_bssid_disallowed(iface, fastBss->bssid) &&
        !wpa_iface_ssid_disallowed(iface, fastNetwork->ssid, fastNetwork->ssid_len) &&
        !temporarilyDisabled(fastNetwork) && wpa_iface_connect_request(iface, fastBss, fastNetwork) == 0)
      return;
    if (!iface->p2pdev_parent) wpa_iface_request_scan(iface, 0, 100000);
  }
}

int wpa_iface_process_scan_results(wpa_iface* iface, const wpa_event_data* data, int own_request) {
  wpa_scan_state* scan = iface->scan;
  const bool external = data && data->scan_info.external_scan;
  wpa_iface_set_scanning(iface, 0);
  wpa_scan_result_list* results = wpa_iface_collect_scan_results(iface, data, 1);
  // Missing results are only a failure (-1) for ap_scan 2, a pending handler, a non-own request or
  // an external scan. Otherwise a new scan is requested if any network is enabled, or the
  // interface goes INACTIVE, and the scan work is finished.
  if (!results) {
    if ((iface->conf && iface->conf->ap_scan == 2) || (scan && scan->results_handler) || !own_request || external)
      return -1;
    bool anyEnabled = false;
    for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) anyEnabled |= !n->disabled;
    if (anyEnabled)
      wpa_iface_request_scan(iface, 1, 0);
    else
      wpa_iface_set_state(iface, WPA_INACTIVE);
    if (own_request) finishScanWork(iface);
    return -1;
  }
  // Up to ten results each mix five bytes into the random pool: the last BSSID byte and the low
  // bytes of quality, noise, level and TSF.
  for (size_t i = 0; i < results->num && i < 10; i++) {
    const wpa_scan_result* r = results->res[i];
    const uint8_t mix[5] = {r->bssid[5], static_cast<uint8_t>(r->qual), static_cast<uint8_t>(r->noise),
                            static_cast<uint8_t>(r->level), static_cast<uint8_t>(r->tsf)};
    random_mix_event(mix, sizeof mix);
  }
  // A results handler is one-shot and cleared before it runs. Its negative return passes through;
  // anything else becomes -2, so siblings on the radio do not reprocess the results.
  if (own_request && scan && scan->results_handler && !external) {
    wpa_scan_results_handler handler = scan->results_handler;
    scan->results_handler = nullptr;
    const int ret = handler(iface, results);
    wpa_scan_result_list_free(results);
    finishScanWork(iface);
    return ret < 0 ? ret : -2;
  }
  announceScanResults(iface, own_request && !external);
  wps_update_ap_list(iface, results);
  wpa_notify_scan_done(iface, 1);
  wpa_notify_scan_results(iface);
  int ret = 0;
  const bool wpsEnabled = wps_network_pending(iface);
  // External results are announced and notified but never lead to a connection decision. Returning
  // 0 still lets sibling interfaces process them.
  if (external) {
    wpa_scan_result_list_free(results);
    return 0;
  }
  // The background scan may take the results for itself.
  const bool consumed = !wpa_iface_driver_selects_bss(iface) && bgscan_notify_scan(iface, results) == 1;
  wpa_scan_result_list_free(results);
  if (own_request) finishScanWork(iface);
  // Results taken by the background scan, ap_scan 2 without pending WPS, a disconnected interface
  // and a connection already in progress all end without a connection decision.
  if (consumed) return 0;
  if ((iface->conf && iface->conf->ap_scan == 2 && !wpsEnabled)) return 0;
  if (iface->disconnected) {
    wpa_iface_set_state(iface, WPA_DISCONNECTED);
    return 0;
  }
  if (iface->wpa_state >= WPA_AUTHENTICATING && iface->wpa_state <= WPA_GROUP_HANDSHAKE) return 0;
  ret = wpa_iface_connect_decision(iface, 1, own_request);
  return ret;
}

// Null unless set. When set, it sees every event before any checks, even when ctx is null.
const wpa_core_observer* wpa_observer = nullptr;

// Returns null when there is no interface or no configuration.
const char* wpa_iface_driver_param(void* ctx) {
  const auto* iface = static_cast<const wpa_iface*>(ctx);
  return iface && iface->conf ? iface->conf->driver_param : nullptr;
}

void wpa_iface_driver_event(void* ctx, wpa_event_type event, wpa_event_data* data) {
  if (wpa_observer) wpa_observer->driver_event(event, data);
  auto* iface = static_cast<wpa_iface*>(ctx);
  if (!iface || !iface->driver) return;
  const int number = static_cast<int>(event);
  // A disabled interface accepts only enabling, scan-results, interface-status and
  // scheduled-scan-stopped events. An enable event for an interface that is not disabled is
  // dropped.
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) {
    if (event != WPA_EVENT_INTERFACE_ENABLED && event != WPA_EVENT_SCAN_RESULTS &&
        event != WPA_EVENT_INTERFACE_STATUS && event != WPA_EVENT_SCHED_SCAN_STOPPED)
      return;
  } else if (event == WPA_EVENT_INTERFACE_ENABLED) {
    return;
  }
  if (ignored(number)) return;
  if (unknown(number)) {
    wpa_message(iface, WPA_MSG_INFO, "Unknown event %d", number);
    return;
  }
  switch (event) {
    case WPA_EVENT_ASSOC:
      associated(iface, data);
      break;
    case WPA_EVENT_ASSOCINFO:
      if (data) assocInfo(iface, data->assoc_info);
      break;
    case WPA_EVENT_DISASSOC:
      wpa_iface_disassoc_event(iface, data ? data->disassoc_info.reason_code : 0,
                               data ? data->disassoc_info.locally_generated : 0);
      break;
    case WPA_EVENT_DEAUTH:
      wpa_iface_disassoc_event(iface, data ? data->deauth_info.reason_code : 0,
                               data ? data->deauth_info.locally_generated : 0);
      break;
    case WPA_EVENT_MICHAEL_MIC_FAILURE:
      michaelMicFailure(iface, data);
      break;
    case WPA_EVENT_SCAN_STARTED:
      scanStarted(iface, data);
      break;
    case WPA_EVENT_SCAN_RESULTS:
      scanResults(iface, data);
      break;
    case WPA_EVENT_ASSOC_REJECT:
      assocReject(iface, data);
      break;
    case WPA_EVENT_INTERFACE_STATUS:
      interfaceStatus(iface, data);
      break;
    case WPA_EVENT_PMKID_CANDIDATE:
      if (data)
        rsn_add_preauth_candidate(iface->wpa, data->pmkid_candidate.bssid, data->pmkid_candidate.index,
                                  data->pmkid_candidate.preauth);
      break;
    case WPA_EVENT_WPS_BUTTON_PUSHED:
      wps_start_pbc(iface, nullptr);
      break;
    case WPA_EVENT_RX_MGMT:
      if (data && data->rx_mgmt.frame) rxAction(iface, data->rx_mgmt.frame, data->rx_mgmt.frame_len, data->rx_mgmt.ssi_signal);
      break;
    case WPA_EVENT_EAPOL_RX:
      if (data && data->eapol_rx.src && data->eapol_rx.data)
        wpa_eapol_receive(iface, data->eapol_rx.src, data->eapol_rx.data, data->eapol_rx.data_len);
      break;
    case WPA_EVENT_SIGNAL_CHANGE:
      if (!data) break;
      wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-SIGNAL-CHANGE above=%d signal=%d noise=%d txrate=%d",
                  data->signal_change.above_threshold, data->signal_change.current_signal,
                  data->signal_change.current_noise, data->signal_change.current_txrate);
      // Without a current BSS there is nothing to store the level in.
      if (data->signal_change.current_signal < 0 && iface->current_bss)
        iface->current_bss->level = data->signal_change.current_signal;
      bgscan_notify_signal_change(iface, data->signal_change.above_threshold, data->signal_change.current_signal,
                                  data->signal_change.current_noise, data->signal_change.current_txrate);
      break;
    case WPA_EVENT_INTERFACE_ENABLED:
      wpa_iface_update_own_addr(iface);
      wpa_iface_set_state(iface, WPA_DISCONNECTED);
      if (!iface->p2pdev_parent) wpa_iface_request_scan(iface, 0, 0);
      break;
    case WPA_EVENT_INTERFACE_DISABLED:
      // The disconnect line is printed only if a connection was at least authenticating.
      if (iface->wpa_state >= WPA_AUTHENTICATING) printDisconnected(iface, WPA_REASON_DEAUTH_LEAVING, 1);
      wpa_iface_clear_connection(iface);
      wpa_bss_flush(iface);
      wpa_radio_remove_works(iface, nullptr, 0);
      wpa_iface_set_state(iface, WPA_INTERFACE_DISABLED);
      break;
    case WPA_EVENT_CHANNEL_LIST_CHANGED:
      channelListChanged(iface, data);
      break;
    case WPA_EVENT_BEST_CHANNEL:
      break;  // the preferred frequencies are not used by this build
    case WPA_EVENT_DRIVER_GTK_REKEY:
      // The back-end's replay counter is taken only for the current BSSID and only when the key
      // machine exists.
      if (data && data->driver_gtk_rekey.bssid && iface->wpa && data->driver_gtk_rekey.replay_ctr &&
          memcmp(data->driver_gtk_rekey.bssid, iface->bssid, 6) == 0)
        wpa_set_replay_counter(iface->wpa, data->driver_gtk_rekey.replay_ctr);
      break;
    case WPA_EVENT_SCHED_SCAN_STOPPED:
      schedScanStopped(iface);
      break;
    case WPA_EVENT_AVOID_FREQUENCIES: {
      char* text = nullptr;
      // text is allocated by wpa_freq_range_text. With no ranges it stays null, prints as empty,
      // and free(nullptr) is harmless.
      if (data && data->freq_range.range && data->freq_range.num) {
        wpa_freq_range_list list{data->freq_range.range, data->freq_range.num};
        text = wpa_freq_range_text(&list);
      }
      wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-AVOID-FREQ ranges=%s", text ? text : "");
      free(text);
      break;
    }
    default:
      break;
  }
}

// A zero last time means there was no earlier failure. An age of up to exactly 60.000000 s counts:
// 59.9 s and 60.0 s give 1, while 60.000001 s gives 0.
int wpa_mic_failure_in_window(const wpa_os_time* last, const wpa_os_time* now) {
  if (last->sec == 0 && last->usec == 0) return 0;
  wpa_os_time age{};
  wpa_os_time_sub(now, last, &age);
  return age.sec < 60 || (age.sec == 60 && age.usec == 0) ? 1 : 0;
}

void wpa_iface_cancel_delayed_rescan(wpa_iface* iface) { wpa_iface_cancel_selection_retry(iface); }

// Removes both countermeasure timers and the selection retry, so none of them fires after the
// interface is torn down.
void wpa_iface_events_deinit(wpa_iface* iface) {
  eloop_remove_timeouts(countermeasuresStart, iface, nullptr);
  eloop_remove_timeouts(countermeasuresStop, iface, nullptr);
  wpa_iface_cancel_selection_retry(iface);
}

// A results handler that ignores the list. It announces the results as own, notifies scan done and
// returns a scanning interface to its previous state. Its 0 return becomes -2 in
// wpa_iface_process_scan_results.
int wpa_iface_scan_only_results(wpa_iface* iface, wpa_scan_result_list*) {
  announceScanResults(iface, true);
  wpa_notify_scan_done(iface, 1);
  if (iface->wpa_state == WPA_SCANNING && iface->scan) wpa_iface_set_state(iface, iface->scan->prev_state);
  return 0;
}
