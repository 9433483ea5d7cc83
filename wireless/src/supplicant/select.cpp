// Network and BSS selection: the last scan results (best first) against the priority groups of
// the configuration, the roaming decision, and the connection request.
#include "supplicant/select.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "drivers/driver.h"
#include "eap_peer/eap_peer.h"
#include "key_machine/machines.h"
#include "rsn/wpa_common.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/connect.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/eloop.h"
#include "utils/message.h"

namespace {

// Vendor type searched for by both `securityMatches` and `privacyMatches`.
constexpr uint32_t kOsenVendorType = 0x506f9a12;

bool wpaType(int km) { return (km & WPA_KEY_MGMT_WPA_FAMILY) != 0; }

// Only the mask's set bits are compared. A mask of ff:ff:ff:00:00:00 matches every address sharing
// the entry's first three bytes. An empty list never matches.
bool addrMatches(const wpa_bssid_entry* list, size_t count, const uint8_t* bssid) {
  for (size_t i = 0; i < count; i++) {
    bool match = true;
    for (int b = 0; b < 6 && match; b++) match = ((list[i].addr[b] ^ bssid[b]) & list[i].mask[b]) == 0;
    if (match) return true;
  }
  return false;
}

bool hasWepKey(const wpa_network* n) {
  for (int i = 0; i < 4; i++)
    if (n->wep_key_len[i]) return true;
  return false;
}

// The RSN element is tried first, then the WPA one, each only if the network's `proto` allows it;
// the first element that fits returns true. `wantWep` lets a non-WPA network with a static WEP
// transmit key, or with IEEE8021X_NO_WPA, accept any element whose group cipher is WEP.
bool securityMatches(const wpa_bss_entry* bss, const wpa_network* n) {
  const bool wantWep = !wpaType(n->key_mgmt) &&
                       (((n->key_mgmt & WPA_KEY_MGMT_NONE) && n->wep_tx_keyidx >= 0 && n->wep_tx_keyidx < 4 &&
                         n->wep_key_len[n->wep_tx_keyidx]) ||
                        (n->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA));
  const uint8_t* rsn = wpa_bss_find_ie(bss, WLAN_EID_RSN);
  const uint8_t* wpa = wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
  bool examined = false;
  for (int pass = 0; pass < 2; pass++) {
    const uint8_t* e = pass == 0 ? rsn : wpa;
    const int proto = pass == 0 ? WPA_PROTO_RSN : WPA_PROTO_WPA;
    if (!e || !(n->proto & proto)) continue;
    examined = true;
    wpa_element_info info{};
    // The element's length is its second byte plus the two header bytes. An element that does not
    // parse is skipped.
    if (wpa_parse_wpa_or_rsn_ie(e, 2u + e[1], &info) != 0) continue;
    if (wantWep && (info.group_cipher & (WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104))) return true;
    if (!(info.proto & n->proto) || !(info.pairwise_cipher & n->pairwise) || !(info.group_cipher & n->group) ||
        !(info.key_mgmt & n->key_mgmt))
      continue;
    // An element that demands management-frame protection needs a network that enables it.
    if (pass == 0 && (info.capabilities & 0x40)) continue;
    return true;
  }
  // When no element fit, an IEEE8021X_NO_WPA network still matches an AP with neither RSN nor WPA
  // element.
  if ((n->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) && !rsn && !wpa) return true;
  const bool osen = wpa_bss_find_vendor_ie(bss, kOsenVendorType) != nullptr;
  // The final fallback passes a WPA-family network only through OSEN with an OSEN element present.
  // For example, a PSK network whose RSN element failed the cipher checks gets `second` false and
  // is rejected. An open network gets both parts true.
  const bool first = !(n->proto & (WPA_PROTO_WPA | WPA_PROTO_RSN)) || !wpaType(n->key_mgmt) || examined;
  const bool second = !wpaType(n->key_mgmt) || ((n->key_mgmt & WPA_KEY_MGMT_OSEN) && osen);
  return first && second;
}

// Compares whether the network needs privacy with caps bit 0x10. APs with RSN, WPA or OSEN
// elements are refused to static-WEP non-WPA networks. APs without them are refused to networks
// lacking NONE, IEEE8021X_NO_WPA or WPS. OSEN without its element, WPS and `mixed_cell` skip the
// comparison.
bool privacyMatches(const wpa_bss_entry* bss, const wpa_network* n) {
  const bool osenElem = wpa_bss_find_vendor_ie(bss, kOsenVendorType) != nullptr;
  const bool elems = wpa_bss_find_ie(bss, WLAN_EID_RSN) || wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE) || osenElem;
  if (elems && !wpaType(n->key_mgmt) && hasWepKey(n)) return false;
  if (!elems && !(n->key_mgmt & (WPA_KEY_MGMT_NONE | WPA_KEY_MGMT_IEEE8021X_NO_WPA | WPA_KEY_MGMT_WPS))) return false;
  const bool osen = n->key_mgmt & WPA_KEY_MGMT_OSEN;
  if ((osen && !osenElem) || (n->key_mgmt & WPA_KEY_MGMT_WPS) || n->mixed_cell) return true;
  // For IEEE8021X_NO_WPA, privacy is wanted only when either of `eapol_flags`'s two low bits is
  // set.
  const bool wants = hasWepKey(n) || ((n->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) && (n->eapol_flags & 0x3)) ||
                     wpaType(n->key_mgmt) || osen;
  return wants == ((bss->caps & 0x10) != 0);
}

