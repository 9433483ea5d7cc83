// Notification hooks.
#include "supplicant/notify.h"

#include <cstdlib>

#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/config_network.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/message.h"

// Stubs that report success and do nothing.
int wpa_notify_supplicant_initialized(wpa_global_state*) { return 0; }
int wpa_notify_iface_added(wpa_iface*) { return 0; }

// Every removal path comes here: afterwards nothing of the interface names the network, so no
// later "still in the list" test can match a new network that took its memory.
void wpa_notify_network_removed(wpa_iface* iface, wpa_network* network) {
  if (iface->next_ssid == network) iface->next_ssid = nullptr;
  if (iface->last_ssid == network) iface->last_ssid = nullptr;
  if (wpa_scan_state* scan = iface->scan) {
    if (scan->connect_without_scan == network) scan->connect_without_scan = nullptr;
    if (scan->rotation == network) scan->rotation = nullptr;  // unknown: not in the list
    if (scan->sched_rotation == network) scan->sched_rotation = nullptr;
  }
  // Background scanning is torn down before its network pointer is cleared.
  if (iface->bgscan_ssid == network) {
    bgscan_deinit(iface);
    iface->bgscan_ssid = nullptr;
  }
  // The PMKSA entries of the network are dropped only when a key machine exists.
  if (iface->wpa) wpa_flush_pmksa_for_network(iface->wpa, network);
}

namespace {
// bssid must point at six bytes; a dedicated P2P device gets no BSS event lines.
void bssLine(wpa_iface* iface, const char* event, const uint8_t* bssid, unsigned id) {
  if (iface->p2pdev_parent) return;  // a dedicated P2P device
  wpa_message(iface, WPA_MSG_INFO, "%s %u %02x:%02x:%02x:%02x:%02x:%02x", event, id, bssid[0], bssid[1],
              bssid[2], bssid[3], bssid[4], bssid[5]);
}
}  // namespace

void wpa_notify_bss_added(wpa_iface* iface, const uint8_t* bssid, unsigned id) {
  bssLine(iface, "CTRL-EVENT-BSS-ADDED", bssid, id);
}

void wpa_notify_bss_removed(wpa_iface* iface, const uint8_t* bssid, unsigned id) {
  bssLine(iface, "CTRL-EVENT-BSS-REMOVED", bssid, id);
}

void wpa_notify_scan_results(wpa_iface* iface) {
  if (iface->p2pdev_parent) return;
  // The WPS available-AP report is skipped on a dedicated P2P device, like the BSS lines.
  wps_report_ap_available(iface);
}

void wpa_notify_network_bssid_changed(wpa_iface* iface, wpa_network* network) {
  // Only a change on the current network reaches the driver, and only when the driver has a
  // bssid_change operation; without a set BSSID it gets 1 and null, otherwise 0 and the BSSID.
  if (iface->current_ssid != network || !iface->driver || !iface->driver->bssid_change) return;
  iface->driver->bssid_change(iface->drv_priv, network->bssid_set ? 0 : 1,
                              network->bssid_set ? network->bssid : nullptr);
}

void wpa_notify_eap_peer_cert(wpa_iface* iface, int depth, const char* subject, const char* const* altsubject,
                              int num_altsubject, const char* cert_hash, const uint8_t* cert, size_t cert_len) {
  // This line is always sent; the hash part appears only when cert_hash is non-null.
  wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-EAP-PEER-CERT depth=%d subject='%s'%s%s", depth, subject,
              cert_hash ? " hash=" : "", cert_hash ? cert_hash : "");
  if (cert) {
    // Two hex digits per byte plus the terminator: bytes 0x3a, 0x07 become "3a07"; if the
    // allocation fails the certificate line is dropped.
    char* hex = static_cast<char*>(malloc(cert_len * 2 + 1));
    if (hex) {
      static const char digits[] = "0123456789abcdef";
      for (size_t i = 0; i < cert_len; ++i) {
        hex[2 * i] = digits[cert[i] >> 4];
        hex[2 * i + 1] = digits[cert[i] & 0xf];
      }
      hex[cert_len * 2] = '\0';
      wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-EAP-PEER-CERT depth=%d subject='%s' cert=%s", depth, subject,
                  hex);
      free(hex);
    }
  }
  // One line per alternative subject; a null array gives none.
  for (int i = 0; altsubject && i < num_altsubject; ++i)
    wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-EAP-PEER-ALT depth=%d %s", depth, altsubject[i]);
}

void wpa_notify_eap_status(wpa_iface* iface, const char* status, const char* parameter) {
  wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-EAP-STATUS status='%s' parameter='%s'", status, parameter);
}

// Empty hooks: the core's calls to them have no effect here, and the BSS change hooks ignore their
// id.
void wpa_notify_supplicant_deinit(wpa_global_state*) {}
void wpa_notify_iface_removed(wpa_iface*) {}
void wpa_notify_state_changed(wpa_iface*, int, int) {}
void wpa_notify_completed_changed(wpa_iface*) {}
void wpa_notify_disconnect_reason(wpa_iface*) {}
void wpa_notify_assoc_status(wpa_iface*) {}
void wpa_notify_network_changed(wpa_iface*) {}
void wpa_notify_ap_scan_changed(wpa_iface*) {}
void wpa_notify_bssid_changed(wpa_iface*) {}
void wpa_notify_network_enabled_changed(wpa_iface*, wpa_network*) {}
void wpa_notify_network_selected(wpa_iface*, wpa_network*) {}
void wpa_notify_network_request(wpa_iface*, wpa_network*, int) {}
void wpa_notify_scanning(wpa_iface*, int) {}
void wpa_notify_scan_done(wpa_iface*, int) {}
void wpa_notify_wps_credential(wpa_iface*, const void*) {}
void wpa_notify_wps_m2d(wpa_iface*, const void*) {}
void wpa_notify_wps_fail(wpa_iface*, const void*) {}
void wpa_notify_wps_success(wpa_iface*) {}
void wpa_notify_wps_pbc_overlap(wpa_iface*) {}
void wpa_notify_network_added(wpa_iface*, wpa_network*) {}
void wpa_notify_persistent_changed(wpa_iface*, wpa_network*) {}
void wpa_notify_bss_freq_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_signal_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_privacy_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_mode_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_wpa_ie_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_rsn_ie_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_wps_ie_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_ies_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_rates_changed(wpa_iface*, unsigned) {}
void wpa_notify_bss_updated(wpa_iface*, unsigned) {}
