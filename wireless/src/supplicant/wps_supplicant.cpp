// WPS on the supplicant's interface: context, device description, notices and BSS tests.
#include "supplicant/wps_supplicant.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "drivers/driver.h"
#include "eap/eap_config.h"
#include "eap_peer/eap_peer.h"
#include "key_machine/machines.h"
#include "rsn/wpa_common.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/global.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "supplicant/notify.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/select.h"
#include "supplicant/wpa_iface.h"
#include "utils/elems.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"
#include "utils/text.h"
#include "wps/wps_attr.h"
#include "wps/wps_common.h"
#include "wps/wps_cred.h"
#include "wps/wps_registrar.h"
#include "wps/wps_run.h"

namespace {

// The configuration's changed-parameter bits the context follows.
enum : unsigned {
  // Bits of the configuration's changed_parameters that wps_update_device_config reacts to. The
  // name and the WPS string bits both refresh all five strings.
  kChangedDeviceName = 0x1,
  kChangedConfigMethods = 0x2,
  kChangedDeviceType = 0x4,
  kChangedOsVersion = 0x8,
  kChangedUuid = 0x10,
  kChangedWpsString = 0x100,
  kChangedVendorExtM1 = 0x400,
};

// Display without a virtual or physical display gets the virtual one; likewise push button.
uint16_t adjustMethods(uint16_t methods) {
  // The virtual and physical flags include the base bit, so masking it out leaves only the bits
  // that tell them apart. Example: DISPLAY alone gains VIRT_DISPLAY, while DISPLAY with
  // PHY_DISPLAY stays as it is.
  const uint16_t virtDisplay = WPS_CONFIG_VIRT_DISPLAY & ~WPS_CONFIG_DISPLAY;
  const uint16_t phyDisplay = WPS_CONFIG_PHY_DISPLAY & ~WPS_CONFIG_DISPLAY;
  const uint16_t virtButton = WPS_CONFIG_VIRT_PUSHBUTTON & ~WPS_CONFIG_PUSHBUTTON;
  const uint16_t phyButton = WPS_CONFIG_PHY_PUSHBUTTON & ~WPS_CONFIG_PUSHBUTTON;
  if ((methods & WPS_CONFIG_DISPLAY) && !(methods & (virtDisplay | phyDisplay))) methods |= WPS_CONFIG_VIRT_DISPLAY;
  if ((methods & WPS_CONFIG_PUSHBUTTON) && !(methods & (virtButton | phyButton))) methods |= WPS_CONFIG_VIRT_PUSHBUTTON;
  return methods;
}

// Only the pointers are taken, so the device description refers to the configuration's own
// strings. It must be taken again when those change.
void takeStrings(wps_device_context* wps, const wpa_configuration* conf) {
  wps->dev.device_name = conf->device_name;
  wps->dev.manufacturer = conf->manufacturer;
  wps->dev.model_name = conf->model_name;
  wps->dev.model_number = conf->model_number;
  wps->dev.serial_number = conf->serial_number;
}

// The previous clone is released before a new one is taken; no configured value leaves null.
void takeVendorExtM1(wps_device_context* wps, const wpa_configuration* conf) {
  wpa_bytebuf_release(wps->dev.vendor_ext_m1);
  wps->dev.vendor_ext_m1 = conf->wps_vendor_ext_m1 ? wpa_bytebuf_clone(conf->wps_vendor_ext_m1) : nullptr;
}

// Four octets read big-endian. Example: 01 02 03 04 becomes 0x01020304.
uint32_t osVersion(const wpa_configuration* conf) {
  const uint8_t* v = conf->os_version;
  return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 |
         v[3];
}

// The configured UUID; else that of the first interface; else the name-based one of the own
// address.
void setUuid(wpa_iface* iface, wps_device_context* wps) {
  static const uint8_t kZero[16] = {};
  // A nonzero configured UUID always wins.
  if (memcmp(iface->conf->uuid, kZero, 16) != 0) {
    memcpy(wps->uuid, iface->conf->uuid, 16);
    return;
  }
  wpa_iface* first = iface->global ? iface->global->ifaces : nullptr;
  wpa_iface* last = first;
  while (last && last->next) last = last->next;
  // When the interface is not the last in the global list, the UUID of the first interface's
  // context is copied if that context exists and is another one. Otherwise the UUID is left as it
  // was.
  if (first && last != iface) {
    if (first->wps && first->wps != wps) memcpy(wps->uuid, first->wps->uuid, 16);
    return;
  }
  static const uint8_t kNameSpace[16] = {0x52, 0x64, 0x80, 0xf8, 0xc9, 0x9b, 0x4b, 0xe5,
                                         0xa6, 0x55, 0x58, 0xed, 0x5f, 0x5d, 0x60, 0x84};
  const uint8_t* addr[] = {kNameSpace, iface->own_addr};
  const size_t len[] = {sizeof kNameSpace, 6};
  uint8_t hash[20];
  // SHA-1 over the namespace octets and then the own address. On a hash failure the UUID stays
  // unchanged.
  if (crypto_sha1_vector(2, addr, len, hash)) return;
  memcpy(wps->uuid, hash, 16);
  // The first 16 hash octets get the SHA-1 name-based version field (5) and the standard variant
  // bits.
  wps->uuid[6] = static_cast<uint8_t>((wps->uuid[6] & 0x0f) | 0x50);
  wps->uuid[8] = static_cast<uint8_t>((wps->uuid[8] & 0x3f) | 0x80);
}

uint8_t rfBandsOf(const wpa_iface* iface) {
  uint8_t bands = 0;
  // Modes 0 and 1 set 0x01, mode 2 sets 0x02 and mode 3 sets 0x04. With no modes, or none of
  // these, the result is 0x03.
  for (uint16_t i = 0; iface->hw_modes && i < iface->num_hw_modes; i++) {
    const int mode = iface->hw_modes[i].mode;
    if (mode == 0 || mode == 1) bands |= 0x01;
    if (mode == 2) bands |= 0x02;
    if (mode == 3) bands |= 0x04;
  }
  return bands ? bands : 0x03;
}

// The registrar's notices, accepted and ignored.
int ignoreNewPsk(void*, const uint8_t*, const uint8_t*, size_t) { return 0; }
void ignorePinNeeded(void*, const uint8_t*, const wps_device_data*) {}
void ignoreSelectedRegistrar(void*, int, uint16_t, uint16_t) {}

// Returns a new buffer, or null when the BSS has no WPS element. Each caller here releases it.
wpa_bytebuf* wpsElementOf(const wpa_bss_entry* bss) { return wpa_bss_collect_vendor_ie(bss, WPS_IE_VENDOR_ID); }

// Timers of the runs (defined with the runs below).
void wpsTimeout(void* eloop_ctx, void*);
void wpsClearTimer(void* eloop_ctx, void*);
void wpsReenableTimer(void* eloop_ctx, void*);
void wpsReconnectTimeout(void* eloop_ctx, void* mark);
void cancelReconnect(wpa_iface* iface);
void freeApList(wpa_iface* iface);

}  // namespace