// Each basic rate (bit 0x80) in either rates element must be supported by the mode serving the
// BSS's channel; a channel in no mode rejects the BSS. Entries 127 and 126 are checked against the
// mode's HT and VHT information instead. For example, byte 0x82 gives r = 2, and 10 is searched
// for in `mode->rates`.
bool ratesMatch(wpa_iface* iface, const wpa_bss_entry* bss) {
  if (!bss->freq || !iface->hw_modes) return true;
  const wpa_hw_mode* mode = nullptr;
  for (uint16_t m = 0; m < iface->num_hw_modes; m++) {
    const wpa_hw_mode& hm = iface->hw_modes[m];
    for (int c = 0; c < hm.num_channels; c++) {
      if (hm.channels[c].freq != bss->freq) continue;
      // The first mode with the channel is kept, unless it is G, in which case a later mode with
      // the same channel replaces it.
      if (!mode || mode->mode == WPA_MODE_IEEE80211G) mode = &hm;
      break;
    }
  }
  if (!mode) return false;
  for (uint8_t id : {static_cast<uint8_t>(WLAN_EID_SUPP_RATES), static_cast<uint8_t>(WLAN_EID_EXT_SUPP_RATES)}) {
    const uint8_t* e = wpa_bss_find_ie(bss, id);
    for (int i = 0; e && i < e[1]; i++) {
      if (!(e[2 + i] & 0x80)) continue;
      const int r = e[2 + i] & 0x7f;
      if (r == 127) {
        if ((mode->flags & WPA_MODE_FLAG_HT_INFO_KNOWN) && mode->mcs_set[0] != 0xff) return false;
      } else if (r == 126) {
        if ((mode->flags & WPA_MODE_FLAG_VHT_INFO_KNOWN) && (mode->vht_mcs_set[0] & 0x3) == 0x3) return false;
      } else {
        bool found = false;
        for (int k = 0; k < mode->num_rates && !found; k++) found = mode->rates[k] == 5 * r;
        if (!found) return false;
      }
    }
  }
  return true;
}

int blacklistCount(wpa_iface* iface, const uint8_t* bssid) {
  const wpa_bssid_blacklist_entry* e = wpa_bssid_blacklist_find(iface, bssid);
  return e ? e->count : 0;
}

// The checks that hold for every network.
bool bssUsable(wpa_iface* iface, const wpa_bss_entry* bss) {
  // With exactly one usable network, a BSSID blacklisted once is already refused; otherwise it
  // takes two entries.
  const int threshold = wpa_iface_usable_networks(iface) == 1 ? 0 : 1;
  if (blacklistCount(iface, bss->bssid) > threshold) return false;
  // Entries with an empty SSID are never selected here.
  if (bss->ssid_len == 0) return false;
  return !wpa_iface_bssid_disallowed(iface, bss->bssid) && !wpa_iface_ssid_disallowed(iface, bss->ssid, bss->ssid_len);
}

wpa_network* matchGroup(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* group, wpa_network* only) {
  if (!bssUsable(iface, bss)) return nullptr;
  // With `only` set, just that network is tried, not the group.
  if (only) return wpa_bss_matches_network(iface, bss, only) ? only : nullptr;
  for (wpa_network* n = group; n; n = n->group_next)
    if (wpa_bss_matches_network(iface, bss, n)) return n;
  return nullptr;
}

