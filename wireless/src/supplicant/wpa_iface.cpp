// The connection core on the interface record.
#include <cstdlib>
#include <cstring>

#include "l2_packet/l2_packet.h"
#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/config.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/events.h"
#include "supplicant/global.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/select.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/text.h"

// Shared by every interface. wpa_iface_driver_init passes its value modulo 3 as the first scan
// delay, so successive inits get 0, 1, 2, 0 and so on. It is reset to 0 when an interface leaves
// INTERFACE_DISABLED, and it is not advanced when no network is enabled.
int wpa_iface_init_counter;

// Change bits of the configuration's global keys that the core applies.
enum : unsigned { CHANGED_COUNTRY = 0x20, CHANGED_EXT_PW_BACKEND = 0x4000, CHANGED_SCHED_SCAN_PLANS = 0x20000 };

namespace {

// Compared against by isZero. deauthAddress also returns it in ASSOCIATING when no BSSID is known,
// so a deauthentication is still sent.
const uint8_t kZeroAddr[6] = {};

bool isZero(const uint8_t* addr) { return memcmp(addr, kZeroAddr, 6) == 0; }

// True only with a configuration, ap_scan 0 and the wired driver flag. In that case no
// authentication timeout is armed, and wpa_iface_current_network matches networks without
// comparing SSIDs.
bool wiredWithoutApScan(const wpa_iface* iface) {
  return iface->conf && iface->conf->ap_scan == 0 && (iface->drv_flags & WPA_DRIVER_FLAGS_WIRED);
}

// Eloop callback of wpa_iface_arm_auth_timeout. It blacklists the BSS being joined, tears the link
// down and sets reassociate. A new scan is requested unless the interface has a P2P device parent.
void authTimeout(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  const uint8_t* addr = iface->bssid;
  if (!isZero(iface->pending_bssid) &&
      (iface->wpa_state == WPA_AUTHENTICATING || iface->wpa_state == WPA_ASSOCIATING))
    addr = iface->pending_bssid;
  uint8_t bssid[6];
  memcpy(bssid, addr, 6);  // the deauthentication below zeroes the record's copies
  wpa_message(iface, WPA_MSG_INFO, "Authentication with %02x:%02x:%02x:%02x:%02x:%02x timed out.", bssid[0],
              bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
  wpa_bssid_blacklist_add(iface, bssid);
  wpa_notify_disassociated(iface->wpa);
  wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
  iface->reassociate = 1;
  if (!iface->p2pdev_parent) wpa_iface_request_scan(iface, 1, 0);
}

// What the deauthentication names: the pending BSSID while authenticating or associating, else
// the BSSID, else the zero address in ASSOCIATING; null for none.
const uint8_t* deauthAddress(const wpa_iface* iface) {
  if (!isZero(iface->pending_bssid) &&
      (iface->wpa_state == WPA_AUTHENTICATING || iface->wpa_state == WPA_ASSOCIATING))
    return iface->pending_bssid;
  if (!isZero(iface->bssid)) return iface->bssid;
  // The zero address is returned only in ASSOCIATING. wpa_iface_deauth still sends a
  // deauthentication to it but passes null to the key clearing, because isZero holds.
  if (iface->wpa_state == WPA_ASSOCIATING) return kZeroAddr;
  return nullptr;
}

// Does nothing when the back-end has no set_link_state hook.
void setLinkState(wpa_iface* iface, int state) {
  if (iface->driver && iface->driver->set_link_state) iface->driver->set_link_state(iface->drv_priv, state);
}

// Any nonzero disabled value counts as disabled. A missing configuration means no enabled network.
bool hasEnabledNetwork(const wpa_iface* iface) {
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next)
    if (!n->disabled) return true;
  return false;
}

}  // namespace

// The table is indexed by the state number, so its order must follow the state numbering up to
// WPA_COMPLETED. Negative or larger values give "UNKNOWN".
const char* wpa_state_name(int state) {
  static const char* const names[] = {"DISCONNECTED",   "INTERFACE_DISABLED", "INACTIVE",        "SCANNING",
                                      "AUTHENTICATING", "ASSOCIATING",        "ASSOCIATED",      "4WAY_HANDSHAKE",
                                      "GROUP_HANDSHAKE", "COMPLETED"};
  if (state < 0 || state > WPA_COMPLETED) return "UNKNOWN";
  return names[state];
}