// LABEL together with DISPLAY fails the init here, while wps_update_device_config drops LABEL
// instead. own_addr is copied before setUuid because the generated UUID hashes it.
int wps_interface_init(wpa_iface* iface) {
  if (!iface->conf) return -1;
  auto* wps = static_cast<wps_device_context*>(wpa_alloc_zeroed(sizeof(wps_device_context)));
  if (!wps) return -1;
  wps->event_cb = wps_event_handler;
  wps->cred_cb = wps_on_credential;
  wps->rf_band_cb = wps_rf_band_of_association;
  wps->cb_ctx = iface;
  const wpa_configuration* conf = iface->conf;
  takeStrings(wps, conf);
  uint16_t methods = wps_config_methods_from_text(conf->config_methods);
  if ((methods & WPS_CONFIG_LABEL) && (methods & WPS_CONFIG_DISPLAY)) {
    free(wps);
    return -1;
  }
  methods = adjustMethods(methods);
  wps->config_methods = wps->dev.config_methods = methods;
  memcpy(wps->dev.pri_dev_type, conf->device_type, WPS_DEV_TYPE_BYTES);
  takeVendorExtM1(wps, conf);
  wps->dev.os_version = osVersion(conf);
  wps->dev.rf_bands = rfBandsOf(iface);
  memcpy(wps->dev.mac_addr, iface->own_addr, 6);
  setUuid(iface, wps);
  wps->auth_types = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;
  wps->encr_types = WPS_ENCR_TKIP | WPS_ENCR_AES;
  wps_registrar_config cfg = {};
  cfg.new_psk_cb = ignoreNewPsk;
  cfg.pin_needed_cb = ignorePinNeeded;
  cfg.set_sel_reg_cb = ignoreSelectedRegistrar;
  cfg.cb_ctx = iface;
  wps->registrar = wps_registrar_create(wps, &cfg);
  // On a registrar failure the vendor extension clone is released as well as the context.
  if (!wps->registrar) {
    wpa_bytebuf_release(wps->dev.vendor_ext_m1);
    free(wps);
    return -1;
  }
  iface->wps = wps;
  return 0;
}

void wps_interface_deinit(wpa_iface* iface) {
  wps_device_context* wps = iface->wps;
  // Timers and the AP list are cleared even when there is no context, and before the context is
  // freed, so no timer runs on freed state.
  cancelReconnect(iface);
  eloop_remove_timeouts(wpsTimeout, iface, nullptr);
  eloop_remove_timeouts(wpsClearTimer, iface, nullptr);
  eloop_remove_timeouts(wpsReenableTimer, iface, nullptr);
  freeApList(iface);
  if (!wps) return;
  wps_registrar_free(wps->registrar);
  wpa_bytebuf_release_clear(wps->dh_privkey);
  wpa_bytebuf_release(wps->dh_pubkey);
  crypto_dh5_free(wps->dh_ctx);
  wpa_bytebuf_release(wps->dev.vendor_ext_m1);
  free(wps);
  iface->wps = nullptr;
}

void wps_update_device_config(wpa_iface* iface) {
  wps_device_context* wps = iface->wps;
  const wpa_configuration* conf = iface->conf;
  if (!wps || !conf) return;
  const unsigned changed = conf->changed_parameters;
  uint16_t methods = wps->config_methods;
  // With the methods changed, LABEL is dropped when DISPLAY is also present. The adjustment below
  // runs on every call, changed or not.
  if (changed & kChangedConfigMethods) {
    methods = wps_config_methods_from_text(conf->config_methods);
    if ((methods & WPS_CONFIG_LABEL) && (methods & WPS_CONFIG_DISPLAY))
      methods &= static_cast<uint16_t>(~WPS_CONFIG_LABEL);
  }
  methods = adjustMethods(methods);
  wps->config_methods = wps->dev.config_methods = methods;
  if (changed & kChangedDeviceType) memcpy(wps->dev.pri_dev_type, conf->device_type, WPS_DEV_TYPE_BYTES);
  if (changed & kChangedVendorExtM1) takeVendorExtM1(wps, conf);
  if (changed & kChangedOsVersion) wps->dev.os_version = osVersion(conf);
  // UUID regeneration follows the same order as setUuid: configured, then the first interface,
  // then hashed.
  if (changed & kChangedUuid) setUuid(iface, wps);
  if (changed & (kChangedDeviceName | kChangedWpsString)) takeStrings(wps, conf);
}

int wps_stub_zero(wpa_iface*) { return 0; }

void wps_event_handler(void* ctx, int type, const wps_event_data* data) {
  auto* iface = static_cast<wpa_iface*>(ctx);
  switch (type) {
    case WPS_EV_M2D:
      wpa_message(iface, WPA_MSG_INFO, "WPS-M2D dev_password_id=%d config_error=%d", data->m2d.dev_password_id,
                  data->m2d.config_error);
      wpa_notify_wps_m2d(iface, &data->m2d);
      break;
    case WPS_EV_FAIL: {
      const uint16_t ei = data->fail.error_indication;
      // Error indications 1..3 add their name to the line. Each line is also sent to a distinct
      // parent interface.
      if (ei >= 1 && ei <= 3) {
        wpa_message(iface, WPA_MSG_INFO, "WPS-FAIL msg=%d config_error=%d reason=%d (%s)", data->fail.msg,
                    data->fail.config_error, ei, wps_error_indication_name(ei));
        if (iface->parent && iface->parent != iface)
          wpa_message(iface->parent, WPA_MSG_INFO, "WPS-FAIL msg=%d config_error=%d reason=%d (%s)",
                      data->fail.msg, data->fail.config_error, ei, wps_error_indication_name(ei));
      } else {
        wpa_message(iface, WPA_MSG_INFO, "WPS-FAIL msg=%d config_error=%d", data->fail.msg, data->fail.config_error);
        if (iface->parent && iface->parent != iface)
          wpa_message(iface->parent, WPA_MSG_INFO, "WPS-FAIL msg=%d config_error=%d", data->fail.msg,
                      data->fail.config_error);
      }
      // Any pending clear is replaced by one 0 s and 100000 µs later.
      eloop_remove_timeouts(wpsClearTimer, iface, nullptr);
      eloop_add_timeout(0, 100000, wpsClearTimer, iface, nullptr);
      wpa_notify_wps_fail(iface, &data->fail);
      break;
    }
    case WPS_EV_SUCCESS:
      wpa_message(iface, WPA_MSG_INFO, "WPS-SUCCESS ");
      iface->wps_success = 1;
      wpa_notify_wps_success(iface);
      if (iface->current_ssid) wpa_iface_reenable_network(iface, iface->current_ssid, 1);
      iface->extra_blacklist_count = 0;
      // Networks the run disabled come back through the re-enable timer 10 s after success,
      // replacing any earlier one.
      eloop_remove_timeouts(wpsReenableTimer, iface, nullptr);
      eloop_add_timeout(10, 0, wpsReenableTimer, iface, nullptr);
      break;
    default:
      break;  // password failures have no line; the push-button notices never come to a station
  }
}

