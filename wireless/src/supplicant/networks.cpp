// Network list operations and connection-failure handling.
#include "supplicant/networks.h"

#include <cstdlib>
#include <cstring>

#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/select.h"
#include "supplicant/wpa_iface.h"
#include "utils/message.h"
#include "utils/text.h"

namespace {

// Null when the interface has no scan state, so callers need not test iface->scan themselves.
wpa_network* connectWithoutScan(const wpa_iface* iface) {
  return iface->scan ? iface->scan->connect_without_scan : nullptr;
}

// Does nothing without scan state; wpa_iface_select_network then always takes its scan path,
// because the getter returns null.
void setConnectWithoutScan(wpa_iface* iface, wpa_network* network) {
  if (iface->scan) iface->scan->connect_without_scan = network;
}

// Frequencies of the other BSS entries (age order) of the current BSS's SSID that are not
// blacklisted: at most 10 distinct ones, zero-terminated; null for none.
int* essFrequencies(wpa_iface* iface) {
  wpa_bss_entry* current = iface->current_bss;
  // Without a current BSS there is no SSID to compare with, and a null head link means the BSS
  // list has nothing to walk.
  if (!current || !iface->bss.next) return nullptr;
  // Eleven slots although at most 10 are filled; calloc below supplies the terminating zero of the
  // returned copy.
  int freqs[11] = {};
  int count = 0;
  // The list is circular with iface->bss as its head, and each link is treated as the start of its
  // entry; the walk ends back at the head or once 10 distinct frequencies are found.
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss && count < 10; l = l->next) {
    auto* bss = reinterpret_cast<wpa_bss_entry*>(l);
    if (bss == current || bss->ssid_len != current->ssid_len ||
        memcmp(bss->ssid, current->ssid, current->ssid_len) != 0 || wpa_bssid_blacklist_find(iface, bss->bssid))
      continue;
    bool seen = false;
    // Linear duplicate check: entries on 2412, 2437 and 2412 give {2412, 2437}.
    for (int i = 0; i < count; ++i) seen = seen || freqs[i] == bss->freq;
    if (!seen) freqs[count++] = bss->freq;
  }
  if (count == 0) return nullptr;
  // count + 1 zeroed ints, the last being the terminator; a failed allocation returns null, which
  // the caller handles like no frequencies.
  auto* list = static_cast<int*>(calloc(static_cast<size_t>(count) + 1, sizeof(int)));
  if (list) memcpy(list, freqs, sizeof(int) * static_cast<size_t>(count));
  return list;
}

}  // namespace

wpa_network* wpa_iface_add_network(wpa_iface* iface) {
  // Null without a configuration or when the configuration cannot make a network; a new network
  // always starts disabled.
  if (!iface->conf) return nullptr;
  wpa_network* network = wpa_config_new_network(iface->conf);
  if (!network) return nullptr;
  wpa_notify_network_added(iface, network);
  network->disabled = 1;
  wpa_network_set_defaults(network);
  return network;
}

int wpa_iface_remove_network(wpa_iface* iface, int id) {
  wpa_network* network = iface->conf ? wpa_config_get_network(iface->conf, id) : nullptr;
  if (!network) return -1;
  wpa_notify_network_removed(iface, network);
  // The cached EAP session is dropped when the removed network is the current one, and also when
  // no network is current.
  if (network == iface->current_ssid || !iface->current_ssid) eapol_invalidate_cached_session(iface->eapol);
  if (network == iface->current_ssid) {
    wpa_set_network_config(iface->wpa, nullptr);
    eapol_set_config(iface->eapol, nullptr, nullptr);
    // The flag makes the next wpa_iface_conn_failed only clear it instead of blacklisting the BSS,
    // because this disconnect was requested here.
    if (iface->wpa_state > WPA_SCANNING) iface->flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
  }
  // Read before wpa_config_drop_network, after which the record is not used.
  bool was_enabled = network->disabled == 0;
  if (wpa_config_drop_network(iface->conf, id) < 0) return -2;
  // Removing an enabled network replaces a running scheduled scan with an immediate normal scan
  // request.
  if (was_enabled && iface->sched_scanning) {
    wpa_iface_stop_sched_scan(iface);
    wpa_iface_request_scan(iface, 0, 0);
  }
  return 0;
}