// Results are taken best first, group by group, and the first match wins. In the group whose
// priority equals the selected network's, that network is tried against every result before the
// group's other networks get a chance.
wpa_bss_entry* selectOnce(wpa_iface* iface, wpa_network** chosen, wpa_network* selected) {
  wpa_configuration* conf = iface->conf;
  for (size_t g = 0; g < conf->num_priority_groups; g++) {
    wpa_network* group = conf->priority_groups[g];
    if (selected && selected->priority == group->priority) {
      for (size_t i = 0; i < iface->last_scan_res_used; i++) {
        wpa_bss_entry* bss = iface->last_scan_res[i];
        if (matchGroup(iface, bss, group, selected)) {
          *chosen = selected;
          return bss;
        }
      }
    }
    for (size_t i = 0; i < iface->last_scan_res_used; i++) {
      wpa_bss_entry* bss = iface->last_scan_res[i];
      if (wpa_network* n = matchGroup(iface, bss, group, nullptr)) {
        *chosen = n;
        return bss;
      }
    }
  }
  return nullptr;
}

// `next_ssid` may point to a network removed since it was set.
bool inNetworkList(wpa_iface* iface, wpa_network* network) {
  for (wpa_network* n = iface->conf->networks; n; n = n->next)
    if (n == network) return true;
  return false;
}

// The first enabled IBSS, AP or mesh network that is not temporarily disabled; it is used when no
// BSS matches.
wpa_network* usableSpecialMode(wpa_iface* iface) {
  for (size_t g = 0; g < iface->conf->num_priority_groups; g++)
    for (wpa_network* n = iface->conf->priority_groups[g]; n; n = n->group_next)
      if ((n->mode == WPA_MODE_IBSS || n->mode == WPA_MODE_AP || n->mode == WPA_MODE_MESH) &&
          !wpa_network_disabled(iface, n) && wpa_network_temp_disabled_left(iface, n) == 0)
        return n;
  return nullptr;
}

// Only the `disabled` field counts here; temporarily disabled networks still count as enabled.
bool anyEnabled(wpa_iface* iface) {
  for (wpa_network* n = iface->conf->networks; n; n = n->next)
    if (!n->disabled) return true;
  return false;
}

// Does nothing if the interface was disconnected or has left SCANNING meanwhile. When results from
// the last 5 seconds cannot be reused, the scheduled scan is stopped and a normal scan runs at
// once.
void selectionRetry(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (iface->disconnected || iface->wpa_state != WPA_SCANNING) return;
  if (wpa_iface_reuse_recent_scan(iface) != 1) {
    wpa_iface_stop_sched_scan(iface);
    wpa_iface_request_scan(iface, 0, 0);
  }
}

// Each BSS in the table that has both an SSID and an RSN element is passed to the
// pre-authentication check.
void preauthCandidates(wpa_iface* iface) {
  if (!iface->wpa) return;
  for (wpa_list_link* l = iface->bss.next; l && l != &iface->bss; l = l->next) {
    auto* bss = reinterpret_cast<wpa_bss_entry*>(l);
    const uint8_t* ssid = wpa_bss_find_ie(bss, WLAN_EID_SSID);
    const uint8_t* rsn = wpa_bss_find_ie(bss, WLAN_EID_RSN);
    if (ssid && rsn) rsn_preauth_check_bss(iface->wpa, bss->bssid, ssid, rsn);
  }
}

}  // namespace

// Returns 0 when no disable time is set or it has passed, and a passed time re-enables the
// network. Otherwise it returns the seconds left, rounded up: 2.3 seconds left gives 3.
int wpa_network_temp_disabled_left(wpa_iface* iface, wpa_network* network) {
  if (network->disabled_until.sec == 0 && network->disabled_until.usec == 0) return 0;
  wpa_os_time now{};
  wpa_os_rel_time(&now);
  if (!wpa_os_time_before(&now, &network->disabled_until)) {
    wpa_iface_reenable_network(iface, network, 0);
    return 0;
  }
  wpa_os_time left{};
  wpa_os_time_sub(&network->disabled_until, &now, &left);
  return left.sec + (left.usec > 0 ? 1 : 0);
}