// Side effects run before the new state is stored, bgscan and WMM teardown after it, and the
// change notice last, only when the state really changed. The comparisons with WPA_ASSOCIATING
// rely on the states being numbered in connection order.
void wpa_iface_set_state(wpa_iface* iface, int state) {
  int old = iface->wpa_state;
  if (state == WPA_INTERFACE_DISABLED || state == WPA_COMPLETED) iface->normal_scans = 0;
  if (state == WPA_COMPLETED) wpa_iface_release_connect_work(iface);
  // Leaving SCANNING for any other state clears the scanning flag and reports that scanning
  // stopped.
  if (state != WPA_SCANNING && iface->scanning) {
    iface->scanning = 0;
    wpa_notify_scanning(iface, 0);
  }
  // new_connection is set by DISCONNECTED, ASSOCIATING and ASSOCIATED and cleared here. A later
  // return to COMPLETED, for example after a group rekey through GROUP_HANDSHAKE, therefore does
  // not repeat CTRL-EVENT-CONNECTED or the blacklist clearing.
  if (state == WPA_COMPLETED && iface->new_connection) {
    wpa_network* ssid = iface->current_ssid;
    const uint8_t* b = iface->bssid;
    wpa_message(iface, WPA_MSG_INFO,
                "CTRL-EVENT-CONNECTED - Connection to %02x:%02x:%02x:%02x:%02x:%02x completed [id=%d id_str=%s]",
                b[0], b[1], b[2], b[3], b[4], b[5], ssid ? ssid->id : -1, ssid && ssid->id_str ? ssid->id_str : "");
    if (ssid) wpa_iface_reenable_network(iface, ssid, 1);
    wpa_bssid_blacklist_clear(iface);
    iface->extra_blacklist_count = 0;
    iface->new_connection = 0;
    setLinkState(iface, WPA_LINK_UP);
    if (iface->scan) {
      iface->scan->wps_freq_count = 0;
      iface->scan->wps_freq = 0;
    }
  } else if (state == WPA_DISCONNECTED || state == WPA_ASSOCIATING || state == WPA_ASSOCIATED) {
    iface->new_connection = 1;
    setLinkState(iface, WPA_LINK_DORMANT);
  }
  iface->wpa_state = state;

  // The network's own bgscan text wins; an empty one falls back to the global text. bgscan is
  // restarted only when bgscan_ssid is another network, so a repeated COMPLETED keeps the running
  // instance. A failed init leaves bgscan_ssid null, so the next COMPLETED tries again.
  if (state == WPA_COMPLETED && iface->current_ssid) {
    const char* text = iface->current_ssid->bgscan;
    if (!text || !*text) text = iface->conf ? iface->conf->bgscan : nullptr;
    if (text && *text && !wpa_iface_driver_selects_bss(iface) && iface->bgscan_ssid != iface->current_ssid) {
      bgscan_deinit(iface);
      if (bgscan_init(iface, iface->current_ssid, text) == 0) {
        iface->bgscan_ssid = iface->current_ssid;
        wpa_iface_refresh_scan_results(iface);
      } else {
        iface->bgscan_ssid = nullptr;
      }
    }
  } else if (state <= WPA_ASSOCIATING && (iface->bgscan_ssid || iface->bgscan_priv)) {
    bgscan_deinit(iface);
    iface->bgscan_ssid = nullptr;
  }
  // The WMM admission state is dropped only on the step from above ASSOCIATING down to ASSOCIATING
  // or below.
  if (old > WPA_ASSOCIATING && state <= WPA_ASSOCIATING) wmm_ac_deinit(iface);
  if (state != old) wpa_notify_state_changed(iface, state, old);
}

int wpa_iface_set_key(wpa_iface* iface, int alg, const uint8_t* addr, int key_idx, int set_tx, const uint8_t* seq,
                      size_t seq_len, const uint8_t* key, size_t key_len) {
  // keys_cleared has one bit per key slot known to be empty. Installing a real key in slot 0..6
  // clears that slot's bit, and any other index clears them all. Removals (WPA_ALG_NONE) leave the
  // mask as it is; wpa_iface_clear_keys sets it afterwards.
  if (alg != WPA_ALG_NONE) {
    if (key_idx >= 0 && key_idx <= 6)
      iface->keys_cleared &= ~(1u << key_idx);
    else
      iface->keys_cleared = 0;
  }
  // The mask is updated even when no install_key hook exists and -1 is returned.
  if (!iface->driver || !iface->driver->install_key) return -1;
  return iface->driver->install_key(iface->ifname, iface->drv_priv, alg, addr, key_idx, set_tx, seq, seq_len, key,
                                    key_len);
}