int wps_rf_band_of_association(void* ctx) {
  const auto* iface = static_cast<const wpa_iface*>(ctx);
  // Returns 0 without a current network or frequency. Examples: 2437 gives 1, 5180 gives 2 and
  // 60480 gives 4.
  if (!iface->current_ssid || !iface->assoc_freq) return 0;
  if (iface->assoc_freq > 50000) return 4;
  return iface->assoc_freq < 2485 ? 1 : 2;
}

// Wrapper that collects the BSS's WPS element, tests it with the pre-Version-2 allowance (last
// argument 1) and releases it.
int wps_ie_mac_authorized(const wpa_bss_entry* bss, const uint8_t* addr) {
  wpa_bytebuf* ie = wpsElementOf(bss);
  const int ret = wps_ie_mac_authorized(ie, addr, 1);
  wpa_bytebuf_release(ie);
  return ret;
}

int wps_bss_is_version2(const wpa_bss_entry* bss) {
  wpa_bytebuf* ie = wpsElementOf(bss);
  const int ret = wps_ie_has_version2(ie);
  wpa_bytebuf_release(ie);
  return ret;
}

// ---- Runs on the interface.

namespace {

// EAP identities of the temporary WPS networks: the enrollee's for PBC and PIN runs, the
// registrar's for wps_start_registrar.
const char kEnrolleeIdentity[] = "WFA-SimpleConfig-Enrollee-1-0";
const char kRegistrarIdentity[] = "WFA-SimpleConfig-Registrar-1-0";
// Sent by wpsTimeout when a run is still going 120 s after finishStart.
const char kTimeoutLine[] = "WPS-TIMEOUT Requested operation timed out";

void wpsTimeout(void* eloop_ctx, void*);
void wpsClearTimer(void* eloop_ctx, void*) { wps_clear(static_cast<wpa_iface*>(eloop_ctx)); }
void wpsReenableTimer(void* eloop_ctx, void*) { wps_reenable_networks(static_cast<wpa_iface*>(eloop_ctx)); }

// Marks for the reconnect timer's second context.
char kApConfigured;
// Only the addresses of kApConfigured and kApUnknown matter: they tell the reconnect timer which
// case scheduled it.
char kApUnknown;

void wpsReconnectTimeout(void* eloop_ctx, void* mark) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  // For a configured AP a reusable recent scan is tried first. Only a result of 1 avoids the new
  // scan.
  if (mark == &kApConfigured && wpa_iface_reuse_recent_scan(iface) == 1) return;
  wpa_iface_request_scan(iface, 0, 0);
}

void cancelReconnect(wpa_iface* iface) {
  // Removal matches the context pair, so both marks must be removed.
  eloop_remove_timeouts(wpsReconnectTimeout, iface, &kApConfigured);
  eloop_remove_timeouts(wpsReconnectTimeout, iface, &kApUnknown);
}

void ownDeauth(wpa_iface* iface) {
  // The flag is in flags2 before wpa_iface_deauth dispatches its locally generated DEAUTH event.
  iface->flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
  wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
}

void clearFreqScans(wpa_iface* iface) {
  if (!iface->scan) return;
  iface->scan->wps_freq_count = 0;
  iface->scan->wps_freq_once = 0;
}

void freeApList(wpa_iface* iface) {
  // Dropping the list also turns AP tracking off.
  free(iface->wps_ap_list);
  iface->wps_ap_list = nullptr;
  iface->wps_ap_count = 0;
  iface->wps_ap_tracking = 0;
}

// Null-safe: a missing network is not a WPS network.
bool isWpsNetwork(const wpa_network* n) { return n && (n->key_mgmt & WPA_KEY_MGMT_WPS); }

// Sets a text key through the setter in its quoted form.
int setQuoted(wpa_network* n, const char* key, const char* text) {
  // Two quote characters plus the terminator. Example: abc needs 6 octets for "abc" and a NUL.
  const size_t len = strlen(text) + 3;
  char* quoted = static_cast<char*>(malloc(len));
  if (!quoted) return -1;
  snprintf(quoted, len, "\"%s\"", text);
  const int ret = wpa_network_set_field(n, key, quoted, 0);
  free(quoted);
  return ret;
}

void dropNetwork(wpa_iface* iface, wpa_network* n) { wpa_iface_remove_network(iface, n->id); }

// Any failing setter removes the network again. With a BSSID, the network is locked to it and
// takes the SSID of the scan entries with that BSSID.
wpa_network* addTempNetwork(wpa_iface* iface, bool registrar, const uint8_t* bssid) {
  wpa_network* n = wpa_iface_add_network(iface);
  if (!n) return nullptr;
  if (wpa_network_set_field(n, "key_mgmt", "WPS", 0) < 0 || wpa_network_set_field(n, "eap", "WSC", 0) < 0 ||
      setQuoted(n, "identity", registrar ? kRegistrarIdentity : kEnrolleeIdentity) < 0) {
    dropNetwork(iface, n);
    return nullptr;
  }
  if (!bssid) return n;
  memcpy(n->bssid, bssid, 6);
  n->bssid_set = 1;
  int matches = 0;
  for (wpa_list_link* l = iface->bss.next; l && l != &iface->bss; l = l->next) {
    auto* bss = reinterpret_cast<wpa_bss_entry*>(l);
    if (memcmp(bss->bssid, bssid, 6) != 0) continue;
    // A 1-octet allocation keeps the pointer non-null for an empty SSID; a failed allocation just
    // skips that entry.
    auto* copy = static_cast<uint8_t*>(malloc(bss->ssid_len ? bss->ssid_len : 1));
    if (!copy) continue;
    memcpy(copy, bss->ssid, bss->ssid_len);
    free(n->ssid);
    n->ssid = copy;
    n->ssid_len = bss->ssid_len;
    matches++;
  }
  // More than one scan entry with the BSSID leaves the network without an SSID.
  if (matches > 1) {
    free(n->ssid);
    n->ssid = nullptr;
    n->ssid_len = 0;
  }
  return n;
}