void wpa_iface_select_network(wpa_iface* iface, wpa_network* network) {
  bool disconnected = false;
  // Moving away from a different current network deauthenticates first; `disconnected` then delays
  // the scan below by 100 ms.
  if (network && network != iface->current_ssid && iface->current_ssid) {
    if (iface->wpa_state > WPA_SCANNING) iface->flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    disconnected = true;
  }
  if (network) wpa_iface_reenable_network(iface, network, 1);
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) {
    // Networks with disabled == 2 are left untouched by every loop in this file.
    if (n->disabled == 2) continue;
    int was = n->disabled;
    // With a network given, every other one is disabled and it alone is enabled; with null, all
    // are enabled, and their timed disable is cleared while auth_failures is kept (clear_failures
    // 0).
    n->disabled = network && n != network ? 1 : 0;
    if (was && !n->disabled) wpa_iface_reenable_network(iface, n, 0);
    if (was != n->disabled) wpa_notify_network_enabled_changed(iface, n);
  }
  if (network) {
    // Already past scanning on this network: no scan and no selected notification.
    if (network == iface->current_ssid && iface->wpa_state > WPA_SCANNING) return;
    iface->current_ssid = network;
    eapol_set_config(iface->eapol, nullptr, nullptr);
    // Only a mesh network connects without a scan.
    setConnectWithoutScan(iface, network->mode == WPA_MODE_MESH ? network : nullptr);
    free(iface->next_scan_freqs);
    iface->next_scan_freqs = nullptr;
  } else {
    setConnectWithoutScan(iface, nullptr);
  }
  iface->disconnected = 0;
  iface->reassociate = 1;
  // A scan is requested when connecting without scan or when no recent scan can be reused
  // (negative result); e.g. after a deauth it starts after 0 s and 100000 µs.
  if (connectWithoutScan(iface) || wpa_iface_reuse_recent_scan(iface) < 0) {
    iface->scan_req = 0;
    wpa_iface_reset_normal_scans(iface);
    wpa_iface_request_scan(iface, 0, disconnected ? 100000 : 0);
  }
  if (network) wpa_notify_network_selected(iface, network);
}

void wpa_iface_enable_network(wpa_iface* iface, wpa_network* network) {
  // A null network enables every network whose disabled is 1; values 0 and 2 are skipped.
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) {
    if ((network && n != network) || n->disabled != 1) continue;
    n->disabled = 0;
    wpa_iface_reenable_network(iface, n, 1);
    wpa_notify_network_enabled_changed(iface, n);
    if (!iface->current_ssid && !iface->disconnected) iface->reassociate = 1;
  }
  // A scan follows only when reassociation is wanted, the interface is not user-disconnected and
  // it is idle (no current network, or disconnected or scanning); an interface with p2pdev_parent
  // gets no scan request.
  if (iface->reassociate && !iface->disconnected &&
      (!iface->current_ssid || iface->wpa_state == WPA_DISCONNECTED || iface->wpa_state == WPA_SCANNING)) {
    if (iface->sched_scanning) wpa_iface_stop_sched_scan(iface);
    if (wpa_iface_reuse_recent_scan(iface) < 0) {
      iface->scan_req = 0;
      if (!iface->p2pdev_parent) wpa_iface_request_scan(iface, 0, 0);
    }
  }
}

void wpa_iface_disable_network(wpa_iface* iface, wpa_network* network) {
  if (network) {
    if (network->disabled == 2) return;
    // The current network is deauthenticated even when it was already disabled; only the
    // notification and scan restart are skipped then.
    if (network == iface->current_ssid) wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    int was = network->disabled;
    network->disabled = 1;
    if (was == 1) return;
    wpa_notify_network_enabled_changed(iface, network);
    if (iface->sched_scanning) {
      wpa_iface_stop_sched_scan(iface);
      wpa_iface_request_scan(iface, 0, 0);
    }
    return;
  }
  // Disabling all networks stops the scheduled scan without requesting a new one.
  if (iface->sched_scanning) wpa_iface_stop_sched_scan(iface);
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) {
    if (n->disabled == 2) continue;
    int was = n->disabled;
    n->disabled = 1;
    if (was == 0) wpa_notify_network_enabled_changed(iface, n);
  }
  if (iface->current_ssid) wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
}