// Only slots whose bit is clear are removed. Example: with the mask all ones, a pairwise key
// installed at index 0 clears bit 0, so the next call removes slot 0 and also the pairwise key of
// a nonzero addr. Slots 1..3 are skipped.
void wpa_iface_clear_keys(wpa_iface* iface, const uint8_t* addr) {
  for (int i = 0; i < 4; ++i)
    if (!(iface->keys_cleared & (1u << i))) wpa_iface_set_key(iface, WPA_ALG_NONE, nullptr, i, 0, nullptr, 0, nullptr, 0);
  if (addr && !isZero(addr) && !(iface->keys_cleared & 1u)) {
    wpa_iface_set_key(iface, WPA_ALG_NONE, addr, 0, 0, nullptr, 0, nullptr, 0);
    if (iface->driver && iface->driver->set_addr_protection)
      iface->driver->set_addr_protection(iface->drv_priv, addr, WPA_PROTECT_NONE, WPA_PROTECT_RX_TX);
  }
  // All bits are set afterwards, so a second call with no key installed in between sends nothing
  // to the back-end.
  iface->keys_cleared = ~0u;
}

// Any pending timeout is removed first, so at most one authentication timeout is armed per
// interface.
void wpa_iface_arm_auth_timeout(wpa_iface* iface, int sec, int usec) {
  if (wiredWithoutApScan(iface)) return;
  eloop_remove_timeouts(authTimeout, iface, nullptr);
  eloop_add_timeout(sec, usec, authTimeout, iface, nullptr);
}

// Also takes the current BSSID back off the blacklist.
void wpa_iface_cancel_auth_timeout(wpa_iface* iface) {
  eloop_remove_timeouts(authTimeout, iface, nullptr);
  wpa_bssid_blacklist_remove(iface, iface->bssid);
}

void wpa_iface_deauth(wpa_iface* iface, int reason_code) {
  // The address is copied into addr because wpa_iface_clear_connection zeroes bssid and
  // pending_bssid, which found may point into.
  const uint8_t* found = deauthAddress(iface);
  uint8_t addr[6];
  if (found) {
    memcpy(addr, found, 6);
    if (iface->driver && iface->driver->send_deauth) iface->driver->send_deauth(iface->drv_priv, addr, reason_code);
    wpa_event_data event;
    memset(&event, 0, sizeof event);
    event.deauth_info.reason_code = static_cast<uint16_t>(reason_code);
    event.deauth_info.locally_generated = 1;
    // The deauthentication is also fed back as a locally generated DEAUTH event after the back-end
    // call.
    wpa_iface_driver_event(iface, WPA_EVENT_DEAUTH, &event);
  }
  wpa_iface_release_connect_work(iface);
  // addr is only filled when found is set. The short-circuit keeps the unfilled buffer from being
  // read, and a zero address removes no pairwise key.
  wpa_iface_clear_keys(iface, found && !isZero(addr) ? addr : nullptr);
  wpa_network* previous = iface->current_ssid;
  wpa_iface_clear_connection(iface);
  wpa_set_network_config(iface->wpa, nullptr);
  eapol_set_config(iface->eapol, nullptr, nullptr);
  // The network-changed notice goes out only when the clearing actually dropped a current network.
  if (iface->current_ssid != previous) wpa_notify_network_changed(iface);
  wpa_iface_cancel_auth_timeout(iface);
}

void wpa_iface_disconnect(wpa_iface* iface) {
  // disconnected is set and reassociate cleared before the deauthentication. The scheduled and
  // pending scans are stopped too, so nothing reconnects on its own.
  iface->disconnected = 1;
  iface->reassociate = 0;
  wpa_iface_stop_sched_scan(iface);
  wpa_iface_cancel_scan_request(iface);
  wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
  wpa_iface_cancel_delayed_rescan(iface);
}