void setEnabled(wpa_iface* iface, wpa_network* n, int disabled) {
  // The enabled-changed notice goes out only on an actual change.
  if (n->disabled == disabled) return;
  n->disabled = disabled;
  wpa_notify_network_enabled_changed(iface, n);
}

void beginConnect(wpa_iface* iface, wpa_network* wps_network, const uint8_t* bssid) {
  // The run id wraps past 0, so a run id of 0 on a network never belongs to a run.
  if (++iface->wps_run_id == 0) iface->wps_run_id = 1;
  clearFreqScans(iface);
  if (bssid && iface->scan) {
    const wpa_bss_entry* bss = wpa_bss_find_latest_by_bssid(iface, bssid);
    // A BSS with a known frequency gets a one-time scan on that frequency.
    if (bss && bss->freq > 0) {
      iface->scan->wps_freq = bss->freq;
      iface->scan->wps_freq_once = 1;
    }
  }
  if (iface->current_ssid) ownDeauth(iface);
  for (wpa_network* n = iface->conf->networks; n; n = n->next) {
    n->disabled_by_wps = 0;
    // Networks whose disabled value is 2 are skipped. Every other network is enabled only if it is
    // the WPS network. disabled_by_wps marks just those this run switched off, so
    // wps_reenable_networks restores them and not the ones disabled before.
    if (n->disabled == 2) continue;
    const int was = n->disabled;
    setEnabled(iface, n, n == wps_network ? 0 : 1);
    if (was != n->disabled && n->disabled == 1) n->disabled_by_wps = 1;
  }
  iface->next_ssid = nullptr;
  iface->reassociate = 1;
  iface->wps_scan_count = 0;
  wpa_iface_reset_normal_scans(iface);
  iface->wps_success = 0;
  if (iface->scan) iface->scan->blacklist_cleared = 0;
  wpa_iface_stop_sched_scan(iface);
  wpa_iface_request_scan(iface, 0, 0);
}

// The fragment size, the 120-s timeout and the start.
int finishStart(wpa_iface* iface, wpa_network* n, const uint8_t* bssid) {
  // A configured fragment size overrides the network's own. The 120-s timeout replaces any earlier
  // one.
  if (iface->wps_fragment_size) n->eap.fragment_size = iface->wps_fragment_size;
  eloop_remove_timeouts(wpsTimeout, iface, nullptr);
  eloop_add_timeout(120, 0, wpsTimeout, iface, nullptr);
  beginConnect(iface, n, bssid);
  return 0;
}

void wpsTimeout(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  wpa_message(iface, WPA_MSG_INFO, kTimeoutLine);
  // The failure notice carries no data.
  wpa_notify_wps_fail(iface, nullptr);
  wps_clear(iface);
}

// The element parses and its Wi-Fi Protected Setup State is 2 (configured).
bool apConfigured(const wpa_bytebuf* ie) {
  wps_parse_result attr;
  // A missing or unparsable element counts as not configured.
  if (!ie || wps_parse_attributes(wpa_bytebuf_head(ie), wpa_bytebuf_len(ie), &attr) < 0) return false;
  return attr.wps_state && *attr.wps_state == 2;
}

bool zeroAddr(const uint8_t* a) {
  static const uint8_t kZero[6] = {};
  return memcmp(a, kZero, 6) == 0;
}

}  // namespace

void wps_reenable_networks(wpa_iface* iface) {
  // The pending re-enable timer is cancelled first, so a direct call and the timer do not both
  // run.
  eloop_remove_timeouts(wpsReenableTimer, iface, nullptr);
  if (!iface->conf) return;
  for (wpa_network* n = iface->conf->networks; n; n = n->next) {
    // Only networks still disabled and marked by a run are turned back on.
    if (!n->disabled_by_wps || !n->disabled) continue;
    n->disabled_by_wps = 0;
    setEnabled(iface, n, 0);
  }
}

void wps_clear(wpa_iface* iface) {
  clearFreqScans(iface);
  wps_reenable_networks(iface);
  eloop_remove_timeouts(wpsTimeout, iface, nullptr);
  eloop_remove_timeouts(wpsClearTimer, iface, nullptr);
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n;) {
    // The next pointer is read before the removal so the walk does not go through the removed
    // node.
    wpa_network* next = n->next;
    if (isWpsNetwork(n)) dropNetwork(iface, n);
    n = next;
  }
  freeApList(iface);
}

int wps_start_pbc(wpa_iface* iface, const uint8_t* bssid) {
  // Any earlier run, its networks and its AP list are cleared before the new network is added.
  wps_clear(iface);
  wpa_network* n = addTempNetwork(iface, false, bssid);
  if (!n) return -1;
  n->pbss = 2;
  if (setQuoted(n, "phase1", "pbc=1") < 0) {
    dropNetwork(iface, n);
    return -1;
  }
  return finishStart(iface, n, bssid);
}

int wps_start_pin(wpa_iface* iface, const uint8_t* bssid, const char* pin) {
  // The start time is taken before the clearing; pinGraceOver measures from it.
  wpa_os_wall_time(&iface->wps_pin_start_time);
  wps_clear(iface);
  // An all-zero BSSID means no BSSID lock.
  if (bssid && zeroAddr(bssid)) bssid = nullptr;
  // The setter's quoted form of phase1 has 168 octets; a PIN that does not fit fails the start.
  char phase1[168];
  int made = 0;
  int len;
  if (pin) {
    len = snprintf(phase1, sizeof phase1, "\"pin=%s dev_pw_id=%u%s\"", pin, 0u, "");
  } else {
    made = wps_make_random_pin();
    if (made < 0) return -1;
    // A generated PIN is printed as eight digits with leading zeros.
    len = snprintf(phase1, sizeof phase1, "\"pin=%08d dev_pw_id=%u%s\"", made, 0u, "");
  }
  // A truncated or failed snprintf fails the start before any network exists.
  if (len < 0 || static_cast<size_t>(len) >= sizeof phase1) return -1;
  wpa_network* n = addTempNetwork(iface, false, bssid);
  if (!n) return -1;
  n->pbss = 2;
  if (wpa_network_set_field(n, "phase1", phase1, 0) < 0) {
    dropNetwork(iface, n);
    return -1;
  }
  finishStart(iface, n, bssid);
  // Set after finishStart because wps_clear, at the start of this call, turns tracking off.
  // Returns the generated PIN, or 0 when one was given.
  iface->wps_ap_tracking = 1;
  return pin ? 0 : made;
}