void wpa_iface_reenable_network(wpa_iface* iface, wpa_network* network, int clear_failures) {
  // A nonzero disabled_until marks a temporary disable, so the re-enabled event is only reported
  // for one.
  if (network->disabled_until.sec || network->disabled_until.usec)
    wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-SSID-REENABLED id=%d ssid=\"%s\"", network->id,
                wpa_ssid_to_text(network->ssid, network->ssid_len));
  network->disabled_until = {0, 0};
  // With clear_failures 0 the failure count survives, so the next wpa_iface_temp_disable keeps
  // escalating.
  if (clear_failures) network->auth_failures = 0;
}

void wpa_iface_temp_disable(wpa_iface* iface, const char* reason) {
  wpa_network* network = iface->current_ssid;
  // WPS networks never count failures or get disabled.
  if (!network || network->key_mgmt == WPA_KEY_MGMT_WPS) return;
  int n = network->auth_failures + 1;
  network->auth_failures = n;
  // Seconds by failure count n: 1→10, 2→20, 3→30, 4–5→60, 6–10→90, 11–50→120, above 50→300.
  int duration = n > 50 ? 300 : n > 10 ? 120 : n > 5 ? 90 : n > 3 ? 60 : n == 3 ? 30 : n == 2 ? 20 : 10;
  // From the second failure an 802.1X network adds a random 0..10n−1 s; e.g. n = 4 gives 60 to 99
  // s.
  if (n >= 2 && wpa_key_mgmt_8021x(static_cast<unsigned>(network->key_mgmt)))
    duration += static_cast<int>(wpa_os_random() % (10u * static_cast<unsigned>(n)));
  // The relative clock: a step of the calendar clock must not stretch or cut the disable.
  wpa_os_time now;
  // The failure stays counted even when the clock read fails and no disable is set.
  if (wpa_os_rel_time(&now) < 0) return;
  int32_t until = now.sec + duration;
  // A longer disable already in force is never shortened.
  if (until <= network->disabled_until.sec) return;
  network->disabled_until.sec = until;
  wpa_message(iface, WPA_MSG_INFO,
              "CTRL-EVENT-SSID-TEMP-DISABLED id=%d ssid=\"%s\" auth_failures=%u duration=%d reason=%s", network->id,
              wpa_ssid_to_text(network->ssid, network->ssid_len), static_cast<unsigned>(n), duration, reason);
}

void wpa_iface_conn_failed(wpa_iface* iface, const uint8_t* bssid) {
  wpa_iface_release_connect_work(iface);
  wpa_iface_cancel_auth_timeout(iface);
  // One own disconnect request absorbs exactly one failure, with no blacklisting and no scan.
  if (iface->flags2 & WPA_IFACE_OWN_DISCONNECT_REQ) {
    iface->flags2 &= static_cast<uint8_t>(~WPA_IFACE_OWN_DISCONNECT_REQ);
    return;
  }
  // A user-requested disconnect gets no blacklist entry and no rescan.
  if (iface->disconnected) return;
  int n = wpa_bssid_blacklist_add(iface, bssid);
  // On the first failure of this BSSID, when other BSS entries of the same SSID exist, it is added
  // again and the next scan is limited to their frequencies.
  if (n == 1 && iface->current_bss) {
    int* freqs = essFrequencies(iface);
    if (freqs) {
      wpa_bssid_blacklist_add(iface, bssid);
      free(iface->next_scan_freqs);
      iface->next_scan_freqs = freqs;
    }
  }
  // extra_blacklist_count raises the count that chooses both the disable and the delay.
  n += iface->extra_blacklist_count;
  if (n > 3 && iface->current_ssid) wpa_iface_temp_disable(iface, "CONN_FAILED");
  static const int delays_ms[] = {100, 500, 1000, 5000};
  // n = 1→100 ms, 2→500 ms, 3→1 s, 4→5 s, else 10 s; e.g. 500 ms is passed as 0 s and 500000 µs.
  int ms = n >= 1 && n <= 4 ? delays_ms[n - 1] : 10000;
  wpa_iface_request_scan(iface, ms / 1000, 1000 * (ms % 1000));
}