void wpa_iface_reconnect(wpa_iface* iface) {
  wpa_iface_reset_normal_scans(iface);
  iface->reassociate = 1;
  iface->scan_req = 0;
  iface->extra_blacklist_count = 0;
  iface->disconnected = 0;
  // A recent scan that can be reused (result 0 or more) clears the reconnect-pending EAPOL flag.
  // Otherwise a fresh scan is requested with no delay.
  if (wpa_iface_reuse_recent_scan(iface) >= 0)
    iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_RECONNECT_PENDING);
  else
    wpa_iface_request_scan(iface, 0, 0);
}

void wpa_iface_clear_cipher_state(wpa_iface* iface) {
  iface->pairwise_cipher = 0;
  iface->group_cipher = 0;
  iface->key_mgmt = 0;
  iface->mgmt_group_cipher = 0;
  int old = iface->wpa_state;
  // The state is written directly rather than through wpa_iface_set_state, so no bgscan, WMM, link
  // or connection-event side effects run. INTERFACE_DISABLED is kept.
  if (old != WPA_INTERFACE_DISABLED) iface->wpa_state = WPA_DISCONNECTED;
  if (iface->wpa_state != old) wpa_notify_state_changed(iface, iface->wpa_state, old);
}

void wpa_iface_clear_connection(wpa_iface* iface) {
  // A disabled interface keeps its record untouched.
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) return;
  bool had_bssid = !isZero(iface->bssid);
  // Going through wpa_iface_set_state stops bgscan and WMM admission while bssid still holds the
  // old value.
  wpa_iface_set_state(iface, WPA_DISCONNECTED);
  memset(iface->bssid, 0, 6);
  memset(iface->pending_bssid, 0, 6);
  iface->current_bss = nullptr;
  iface->assoc_freq = 0;
  if (had_bssid) wpa_notify_bssid_changed(iface);
  eapol_set_port_enabled(iface->eapol, 0);
  eapol_set_port_valid(iface->eapol, 0);
  // key_mgmt is read here, before it is zeroed below. Only a PSK connection drops the EAP success
  // flag.
  if (wpa_key_mgmt_psk(iface->key_mgmt)) eapol_set_eap_success(iface->eapol, 0);
  iface->ap_ies_from_associnfo = 0;
  iface->current_ssid = nullptr;
  eapol_set_config(iface->eapol, nullptr, nullptr);
  iface->key_mgmt = 0;
  wpa_rrm_reset(iface);
  iface->new_connection_pending = 0;
}

// Returns 1 for an interface with a P2P device parent, a null network or a disabled one.
int wpa_network_disabled(wpa_iface* iface, wpa_network* network) {
  if (iface->p2pdev_parent || !network || network->disabled) return 1;
  for (int i = 0; i < 4; ++i) {
    size_t len = network->wep_key_len[i];
    if (len == 0) continue;
    // WEP key lengths 5, 13 and 16 map to a capability bit. Any other nonzero length disables the
    // network outright. The capability is only checked once drv_capa_known is set.
    unsigned need = len == 5 ? WPA_DRIVER_CAPA_ENC_WEP40
                    : len == 13 ? WPA_DRIVER_CAPA_ENC_WEP104
                    : len == 16 ? 0x10u  // 128-bit WEP
                                : 0u;
    if (need == 0) return 1;
    if (iface->drv_capa_known && !(iface->drv_enc & need)) return 1;
  }
  if (wpa_key_mgmt_psk(static_cast<unsigned>(network->key_mgmt)) && !network->psk_set &&
      !(network->passphrase && network->ssid_len == 0) && !network->mem_only_psk)
    return 1;
  return 0;
}