int wpa_bss_matches_network(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* n) {
  if (wpa_network_disabled(iface, n) || wpa_network_temp_disabled_left(iface, n) > 0) return 0;
  const bool wps = n->key_mgmt & WPA_KEY_MGMT_WPS;
  // A WPS network refuses any BSSID in the blacklist at all.
  if (wps && blacklistCount(iface, bss->bssid) >= 1) return 0;
  const bool elems = wpa_bss_find_ie(bss, WLAN_EID_RSN) || wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
  // The SSID is compared when the AP advertises RSN or WPA, or when the network has an SSID. A WPS
  // network without an SSID, or a `bssid_set` network without one whose BSSID matches, can switch
  // the comparison off.
  bool checkSsid = elems || n->ssid_len;
  // A WPS network without SSID takes the APs whose WPS element fits its run.
  if (wps && !n->ssid_len) checkSsid = wps_bss_matches_network(iface, n, bss) == 0;
  if (n->bssid_set && !n->ssid_len && memcmp(bss->bssid, n->bssid, 6) == 0) checkSsid = false;
  if (checkSsid && (bss->ssid_len != n->ssid_len || memcmp(bss->ssid, n->ssid, n->ssid_len) != 0)) return 0;
  if (n->bssid_set && memcmp(bss->bssid, n->bssid, 6) != 0) return 0;
  if (addrMatches(n->bssid_blacklist, n->num_bssid_blacklist, bss->bssid)) return 0;
  if (n->num_bssid_whitelist && !addrMatches(n->bssid_whitelist, n->num_bssid_whitelist, bss->bssid)) return 0;
  // 0 from `wps_bss_usable` refuses the BSS, a negative value falls through to the normal security
  // check, and a positive value skips that check.
  const int wpsUsable = wps_bss_usable(iface, n, bss);
  if (wpsUsable == 0) return 0;
  if (wpsUsable < 0 && !securityMatches(bss, n)) return 0;
  if (!privacyMatches(bss, n)) return 0;
  // For non-mesh networks the two low caps bits must be 1 below 45001 MHz, and 2 or 3 from 45001
  // MHz up.
  const int kind = bss->caps & 0x3;
  if (n->mode != WPA_MODE_MESH) {
    if (bss->freq < 45001 ? kind != 1 : (kind != 3 && kind != 2)) return 0;
  }
  // `pbss` 2 accepts either kind. Otherwise it must equal 1 exactly when the BSS is at 45001 MHz
  // or above with kind 2.
  if (n->pbss != 2) {
    const int want = bss->freq >= 45001 && kind == 2 ? 1 : 0;
    if (n->pbss != want) return 0;
  }
  // The network's frequency list is zero-terminated, and an empty one imposes no restriction.
  if (n->freq_list && n->freq_list[0]) {
    bool found = false;
    for (const int* f = n->freq_list; *f && !found; f++) found = *f == bss->freq;
    if (!found) return 0;
  }
  if (!ratesMatch(iface, bss)) return 0;
  // A zero `last_scan_start` means no scan start was recorded yet, so no entry is refused for age.
  if (iface->scan && (iface->scan->last_scan_start.sec || iface->scan->last_scan_start.usec) &&
      wpa_os_time_before(&bss->last_update, &iface->scan->last_scan_start))
    return 0;
  return 1;
}

wpa_bss_entry* wpa_iface_select_bss(wpa_iface* iface, wpa_network** network) {
  *network = nullptr;
  if (!iface->conf) return nullptr;
  // `next_ssid` is consumed here whether or not it leads to a match.
  wpa_network* selected = iface->next_ssid;
  iface->next_ssid = nullptr;
  if (selected && !inNetworkList(iface, selected)) selected = nullptr;
  wpa_bss_entry* bss = selectOnce(iface, network, selected);
  if (!bss && !wpa_list_empty(&iface->blacklist)) {
    // Under countermeasures, the blacklist is not cleared and nothing is selected.
    if (iface->countermeasures) return nullptr;
    // Everything was blacklisted: forget the blacklist and try once more.
    wpa_bssid_blacklist_clear(iface);
    if (iface->scan) iface->scan->blacklist_cleared++;
    bss = selectOnce(iface, network, selected);
  }
  // A memory-only PSK network with no PSK or passphrase, and no external password, triggers a
  // request for one over the control interface, and nothing is selected this round.
  if (bss && *network && (*network)->mem_only_psk && !(*network)->psk_set && !(*network)->passphrase &&
      !iface->ext_pw_enabled) {
    wpa_ctrl_req_send(iface, EAP_CRED_PSK_PASSPHRASE, *network, nullptr);
    *network = nullptr;
    return nullptr;
  }
  if (!bss) *network = nullptr;
  return bss;
}