int wps_start_registrar(wpa_iface* iface, const uint8_t* bssid, const char* pin, const char* const settings[4]) {
  // A registrar run needs a PIN. With settings, their four strings go into phase1 in order as
  // new_ssid, new_auth, new_encr and new_key.
  if (!pin) return -1;
  wps_clear(iface);
  char phase1[200];
  int len = settings ? snprintf(phase1, sizeof phase1, "\"pin=%s new_ssid=%s new_auth=%s new_encr=%s new_key=%s\"", pin,
                                settings[0], settings[1], settings[2], settings[3])
                     : snprintf(phase1, sizeof phase1, "\"pin=%s\"", pin);
  if (len < 0 || static_cast<size_t>(len) >= sizeof phase1) return -1;
  wpa_network* n = addTempNetwork(iface, true, bssid);
  if (!n) return -1;
  if (wpa_network_set_field(n, "phase1", phase1, 0) < 0) {
    dropNetwork(iface, n);
    return -1;
  }
  return finishStart(iface, n, bssid);
}

int wps_cancel(wpa_iface* iface) {
  // Before association, only the scan request and the run are dropped. In the middle states the
  // networks are re-enabled but the WPS network stays, unless a clear was already scheduled.
  // Associated and later states are deauthenticated first.
  switch (iface->wpa_state) {
    case WPA_DISCONNECTED:
    case WPA_SCANNING:
      wpa_iface_cancel_scan_request(iface);
      wps_clear(iface);
      break;
    case WPA_INTERFACE_DISABLED:
    case WPA_INACTIVE:
    case WPA_AUTHENTICATING:
    case WPA_ASSOCIATING:
      wps_reenable_networks(iface);
      freeApList(iface);
      // A removed clear timer (count above 0) means a failure already asked for the clearing, so
      // it runs now.
      if (eloop_remove_timeouts(wpsClearTimer, iface, nullptr) > 0) wps_clear(iface);
      break;
    default:
      ownDeauth(iface);
      wps_clear(iface);
      break;
  }
  if (iface->scan) iface->scan->wps_freq_count = 0;
  return 0;
}

int wps_handle_eap_end(wpa_iface* iface) {
  wpa_network* current = iface->current_ssid;
  // A PIN enrollee that ended without success blacklists the AP, from pending_bssid when bssid is
  // zero, and scans again. The scan is delayed by 5 only when blacklist_cleared was set, which is
  // then reset.
  if (!iface->wps_success && current && isWpsNetwork(current) && eap_identity_is_wps_pin(&current->eap)) {
    const uint8_t* bssid = zeroAddr(iface->bssid) ? iface->pending_bssid : iface->bssid;
    wpa_bssid_blacklist_add(iface, bssid);
    wpa_iface_deauth(iface, WPA_REASON_DEAUTH_LEAVING);
    iface->reassociate = 1;
    const int cleared = iface->scan ? iface->scan->blacklist_cleared : 0;
    wpa_iface_request_scan(iface, cleared ? 5 : 0, 0);
    if (iface->scan) iface->scan->blacklist_cleared = 0;
    return 1;
  }
  freeApList(iface);
  eloop_remove_timeouts(wpsTimeout, iface, nullptr);
  if (iface->key_mgmt == WPA_KEY_MGMT_WPS && !iface->wps_success) wpa_message(iface, WPA_MSG_INFO, "WPS-FAIL ");
  // Only a connection with WPS key management and a current network continues.
  if (iface->key_mgmt != WPA_KEY_MGMT_WPS || !current) return 0;
  // The run's own network is dropped, then the link is left.
  if (isWpsNetwork(current)) {
    wps_clear(iface);
    ownDeauth(iface);
    return 1;
  }
  // The frequency is read before ownDeauth, because wpa_iface_clear_connection zeroes assoc_freq.
  const int freq = static_cast<int>(iface->assoc_freq);
  ownDeauth(iface);
  // A network that is still disabled gets no reconnect.
  if (current->disabled) return 1;
  wpa_iface_reset_normal_scans(iface);
  if (iface->scan) {
    iface->scan->wps_freq_count = 5;
    iface->scan->wps_freq = freq;
  }
  iface->reassociate = 1;
  void* mark = &kApUnknown;
  wpa_network* chosen = nullptr;
  // A selected BSS whose WPS element says configured lets the reconnect try a recent scan first;
  // otherwise it scans.
  const wpa_bss_entry* bss = wpa_iface_select_bss(iface, &chosen);
  if (bss) {
    wpa_bytebuf* ie = wpsElementOf(bss);
    if (apConfigured(ie)) mark = &kApConfigured;
    wpa_bytebuf_release(ie);
  }
  cancelReconnect(iface);
  eloop_add_timeout(0, 10000, wpsReconnectTimeout, iface, mark);
  return 1;
}

// ---- Credentials.