// Asks the back-end for the SSID and BSSID it is associated with, then returns the first enabled
// configured network that matches. The matches are, in order: the SSID (not compared for wired
// without ap_scan) with no BSSID lock or the same BSSID; a WPS network with empty SSID; a
// BSSID-locked network with empty SSID.
wpa_network* wpa_iface_current_network(wpa_iface* iface) {
  uint8_t ssid[32];
  uint8_t bssid[6];
  int ssid_len = -1;
  if (!iface->driver || !iface->driver->read_ssid ||
      (ssid_len = iface->driver->read_ssid(iface->drv_priv, ssid)) < 0) {
    wpa_message(iface, WPA_MSG_WARNING, "Could not read SSID from driver");
    return nullptr;
  }
  if (!iface->driver->read_bssid || iface->driver->read_bssid(iface->drv_priv, bssid) < 0) {
    wpa_message(iface, WPA_MSG_WARNING, "Could not read BSSID from driver");
    return nullptr;
  }
  // The length is capped at the 32-octet buffer before it is compared.
  if (ssid_len > 32) ssid_len = 32;
  bool compare_ssid = !wiredWithoutApScan(iface);
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) {
    if (wpa_network_disabled(iface, n)) continue;
    bool ssid_ok = !compare_ssid || (n->ssid_len == static_cast<size_t>(ssid_len) &&
                                     (ssid_len == 0 || memcmp(n->ssid, ssid, static_cast<size_t>(ssid_len)) == 0));
    bool bssid_same = n->bssid_set && memcmp(n->bssid, bssid, 6) == 0;
    if (ssid_ok && (!n->bssid_set || bssid_same)) return n;
    if ((n->key_mgmt & WPA_KEY_MGMT_WPS) && n->ssid_len == 0 && (!n->bssid_set || bssid_same)) return n;
    if (bssid_same && n->ssid_len == 0) return n;
  }
  return nullptr;
}

int wpa_iface_driver_selects_bss(wpa_iface* iface) {
  return (iface->conf && iface->conf->ap_scan == 2) || (iface->drv_flags & WPA_DRIVER_FLAGS_BSS_SELECTION) ? 1 : 0;
}

int wpa_iface_update_own_addr(wpa_iface* iface) {
  // The back-end address may be null; it is then passed as such to l2_packet_open.
  const uint8_t* driver_addr =
      iface->driver && iface->driver->query_own_addr ? iface->driver->query_own_addr(iface->drv_priv) : nullptr;
  // Dedicated P2P device interfaces only copy the back-end's address and open no EAPOL socket.
  if (((iface->drv_flags & WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE) && iface->p2pdev_parent) ||
      (iface->drv_flags & WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE)) {
    if (driver_addr) memcpy(iface->own_addr, driver_addr, 6);
    return 0;
  }
  // The old socket is closed before reopening, so after a failure l2 is null and -1 is returned.
  l2_packet_close(iface->l2);
  iface->l2 = l2_packet_open(iface->ifname, driver_addr, L2_PACKET_ETH_P_EAPOL, wpa_eapol_receive, iface, 0);
  if (!iface->l2) return -1;
  if (l2_packet_own_addr(iface->l2, iface->own_addr) < 0) {
    wpa_message(iface, WPA_MSG_ERROR, "Failed to get own L2 address");
    return -1;
  }
  wpa_set_own_address(iface->wpa, iface->own_addr);
  return 0;
}

// Kind 1 randomises all six octets. Kind 2 keeps the first three octets of perm_addr and
// randomises the last three. Other kinds fail. The same kind is kept while its age is within
// rand_addr_lifetime, inclusive at exactly that many seconds. Example: lifetime 60 keeps an
// address aged 60.0 s but replaces one aged 60.1 s.
int wpa_iface_set_random_addr(wpa_iface* iface, int kind) {
  if (iface->last_mac_addr_style == kind && iface->conf) {
    wpa_os_time now;
    wpa_os_time age;
    wpa_os_rel_time(&now);
    wpa_os_time_sub(&now, &iface->last_mac_addr_change, &age);
    if (age.sec >= 0 && (age.sec < static_cast<int32_t>(iface->conf->rand_addr_lifetime) ||
                         (age.sec == static_cast<int32_t>(iface->conf->rand_addr_lifetime) && age.usec == 0))) {
      wpa_message(iface, WPA_MSG_DEBUG, "Previously selected random MAC address has not yet expired");
      return 0;
    }
  }
  uint8_t addr[6];
  if (kind == 1) {
    if (wpa_os_random_bytes(addr, 6) < 0) return -1;
  } else if (kind == 2) {
    memcpy(addr, iface->perm_addr, 6);
    if (wpa_os_random_bytes(addr + 3, 3) < 0) return -1;
  } else {
    return -1;
  }
  // Sets the locally administered bit and clears the group bit of the first octet.
  addr[0] = static_cast<uint8_t>((addr[0] | 0x02) & ~0x01);
  if (!iface->driver || !iface->driver->set_mac_addr || iface->driver->set_mac_addr(iface->drv_priv, addr) < 0) {
    wpa_message(iface, WPA_MSG_INFO, "Failed to set random MAC address");
    return -1;
  }
  // The time and kind are recorded before wpa_iface_update_own_addr. A failure there still counts
  // as a change for the lifetime check.
  wpa_os_rel_time(&iface->last_mac_addr_change);
  iface->last_mac_addr_style = kind;
  iface->eapol_flags |= WPA_EAPOL_RANDOM_ADDR;
  if (wpa_iface_update_own_addr(iface) < 0) {
    wpa_message(iface, WPA_MSG_INFO, "Could not update MAC address information");
    return -1;
  }
  wpa_message(iface, WPA_MSG_DEBUG, "Using random MAC address %02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1],
              addr[2], addr[3], addr[4], addr[5]);
  return 0;
}

