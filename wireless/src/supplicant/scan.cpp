// The scan request's timer and what a scan does on a port without radio: with `ap_scan` 0 the
// network that matches the back-end's SSID and BSSID is taken at once and the association is
// reported as if the back-end had made it. The radio scan itself is not built.
#include "supplicant/scan.h"

#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/notify.h"
#include "supplicant/stand_ins.h"
#include "utils/eloop.h"

namespace {

void scanTimer(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (iface->pno || iface->wpa_state == WPA_INTERFACE_DISABLED) return;
  if (iface->disconnected && !iface->scan_req) {
    wpa_iface_set_state(iface, WPA_DISCONNECTED);
    return;
  }
  if (iface->scanning) {
    wpa_iface_request_scan(iface, 1, 0);
    return;
  }
  wpa_iface_scan(iface);
}

}  // namespace

void wpa_iface_request_scan(wpa_iface* iface, int sec, int usec) {
  wpa_stand_in_record("wpa_iface_request_scan");
  if (wpa_scan_requests.count < 32) wpa_scan_requests.delays[wpa_scan_requests.count] = {sec, usec};
  wpa_scan_requests.count++;
  if (iface->p2pdev_parent) return;
  // A pending timer that is due sooner stays; a later one is brought forward.
  if (eloop_timeout_pending(scanTimer, iface, nullptr)) {
    eloop_shorten_timeout(sec, usec, scanTimer, iface, nullptr);
    return;
  }
  eloop_add_timeout(sec, usec, scanTimer, iface, nullptr);
}

void wpa_iface_cancel_scan_request(wpa_iface* iface) {
  wpa_stand_in_record("wpa_iface_cancel_scan_request");
  wpa_scan_requests.cancels++;
  eloop_remove_timeouts(scanTimer, iface, nullptr);
}

void wpa_iface_scan(wpa_iface* iface) {
  if (!wpa_iface_usable_networks(iface) && !iface->scan_req) {
    wpa_iface_set_state(iface, WPA_INACTIVE);
    return;
  }
  if (!iface->conf) return;
  if (iface->conf->ap_scan != 0 && (iface->drv_flags & WPA_DRIVER_FLAGS_WIRED)) {
    iface->conf->ap_scan = 0;
    wpa_notify_ap_scan_changed(iface);
  }
  if (iface->conf->ap_scan == 0) {
    wpa_network* network = wpa_iface_current_network(iface);
    if (!network) return;
    if (!iface->current_ssid) iface->current_ssid = network;
    wpa_iface_configure_eapol(iface);
    wpa_iface_driver_event(iface, WPA_EVENT_ASSOC, nullptr);
    return;
  }
  wpa_stand_in_record("wpa_iface_scan_radio");
}