namespace {

bool sameSsid(const wpa_network* a, const wpa_network* b) {
  // An empty SSID never matches, so networks without SSID are never duplicates.
  return a->ssid_len && a->ssid_len == b->ssid_len && memcmp(a->ssid, b->ssid, a->ssid_len) == 0;
}

// Whether `other` is a duplicate of the network made from the credential; for one run's PSK
// networks the new one takes over the other's protocols and ciphers.
bool duplicateOf(wpa_network* made, const wpa_network* other) {
  // BSSID lock, SSID, auth algorithm and key management must be equal. Group ciphers that differ
  // still match when both include CCMP.
  if (made->bssid_set != other->bssid_set || (made->bssid_set && memcmp(made->bssid, other->bssid, 6) != 0))
    return false;
  if (!sameSsid(made, other) || made->auth_alg != other->auth_alg || made->key_mgmt != other->key_mgmt) return false;
  if (made->group != other->group && !((made->group & WPA_CIPHER_CCMP) && (other->group & WPA_CIPHER_CCMP)))
    return false;
  // Within one run, PSK networks must carry the same passphrase and PSK. The new network then
  // absorbs the other's protocols and pairwise ciphers, so one network covers both.
  if (made->wps_run_id && made->wps_run_id == other->wps_run_id && (made->key_mgmt & 0xd42)) {
    if (made->passphrase && other->passphrase && strcmp(made->passphrase, other->passphrase) != 0) return false;
    if (made->psk_set && (!other->psk_set || memcmp(made->psk, other->psk, sizeof made->psk) != 0)) return false;
    if (!made->passphrase != !other->passphrase) return false;
    made->proto |= other->proto;
    made->pairwise |= other->pairwise;
    return true;
  }
  return made->proto == other->proto && made->pairwise == other->pairwise;
}

void reportCredential(wpa_iface* iface, const wps_cred_record* cred) {
  const int processing = iface->conf->wps_cred_processing;
  // With processing 1 or 2 and the raw attribute present, the attribute is sent as hex. The size
  // is 2 characters per octet plus a NUL, for example 10 octets give 21.
  if ((processing == 1 || processing == 2) && cred->cred_attr) {
    const size_t size = static_cast<size_t>(cred->cred_attr_len) * 2 + 1;
    char* hex = static_cast<char*>(malloc(size));
    if (!hex) return;
    wpa_bin_to_hex(hex, size, cred->cred_attr, cred->cred_attr_len);
    wpa_message(iface, WPA_MSG_INFO, "%s%s", "WPS-CRED-RECEIVED ", hex);
    free(hex);
    wpa_notify_wps_credential(iface, cred);
    return;
  }
  wpa_message(iface, WPA_MSG_INFO, "WPS-CRED-RECEIVED ");
}

// The network for the credential: the current WPS network reused, else a new one.
wpa_network* credentialNetwork(wpa_iface* iface) {
  wpa_network* n = iface->current_ssid;
  if (!isWpsNetwork(n)) {
    // A network of its own, enabled: unlike one added over the control interface, which waits
    // disabled for its settings, a credential's network is complete and there to be used.
    wpa_network* made = wpa_config_new_network(iface->conf);
    if (made) wpa_notify_network_added(iface, made);
    return made;
  }
  // A reused WPS network loses its EAP identity, methods and phase1. Its failure count and disable
  // time are reset and its BSSID lock is removed.
  free(n->eap.identity);
  n->eap.identity = nullptr;
  n->eap.identity_len = 0;
  free(n->eap.eap_methods);
  n->eap.eap_methods = nullptr;
  free(n->eap.phase1);
  n->eap.phase1 = nullptr;
  n->auth_failures = 0;
  n->disabled_until = {};
  n->bssid_set = 0;
  return n;
}

int credentialSettings(wpa_iface* iface, wpa_network* n, const wps_cred_record* cred, uint16_t auth);

}  // namespace

int wps_on_credential(void* ctx, const wps_cred_record* cred) {
  auto* iface = static_cast<wpa_iface*>(ctx);
  wps_cred_mailbox_write(cred);
  reportCredential(iface, cred);
  // Processing 1 only reports the credential and makes no network.
  if (iface->conf->wps_cred_processing == 1) return 0;
  // WPA together with WPA2 is treated as WPA2 alone. Other authentication types are ignored with
  // 0.
  const uint16_t auth = cred->auth_type == (WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK) ? static_cast<uint16_t>(WPS_AUTH_WPA2PSK) : cred->auth_type;
  if (auth != WPS_AUTH_OPEN && auth != WPS_AUTH_WPAPSK && auth != WPS_AUTH_WPA2PSK) return 0;
  // Non-open credentials need a key of 8..64 octets.
  if (auth != WPS_AUTH_OPEN && (cred->key_len < 8 || cred->key_len > 64)) return -1;
  // Recorded before credentialNetwork, which decides between reuse and a new network.
  const bool reused = isWpsNetwork(iface->current_ssid);
  wpa_network* n = credentialNetwork(iface);
  if (!n) return -1;
  const int ret = credentialSettings(iface, n, cred, auth);
  // A key that cannot be used leaves no new network behind.
  if (ret < 0 && !reused) wpa_iface_remove_network(iface, n->id);
  return ret;
}