// Only acts at or below SCANNING, with the configured kind as the argument.
void wpa_iface_preassoc_random_addr(wpa_iface* iface) {
  if (iface->conf && iface->conf->preassoc_mac_addr && iface->wpa_state <= WPA_SCANNING)
    wpa_iface_set_random_addr(iface, iface->conf->preassoc_mac_addr);
}

// The own address is read first, because it opens the EAPOL socket and perm_addr is taken from it.
// On a freshly zero-filled record keys_cleared is 0, so all four key slots are removed here.
int wpa_iface_driver_init(wpa_iface* iface) {
  if (wpa_iface_update_own_addr(iface) < 0) return -1;
  memcpy(iface->perm_addr, iface->own_addr, 6);
  wpa_set_own_address(iface->wpa, iface->own_addr);
  if (iface->bridge_ifname[0]) {
    iface->l2_br = l2_packet_open_bridge(iface->bridge_ifname, iface->ifname, iface->own_addr, L2_PACKET_ETH_P_EAPOL,
                                         wpa_eapol_receive_bridge, iface, 1);
    if (!iface->l2_br) {
      wpa_message(iface, WPA_MSG_ERROR, "Failed to open l2_packet connection for the bridge interface '%s'",
                  iface->bridge_ifname);
      return -1;
    }
  }
  wpa_iface_clear_keys(iface, nullptr);
  if (iface->driver->set_tkip_countermeasures) iface->driver->set_tkip_countermeasures(iface->drv_priv, 0);
  if (iface->driver->pmkid_flush) iface->driver->pmkid_flush(iface->drv_priv);
  if (iface->scan) {
    iface->scan->rotation = WPA_SCAN_WILDCARD_SSID;
    iface->scan->single_ssid_alternate = 0;
  }
  // With no enabled network the interface goes INACTIVE, no scan is requested and the shared
  // counter is not advanced.
  if (!hasEnabledNetwork(iface)) {
    wpa_iface_set_state(iface, WPA_INACTIVE);
    return 0;
  }
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) {
    wpa_iface_set_state(iface, WPA_DISCONNECTED);
    wpa_iface_init_counter = 0;
  }
  if (!iface->p2pdev_parent) {
    // The counter modulo 3 staggers the first scan of interfaces started together.
    int delay = wpa_iface_init_counter % 3;
    if (iface->sched_scan_supported)
      wpa_iface_delayed_sched_scan(iface, delay, 100000);
    else
      wpa_iface_request_scan(iface, delay, 100000);
  }
  wpa_iface_init_counter++;
  return 0;
}

// The flag and the EAPOL setting are turned off first, then on again only when a backend is
// configured. Always returns 0.
int wpa_iface_set_ext_password(wpa_iface* iface) {
  iface->ext_pw_enabled = 0;
  eapol_set_external_password(iface->eapol, 0);
  if (iface->conf && iface->conf->ext_password_backend) {
    iface->ext_pw_enabled = 1;
    eapol_set_external_password(iface->eapol, 1);
  }
  return 0;
}

void wpa_iface_update_config(wpa_iface* iface) {
  wpa_configuration* conf = iface->conf;
  if (!conf) return;
  // The country is applied only when both characters are nonzero and the back-end has the hook.
  if ((conf->changed_parameters & CHANGED_COUNTRY) && conf->country[0] && conf->country[1] &&
      iface->driver && iface->driver->apply_country) {
    char alpha2[3] = {conf->country[0], conf->country[1], '\0'};
    iface->driver->apply_country(iface->drv_priv, alpha2);
  }
  if (conf->changed_parameters & CHANGED_EXT_PW_BACKEND) wpa_iface_set_ext_password(iface);
  if (conf->changed_parameters & CHANGED_SCHED_SCAN_PLANS)
    wpa_parse_sched_scan_plans(iface, conf->sched_scan_plans);
  // Runs before changed_parameters is zeroed, because wps_update_device_config reads the same
  // bits.
  wps_update_device_config(iface);
  conf->changed_parameters = 0;
}

