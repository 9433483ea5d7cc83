// WPS on the supplicant's interface: context, device description, notices and BSS tests.
#include "supplicant/wps_supplicant.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/supplicant.h"
#include "supplicant/wpa_iface.h"
#include "utils/message.h"
#include "utils/os.h"
#include "wps/wps_common.h"
#include "wps/wps_registrar.h"
#include "wps/wps_run.h"

namespace {

enum : uint16_t {
  kLabel = 0x0004,
  kDisplay = 0x0008,
  kPushButton = 0x0080,
  kVirtualPushButton = 0x0280,
  kPhysicalPushButton = 0x0480,
  kVirtualDisplay = 0x2008,
  kPhysicalDisplay = 0x4008,
};

// The configuration's changed-parameter bits the context follows.
enum : unsigned {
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
  if ((methods & kDisplay) && !(methods & (kVirtualDisplay & ~kDisplay)) && !(methods & (kPhysicalDisplay & ~kDisplay)))
    methods |= kVirtualDisplay;
  if ((methods & kPushButton) && !(methods & (kVirtualPushButton & ~kPushButton)) &&
      !(methods & (kPhysicalPushButton & ~kPushButton)))
    methods |= kVirtualPushButton;
  return methods;
}

void takeStrings(wps_device_context* wps, const wpa_configuration* conf) {
  wps->dev.device_name = conf->device_name;
  wps->dev.manufacturer = conf->manufacturer;
  wps->dev.model_name = conf->model_name;
  wps->dev.model_number = conf->model_number;
  wps->dev.serial_number = conf->serial_number;
}

void takeVendorExtM1(wps_device_context* wps, const wpa_configuration* conf) {
  wpa_bytebuf_release(wps->dev.vendor_ext_m1);
  wps->dev.vendor_ext_m1 = conf->wps_vendor_ext_m1 ? wpa_bytebuf_clone(conf->wps_vendor_ext_m1) : nullptr;
}

uint32_t osVersion(const wpa_configuration* conf) {
  const uint8_t* v = conf->os_version;
  return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 |
         v[3];
}

// The configured UUID; else that of the first interface; else the name-based one of the own
// address.
void setUuid(wpa_iface* iface, wps_device_context* wps) {
  static const uint8_t kZero[16] = {};
  if (memcmp(iface->conf->uuid, kZero, 16) != 0) {
    memcpy(wps->uuid, iface->conf->uuid, 16);
    return;
  }
  wpa_iface* first = iface->global ? iface->global->ifaces : nullptr;
  wpa_iface* last = first;
  while (last && last->next) last = last->next;
  if (first && last != iface) {
    if (first->wps && first->wps != wps) memcpy(wps->uuid, first->wps->uuid, 16);
    return;
  }
  static const uint8_t kNameSpace[16] = {0x52, 0x64, 0x80, 0xf8, 0xc9, 0x9b, 0x4b, 0xe5,
                                         0xa6, 0x55, 0x58, 0xed, 0x5f, 0x5d, 0x60, 0x84};
  const uint8_t* addr[] = {kNameSpace, iface->own_addr};
  const size_t len[] = {sizeof kNameSpace, 6};
  uint8_t hash[20];
  if (crypto_sha1_vector(2, addr, len, hash)) return;
  memcpy(wps->uuid, hash, 16);
  wps->uuid[6] = static_cast<uint8_t>((wps->uuid[6] & 0x0f) | 0x50);
  wps->uuid[8] = static_cast<uint8_t>((wps->uuid[8] & 0x3f) | 0x80);
}

uint8_t rfBandsOf(const wpa_iface* iface) {
  uint8_t bands = 0;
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

wpa_bytebuf* wpsElementOf(const wpa_bss_entry* bss) { return wpa_bss_collect_vendor_ie(bss, WPS_IE_VENDOR_ID); }

}  // namespace

int wps_interface_init(wpa_iface* iface) {
  if (!iface->conf) return -1;
  auto* wps = static_cast<wps_device_context*>(wpa_alloc_zeroed(sizeof(wps_device_context)));
  if (!wps) return -1;
  wps->event_cb = wps_event_handler;
  wps->rf_band_cb = wps_rf_band_of_association;
  wps->cb_ctx = iface;
  const wpa_configuration* conf = iface->conf;
  takeStrings(wps, conf);
  uint16_t methods = wps_config_methods_from_text(conf->config_methods);
  if ((methods & kLabel) && (methods & kDisplay)) {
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
  if (changed & kChangedConfigMethods) {
    methods = wps_config_methods_from_text(conf->config_methods);
    if ((methods & kLabel) && (methods & kDisplay)) methods &= static_cast<uint16_t>(~kLabel);
  }
  methods = adjustMethods(methods);
  wps->config_methods = wps->dev.config_methods = methods;
  if (changed & kChangedDeviceType) memcpy(wps->dev.pri_dev_type, conf->device_type, WPS_DEV_TYPE_BYTES);
  if (changed & kChangedVendorExtM1) takeVendorExtM1(wps, conf);
  if (changed & kChangedOsVersion) wps->dev.os_version = osVersion(conf);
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
      break;
    case WPS_EV_FAIL: {
      const uint16_t ei = data->fail.error_indication;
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
      break;
    }
    case WPS_EV_SUCCESS:
      wpa_message(iface, WPA_MSG_INFO, "WPS-SUCCESS ");
      break;
    default:
      break;  // password failures have no line; the push-button notices never come to a station
  }
}

int wps_rf_band_of_association(void* ctx) {
  const auto* iface = static_cast<const wpa_iface*>(ctx);
  if (!iface->current_ssid || !iface->assoc_freq) return 0;
  if (iface->assoc_freq > 50000) return 4;
  return iface->assoc_freq < 2485 ? 1 : 2;
}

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