namespace {

// An AP that announces CCMP or RSN beside the credential's TKIP or WPA: the network takes them
// too (both under `ap_scan` 1, where the back-end picks), when the back-end can use them.
void upgradeMixedMode(wpa_iface* iface, wpa_network* n, const wps_cred_record* cred) {
  wpa_driver_capabilities capa{};
  // Nothing changes without capabilities or an SSID, or when no BSS of the credential's address
  // and SSID is known.
  if (!iface->driver || !iface->driver->query_capabilities ||
      iface->driver->query_capabilities(iface->drv_priv, &capa) < 0 || !n->ssid_len)
    return;
  wpa_bss_entry* bss = wpa_bss_find(iface, cred->mac_addr, n->ssid, n->ssid_len);
  if (!bss) return;
  const bool apScan1 = iface->conf->ap_scan == 1;
  bool cipherStep = false, protoStep = false;
  wpa_element_info info{};
  const uint8_t* rsn = wpa_bss_find_ie(bss, WLAN_EID_RSN);
  const uint8_t* wpa = wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
  // RSN is parsed first. The WPA element is only consulted when RSN is absent or fails to parse,
  // and then only the cipher can step up.
  if (rsn && wpa_parse_wpa_or_rsn_ie(rsn, 2u + rsn[1], &info) == 0) {
    protoStep = true;
    cipherStep = info.pairwise_cipher & WPA_CIPHER_CCMP;
  } else if (wpa && wpa_parse_wpa_or_rsn_ie(wpa, 2u + wpa[1], &info) == 0) {
    cipherStep = info.pairwise_cipher & WPA_CIPHER_CCMP;
  }
  // Example: a TKIP-only WPA network and an AP offering RSN with CCMP. Under ap_scan 1 it becomes
  // TKIP|CCMP and WPA|RSN; otherwise CCMP and RSN. Each step needs its back-end capability.
  if (cipherStep && (n->pairwise & WPA_CIPHER_TKIP) && !(n->pairwise & WPA_CIPHER_CCMP) &&
      (capa.key_mgmt & WPA_DRIVER_CAPA_KEY_MGMT_WPA2_PSK))
    n->pairwise = apScan1 ? WPA_CIPHER_TKIP | WPA_CIPHER_CCMP : WPA_CIPHER_CCMP;
  if (protoStep && (n->proto & WPA_PROTO_WPA) && !(n->proto & WPA_PROTO_RSN) &&
      (capa.enc & WPA_DRIVER_CAPA_ENC_CCMP))
    n->proto = apScan1 ? WPA_PROTO_WPA | WPA_PROTO_RSN : WPA_PROTO_RSN;
}

int credentialSettings(wpa_iface* iface, wpa_network* n, const wps_cred_record* cred, uint16_t auth) {
  // Defaults first, then the run id, which duplicateOf compares.
  wpa_network_set_defaults(n);
  n->wps_run_id = iface->wps_run_id;
  auto* ssid = static_cast<uint8_t*>(malloc(cred->ssid_len ? cred->ssid_len : 1));
  if (!ssid) return -1;
  memcpy(ssid, cred->ssid, cred->ssid_len);
  free(n->ssid);
  n->ssid = ssid;
  n->ssid_len = cred->ssid_len;
  if (cred->encr_type == WPS_ENCR_TKIP) {
    n->pairwise = WPA_CIPHER_TKIP;
  } else if (cred->encr_type == WPS_ENCR_AES) {
    n->pairwise = WPA_CIPHER_CCMP;
    // GCMP is added to both pairwise and group only when capabilities are known and the tested
    // encryption bit is set.
    if (iface->drv_capa_known && (iface->drv_enc & 0x20)) {
      n->pairwise = WPA_CIPHER_CCMP | WPA_CIPHER_GCMP;
      n->group |= WPA_CIPHER_GCMP;
    }
  }
  n->auth_alg = WPA_AUTH_ALG_OPEN;
  if (auth == WPS_AUTH_OPEN) {
    n->key_mgmt = WPA_KEY_MGMT_NONE;
    n->proto = 0;
  } else {
    n->key_mgmt = WPA_KEY_MGMT_PSK;
    n->proto = auth == WPS_AUTH_WPAPSK ? WPA_PROTO_WPA : WPA_PROTO_RSN;
    free(n->passphrase);
    n->passphrase = nullptr;
    // 64 characters are read as a hex PSK of 32 octets. 8..63 octets become a passphrase from
    // which the PSK is derived.
    if (cred->key_len == 64) {
      char hex[65];
      memcpy(hex, cred->key, 64);
      hex[64] = '\0';
      if (wpa_hex_to_bin(hex, n->psk, 32) < 0) return -1;
      n->psk_set = 1;
    } else if (cred->key_len <= 63) {
      n->passphrase = wpa_dup_bytes_as_string(cred->key, cred->key_len);
      if (!n->passphrase) return -1;
      wpa_network_update_psk(n);
    } else {
      return -1;
    }
  }
  n->priority = iface->conf->wps_priority;
  upgradeMixedMode(iface, n, cred);
  for (wpa_network* other = iface->conf->networks; other;) {
    wpa_network* next = other->next;
    // Duplicates are removed; a removed current network clears current_ssid first.
    if (other != n && duplicateOf(n, other)) {
      wpa_notify_network_removed(iface, other);
      if (other == iface->current_ssid) iface->current_ssid = nullptr;
      wpa_config_drop_network(iface->conf, other->id);
    }
    other = next;
  }
  if (n->priority) wpa_config_rebuild_priority_list(iface->conf);
  // The next five scans target the frequency of the association the credential came over.
  if (iface->scan) {
    iface->scan->wps_freq_count = 5;
    iface->scan->wps_freq = static_cast<int>(iface->assoc_freq);
  }
  return 0;
}

}  // namespace

// ---- WPS access points in scanning and selection.

namespace {

// Both tests need a WPS network; the EAP identity settings tell PBC from PIN.
bool isPbcEnrollee(const wpa_network* n) { return isWpsNetwork(n) && eap_identity_is_wps_pbc(&n->eap); }
bool isPinEnrollee(const wpa_network* n) { return isWpsNetwork(n) && eap_identity_is_wps_pin(&n->eap); }

// The own station is authorized by the element (with the pre-Version-2 allowance).
bool authorizes(wpa_iface* iface, const wpa_bytebuf* ie) {
  // Only a positive result counts as authorized.
  return ie && wps_ie_mac_authorized(ie, iface->own_addr, 1) > 0;
}

bool pinGraceOver(wpa_iface* iface) {
  // The grace ends only after more than 2 scans and at least 5 s of wall time since the PIN start.
  // Example: 3 scans after 6 s ends it; 3 scans after 4 s does not.
  if (iface->wps_scan_count <= 2) return false;
  wpa_os_time now{}, passed{};
  wpa_os_wall_time(&now);
  wpa_os_time_sub(&now, &iface->wps_pin_start_time, &passed);
  return passed.sec >= 5;
}

wps_ap_entry* findAp(wpa_iface* iface, const uint8_t* bssid) {
  for (size_t i = 0; i < iface->wps_ap_count; i++)
    if (memcmp(iface->wps_ap_list[i].bssid, bssid, 6) == 0) return &iface->wps_ap_list[i];
  return nullptr;
}

}  // namespace

// Any WPS network that is neither a PBC nor a PIN enrollee is treated as registrar.
int wps_request_type(const wpa_network* network) {
  return isPbcEnrollee(network) || isPinEnrollee(network) ? WPS_REQ_ENROLLEE : WPS_REQ_REGISTRAR;
}

int wps_bss_usable(wpa_iface* iface, wpa_network* network, wpa_bss_entry* bss) {
  // -1 for a non-WPS network. PBC needs an active PBC element; PIN needs an element that
  // authorizes or an ended grace. A registrar network returns 1 with an element, else -1.
  if (!isWpsNetwork(network)) return -1;
  wpa_bytebuf* ie = wpsElementOf(bss);
  int ret;
  if (isPbcEnrollee(network))
    ret = ie && wps_ie_pbc_active(ie) ? 1 : 0;
  else if (isPinEnrollee(network))
    ret = !ie ? 0 : (authorizes(iface, ie) || pinGraceOver(iface)) ? 1 : 0;
  else
    ret = ie ? 1 : -1;
  wpa_bytebuf_release(ie);
  return ret;
}