int wpa_iface_set_ap_scan(wpa_iface* iface, int ap_scan) {
  // Accepts 0..2 only. The notice goes out only on an actual change.
  if (ap_scan < 0 || ap_scan > 2 || !iface->conf) return -1;
  int old = iface->conf->ap_scan;
  iface->conf->ap_scan = ap_scan;
  if (old != ap_scan) wpa_notify_ap_scan_changed(iface);
  return 0;
}

int wpa_iface_set_bss_expiration_age(wpa_iface* iface, unsigned age) {
  // Ages under 10 are refused.
  if (age < 10) {
    wpa_message(iface, WPA_MSG_ERROR, "Invalid bss expiration age %u", age);
    return -1;
  }
  wpa_message(iface, WPA_MSG_DEBUG, "Setting bss expiration age: %d sec", static_cast<int>(age));
  iface->conf->bss_expiration_age = age;
  return 0;
}

int wpa_iface_set_bss_expiration_count(wpa_iface* iface, unsigned count) {
  // A count of 0 is refused.
  if (count == 0) {
    wpa_message(iface, WPA_MSG_ERROR, "Invalid bss expiration count %u", count);
    return -1;
  }
  wpa_message(iface, WPA_MSG_DEBUG, "Setting bss expiration scan count: %u", count);
  iface->conf->bss_expiration_scan_count = count;
  return 0;
}

int wpa_iface_set_scan_interval(wpa_iface* iface, int seconds) {
  // Negative intervals are refused; 0 is passed on.
  if (seconds < 0) {
    wpa_message(iface, WPA_MSG_ERROR, "Invalid scan interval %d", seconds);
    return -1;
  }
  wpa_message(iface, WPA_MSG_DEBUG, "Setting scan interval: %d sec", seconds);
  wpa_iface_apply_scan_interval(iface, seconds);
  return 0;
}

void wpa_global_suspend(wpa_global_state* global) {
  // The suspend time is recorded once for all interfaces before any back-end is suspended.
  wpa_os_rel_time(&global->suspend_time);
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next)
    if (iface->driver && iface->driver->suspend) iface->driver->suspend(iface->drv_priv);
}

void wpa_global_resume(wpa_global_state* global) {
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) {
    if (iface->driver && iface->driver->resume) iface->driver->resume(iface->drv_priv);
    // After resuming, each disconnected interface gets a new scan request.
    if (iface->wpa_state == WPA_DISCONNECTED) wpa_iface_request_scan(iface, 0, 100000);
  }
}

int wpa_iface_bssid_disallowed(wpa_iface* iface, const uint8_t* bssid) {
  // A flat array of 6-octet addresses; entry i starts at offset 6*i.
  for (size_t i = 0; i < iface->disallow_aps_bssid_count; ++i)
    if (memcmp(iface->disallow_aps_bssid + 6 * i, bssid, 6) == 0) return 1;
  return 0;
}

int wpa_iface_ssid_disallowed(wpa_iface* iface, const uint8_t* ssid, size_t ssid_len) {
  // Both the length and the octets must match, so a prefix of a listed SSID is not disallowed.
  for (size_t i = 0; i < iface->disallow_aps_ssid_count; ++i) {
    const wpa_ssid_entry& e = iface->disallow_aps_ssid[i];
    if (e.ssid_len == ssid_len && memcmp(e.ssid, ssid, ssid_len) == 0) return 1;
  }
  return 0;
}

wpa_hw_mode* wpa_hw_mode_find(wpa_hw_mode* modes, uint16_t num_modes, int mode) {
  // Linear search; a null array or a count of 0 gives null.
  for (uint16_t i = 0; modes && i < num_modes; ++i)
    if (modes[i].mode == mode) return &modes[i];
  return nullptr;
}

int wpa_iface_pmf_available(wpa_iface*) { return 0; }