// Returns 1 to roam. It roams if the current entry is older, if the network pins the selected
// BSSID, or if the selected throughput is more than 5000 higher. Otherwise it compares levels.
// Example: current -78 on 2.4 GHz, selected -76 above 4000 MHz: the bonus turns `minDiff` 3 into
// 1, and the difference of 2 roams. Without the bonus it stays.
int wpa_iface_should_roam(wpa_iface* iface, wpa_bss_entry* current, wpa_bss_entry* selected) {
  if (current == selected) return 0;
  if (current->last_update_idx < selected->last_update_idx) return 1;
  if (iface->current_ssid && iface->current_ssid->bssid_set &&
      memcmp(iface->current_ssid->bssid, selected->bssid, 6) == 0)
    return 1;
  if (selected->est_throughput > current->est_throughput + 5000) return 1;
  const int bonus = selected->freq > 4000 && current->freq < 4000 ? 1 : 0;
  const int cur = current->level, sel = selected->level;
  int minDiff;
  if (cur < 0) {
    if (sel + 2 * bonus < cur) return 0;
    minDiff = cur < -85 ? 1 : cur < -80 ? 2 : cur < -75 ? 3 : cur < -70 ? 4 : 5;
  } else {
    // Non-negative levels are not in dBm, so a fixed difference of 2 applies.
    minDiff = 2;
  }
  if (bonus) minDiff = minDiff < 3 ? 0 : minDiff - 2;
  return std::abs(cur - sel) >= minDiff ? 1 : 0;
}

int wpa_iface_connect_request(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network) {
  const uint8_t* s = bss->bssid;
  const uint8_t* b = iface->bssid;
  const uint8_t* p = iface->pending_bssid;
  wpa_message(iface, WPA_MSG_DEBUG,
              "Considering connect request: reassociate: %d  selected: %02x:%02x:%02x:%02x:%02x:%02x  bssid: "
              "%02x:%02x:%02x:%02x:%02x:%02x  pending: %02x:%02x:%02x:%02x:%02x:%02x  wpa_state: %s  ssid=%p  "
              "current_ssid=%p",
              iface->reassociate, s[0], s[1], s[2], s[3], s[4], s[5], b[0], b[1], b[2], b[3], b[4], b[5], p[0], p[1],
              p[2], p[3], p[4], p[5], wpa_state_name(iface->wpa_state), static_cast<void*>(network),
              static_cast<void*>(iface->current_ssid));
  // Without `reassociate`, nothing is done for the current BSSID. The same holds while
  // authenticating or associating, either with the same pending BSSID or, when the pending BSSID
  // is all zeros, with the same network.
  if (!iface->reassociate) {
    if (memcmp(bss->bssid, iface->bssid, 6) == 0) return 0;
    if (iface->wpa_state == WPA_AUTHENTICATING || iface->wpa_state == WPA_ASSOCIATING) {
      static const uint8_t zero[6] = {0};
      const bool pendingZero = memcmp(iface->pending_bssid, zero, 6) == 0;
      if (!pendingZero && memcmp(iface->pending_bssid, bss->bssid, 6) == 0) return 0;
      if (pendingZero && network == iface->current_ssid) return 0;
    }
  }
  wpa_message(iface, WPA_MSG_DEBUG, "Request association with %02x:%02x:%02x:%02x:%02x:%02x", s[0], s[1], s[2], s[3],
              s[4], s[5]);
  // Always returns 0 after requesting the connection.
  wpa_iface_connect(iface, bss, network);
  return 0;
}