int wps_bss_matches_network(wpa_iface* iface, wpa_network* network, wpa_bss_entry* bss) {
  wpa_bytebuf* ie = wpsElementOf(bss);
  bool match = false;
  if (isPbcEnrollee(network) && ie && wps_ie_pbc_active(ie))
    match = true;
  else if (isPinEnrollee(network) && ie && (authorizes(iface, ie) || iface->wps_scan_count > 2))
    match = true;
  wpa_bytebuf_release(ie);
  if (match) return 1;
  return network->bssid_set && memcmp(bss->bssid, network->bssid, 6) == 0 ? 1 : 0;
}

int wps_pbc_overlap_check(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network) {
  if (!bss || !isPbcEnrollee(network)) return 0;
  wpa_bytebuf* ie = wpsElementOf(bss);
  uint8_t uuid[16];
  const uint8_t* found = ie ? wps_ie_uuid_e(ie) : nullptr;
  const bool haveUuid = found != nullptr;
  if (found) memcpy(uuid, found, 16);
  wpa_bytebuf_release(ie);
  for (size_t i = 0; i < iface->wps_ap_count; i++) {
    const wps_ap_entry& ap = iface->wps_ap_list[i];
    // Only tracked APs with PBC active and another BSSID count. An AP sharing the UUID is taken as
    // the same device and skipped. Without a UUID, only the BSSID tells them apart.
    if (!ap.pbc_active || memcmp(ap.bssid, bss->bssid, 6) == 0) continue;
    if (haveUuid && memcmp(ap.uuid, uuid, 16) == 0) continue;
    const uint8_t* a = bss->bssid;
    const uint8_t* b = ap.bssid;
    wpa_message(iface, WPA_MSG_INFO,
                "WPS: PBC overlap detected: %02x:%02x:%02x:%02x:%02x:%02x and %02x:%02x:%02x:%02x:%02x:%02x", a[0],
                a[1], a[2], a[3], a[4], a[5], b[0], b[1], b[2], b[3], b[4], b[5]);
    return 1;
  }
  return 0;
}

void wps_report_pbc_overlap(wpa_iface* iface) { wpa_notify_wps_fail(iface, nullptr); }

void wps_report_ap_available(wpa_iface* iface) {
  // Nothing is reported once a network is chosen or the interface is associated.
  if (iface->next_ssid || iface->wpa_state >= WPA_ASSOCIATED) return;
  int pbc = 0, auth = 0, pin = 0, plain = 0;
  for (wpa_list_link* l = iface->bss.next; l && l != &iface->bss; l = l->next) {
    wpa_bytebuf* ie = wpsElementOf(reinterpret_cast<wpa_bss_entry*>(l));
    if (!ie) continue;
    // Each BSS falls into the first matching class, and the line names the best class seen: PBC,
    // then authorized, then PIN, then plain. The authorization test here passes 0 as the last
    // argument, unlike the callers above.
    if (wps_ie_pbc_active(ie))
      pbc++;
    else if (wps_ie_mac_authorized(ie, iface->own_addr, 0) > 0)
      auth++;
    else if (wps_ie_pin_selected(ie))
      pin++;
    else
      plain++;
    wpa_bytebuf_release(ie);
  }
  const char* line = pbc ? "WPS-AP-AVAILABLE-PBC "
                     : auth ? "WPS-AP-AVAILABLE-AUTH "
                     : pin  ? "WPS-AP-AVAILABLE-PIN "
                     : plain ? "WPS-AP-AVAILABLE "
                             : nullptr;
  if (line) wpa_message_ctrl_only(iface, WPA_MSG_INFO, "%s", line);
}

int wps_network_pending(wpa_iface* iface) {
  // Returns 1 while any enabled WPS network remains.
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next)
    if (!n->disabled && isWpsNetwork(n)) return 1;
  return 0;
}

int wps_reenable_timer_pending(wpa_iface* iface) { return eloop_timeout_pending(wpsReenableTimer, iface, nullptr); }

void wps_update_ap_list(wpa_iface* iface, const wpa_scan_result_list* results) {
  for (size_t i = 0; results && i < results->num; i++) {
    const wpa_scan_result* res = results->res[i];
    wpa_bytebuf* ie = wpa_ie_collect_vendor(wpa_scan_result_ies(res), res->ie_len, WPS_IE_VENDOR_ID);
    if (!ie || wpa_bytebuf_len(ie) == 0) {
      wpa_bytebuf_release(ie);
      continue;
    }
    const int r = wps_ie_mac_authorized(ie, iface->own_addr, 1);
    // Results other than 1 and 2 are stored as 0.
    const int authorized = r == 2 || r == 1 ? r : 0;
    const int pbc = wps_ie_pbc_active(ie);
    const uint8_t* uuid = wps_ie_uuid_e(ie);
    wps_ap_entry* ap = findAp(iface, res->bssid);
    if (ap) {
      // An AP that newly authorizes the station is taken off the blacklist.
      if (ap->authorized != authorized && authorized) wpa_bssid_blacklist_remove(iface, res->bssid);
      ap->authorized = authorized;
    } else {
      auto* grown = static_cast<wps_ap_entry*>(
          wpa_realloc_array(iface->wps_ap_list, iface->wps_ap_count + 1, sizeof(wps_ap_entry)));
      // When the list cannot grow, the result is skipped and the list stays as it was.
      if (!grown) {
        wpa_bytebuf_release(ie);
        continue;
      }
      iface->wps_ap_list = grown;
      ap = &grown[iface->wps_ap_count++];
      memset(ap, 0, sizeof *ap);
      memcpy(ap->bssid, res->bssid, 6);
      ap->authorized = authorized;
    }
    ap->pbc_active = pbc;
    // A result without a UUID keeps the one stored before.
    if (uuid) memcpy(ap->uuid, uuid, 16);
    wpa_bytebuf_release(ie);
  }
}

void wps_count_ap_attempt(wpa_iface* iface, const uint8_t* bssid) {
  // The frequency scans stop on every attempt. Attempts are counted only while tracking and for a
  // listed AP.
  if (iface->scan) iface->scan->wps_freq_count = 0;
  if (!iface->wps_ap_tracking || !bssid) return;
  wps_ap_entry* ap = findAp(iface, bssid);
  if (!ap) return;
  ap->attempts++;
  wpa_os_rel_time(&ap->last_attempt);
}

int wps_ie_to_text(const uint8_t* ies, size_t len, char* buf, char* end) {
  wpa_bytebuf* ie = wpa_ie_collect_vendor(ies, len, WPS_IE_VENDOR_ID);
  // Returns 0 when the elements hold no WPS element.
  const int ret = ie ? wps_ie_text(ie, buf, end) : 0;
  wpa_bytebuf_release(ie);
  return ret;
}