// Returns 1 when a connection was requested, 0 when none was needed or possible, and -1 on a WPS
// PBC overlap or a failed connect request.
int wpa_iface_connect_decision(wpa_iface* iface, int new_scan, int own_request) {
  if (!iface->conf) return 0;
  int smallest = -1;
  bool anyEnabledNetwork = false, allTempDisabled = true;
  for (wpa_network* n = iface->conf->networks; n; n = n->next) {
    if (n->disabled) continue;
    anyEnabledNetwork = true;
    const int left = wpa_network_temp_disabled_left(iface, n);
    if (left == 0) {
      allTempDisabled = false;
    } else if (smallest < 0 || left < smallest) {
      smallest = left;
    }
  }
  // When every enabled network is temporarily disabled, selection is retried after the smallest
  // wait left: networks with 3 and 7 seconds left give 3.
  if (anyEnabledNetwork && allTempDisabled) {
    eloop_remove_timeouts(selectionRetry, iface, nullptr);
    eloop_add_timeout(smallest, 0, selectionRetry, iface, nullptr);
    return 0;
  }
  if (iface->p2pdev_parent) return 0;
  wpa_network* network = nullptr;
  wpa_bss_entry* selected = wpa_iface_select_bss(iface, &network);
  if (!selected) {
    if (wpa_network* special = usableSpecialMode(iface)) {
      wpa_iface_connect(iface, nullptr, special);
      if (new_scan) preauthCandidates(iface);
      return 0;
    }
    // Results from a scan this interface did not request trigger no further scanning.
    if (!own_request) return 0;
    // With WPS pending, a quick rescan after 0.5 seconds is used instead of the scheduled scan,
    // and no not-found event is sent.
    const bool wpsPending = (iface->scan && iface->scan->wps_freq_count > 0) || wps_network_pending(iface);
    if (!wpsPending) {
      // The scheduled scan is tried first. If it fails, a normal scan follows after
      // `scan_interval`, or the state becomes INACTIVE when no network is enabled.
      if (wpa_iface_req_sched_scan(iface) != 0) {
        if (!anyEnabled(iface))
          wpa_iface_set_state(iface, WPA_INACTIVE);
        else
          wpa_iface_request_scan(iface, iface->scan_interval, 0);
      }
      wpa_message_ctrl_only(iface, WPA_MSG_INFO, "CTRL-EVENT-NETWORK-NOT-FOUND ");
    } else if (!anyEnabled(iface)) {
      wpa_iface_set_state(iface, WPA_INACTIVE);
    } else {
      wpa_iface_request_scan(iface, 0, 500000);
    }
    return 0;
  }
  if (wps_pbc_overlap_check(iface, selected, network)) {
    wpa_message(iface, WPA_MSG_INFO, "WPS-OVERLAP-DETECTED PBC session overlap");
    wps_report_pbc_overlap(iface);
    wps_cancel(iface);
    return -1;
  }
  // Already associated with the chosen network, the interface stays unless the roaming check says
  // otherwise; a back-end that selects the BSS itself always stays. If the current BSS cannot be
  // found, it roams.
  if (!iface->reassociate && iface->wpa_state >= WPA_ASSOCIATED && network == iface->current_ssid) {
    bool stay = true;
    if (!wpa_iface_driver_selects_bss(iface)) {
      wpa_bss_entry* current = nullptr;
      if (iface->current_ssid)
        current = wpa_bss_find(iface, iface->bssid, iface->current_ssid->ssid, iface->current_ssid->ssid_len);
      if (!current) current = wpa_bss_find_latest_by_bssid(iface, iface->bssid);
      stay = current && !wpa_iface_should_roam(iface, current, selected);
    }
    if (stay) {
      if (new_scan) preauthCandidates(iface);
      return 0;
    }
  }
  // Moving to another network deauthenticates first, with the own-disconnect mark set.
  if (network != iface->current_ssid && iface->wpa_state > WPA_SCANNING) {
    iface->flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
  }
  if (wpa_iface_connect_request(iface, selected, network) < 0) return -1;
  if (new_scan) preauthCandidates(iface);
  return 1;
}

// Reuses the last results only if they are at most 5 seconds old, with exactly 5.000000 still
// counting. With no scan yet, -1 is returned.
int wpa_iface_reuse_recent_scan(wpa_iface* iface) {
  if (iface->last_scan.sec == 0 && iface->last_scan.usec == 0) return -1;
  wpa_os_time now{}, age{};
  wpa_os_rel_time(&now);
  wpa_os_time_sub(&now, &iface->last_scan, &age);
  if (age.sec < 5 || (age.sec == 5 && age.usec == 0)) return wpa_iface_connect_decision(iface, 0, 0);
  return -1;
}

// Cancels the selection retry timer.
void wpa_iface_cancel_selection_retry(wpa_iface* iface) { eloop_remove_timeouts(selectionRetry, iface, nullptr); }
