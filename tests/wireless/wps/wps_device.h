/*
 * Sets up a WPS device context for tests and records what the protocol code reports back to it. A
 * WpsDevice takes a small number that fixes its UUID and address. It points the context's device
 * strings at its own arrays and registers its static callbacks with itself as cb_ctx, so the
 * object must stay at one address while the context is in use, which is why copying is deleted.
 * The callbacks append to notices, creds and rawCreds, and joined and pins turn that recorded
 * state into strings a test can compare.
 */
#pragma once
// A WPS device context for tests: fixed UUID and address by number, a device description, an
// optional registrar, and a record of the notices and credentials it receives as text lines.
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wps/wps_cred.h"
#include "wps/wps_registrar.h"

namespace wpstest {

// A credential record with the SSID, authentication and encryption types and key.
inline wps_cred_record credentialRecord(const char* ssid, uint16_t auth, uint16_t encr, const char* key) {
  // Zero-initialised, so every field not set below starts empty. The SSID and key lengths come
  // from strlen, so the terminating NUL is not counted.
  wps_cred_record cred = {};
  cred.ssid_len = static_cast<uint32_t>(strlen(ssid));
  memcpy(cred.ssid, ssid, cred.ssid_len);
  cred.auth_type = auth;
  cred.encr_type = encr;
  cred.key_len = static_cast<uint32_t>(strlen(key));
  memcpy(cred.key, key, cred.key_len);
  return cred;
}

struct WpsDevice {
  wps_device_context ctx = {};
  std::vector<std::string> notices;  // "fail msg=.. config_error=.. indication=..", "success", ...
  std::vector<wps_cred_record> creds;
  std::vector<std::vector<uint8_t>> rawCreds;
  int credResult = 0;
  char name[16] = "station";
  char maker[16] = "maker";

  explicit WpsDevice(uint8_t n, bool withRegistrar = false) {
    // Each device number gives its own UUID: n=2 gives the octets 32 to 47.
    for (uint8_t i = 0; i < 16; i++) ctx.uuid[i] = static_cast<uint8_t>(n * 16 + i);
    // The last octet of the address is the device number, so device 3 is 02:00:00:00:00:03.
    const uint8_t mac[6] = {2, 0, 0, 0, 0, n};
    memcpy(ctx.dev.mac_addr, mac, 6);
    // The context keeps pointers into this object's own name and maker arrays.
    ctx.dev.device_name = name;
    ctx.dev.manufacturer = maker;
    ctx.dev.rf_bands = 0x01;
    ctx.dev.os_version = 0x80000000u;
    ctx.dev.config_methods = 0x2108;
    ctx.config_methods = 0x2108;
    // Both callbacks get this object back through cb_ctx.
    ctx.cred_cb = onCred;
    ctx.event_cb = onEvent;
    ctx.cb_ctx = this;
    // Only a device built withRegistrar gets a registrar. Otherwise ctx.registrar stays null and
    // pins() returns an empty string.
    if (withRegistrar) ctx.registrar = wps_registrar_create(&ctx, nullptr);
  }
  ~WpsDevice() { wps_registrar_free(ctx.registrar); }
  WpsDevice(const WpsDevice&) = delete;
  WpsDevice& operator=(const WpsDevice&) = delete;

  std::string joined() const {
    std::string out;
    // Joins the notices with "; ", so {"m2d", "success"} gives "m2d; success".
    for (const std::string& n : notices) out += (out.empty() ? "" : "; ") + n;
    return out;
  }

  // The registrar's PIN entries, newest first: "state/locked".
  std::string pins() const {
    std::string out;
    // Each entry is written as its wildcard_uuid, a slash and the masked lock flag (zero when
    // unlocked). Entries are separated by single spaces.
    for (const wps_registrar_pin* p = ctx.registrar ? ctx.registrar->pins : nullptr; p; p = p->next)
      out += (out.empty() ? "" : " ") + std::to_string(p->wildcard_uuid) + "/" +
             std::to_string(p->flags & WPS_PIN_FLAG_LOCKED);
    return out;
  }

  static int onCred(void* c, const wps_cred_record* cred) {
    auto* self = static_cast<WpsDevice*>(c);
    self->creds.push_back(*cred);
    // Copies the bytes cred_attr points at, so the stored record's pointer is never needed after
    // the callback returns.
    self->rawCreds.emplace_back(cred->cred_attr, cred->cred_attr + cred->cred_attr_len);
    self->notices.push_back("cred " + std::string(reinterpret_cast<const char*>(cred->ssid), cred->ssid_len));
    // A test sets credResult to nonzero to make the protocol code see the credential as refused.
    return self->credResult;
  }

  static void onEvent(void* c, int type, const wps_event_data* data) {
    auto* self = static_cast<WpsDevice*>(c);
    char text[120];
    switch (type) {
      case WPS_EV_FAIL:
        snprintf(text, sizeof text, "fail msg=%d config_error=%u indication=%u", data->fail.msg,
                 data->fail.config_error, data->fail.error_indication);
        break;
      case WPS_EV_PWD_AUTH_FAIL:
        snprintf(text, sizeof text, "pwauth part=%d", data->pwd_auth_fail.part);
        break;
      case WPS_EV_SUCCESS:
        snprintf(text, sizeof text, "success");
        break;
      case WPS_EV_M2D:
        snprintf(text, sizeof text, "m2d");
        break;
      default:
        snprintf(text, sizeof text, "event %d", type);
    }
    // Every event type, including unknown ones, adds exactly one notice. Text longer than 119
    // characters is cut by snprintf.
    self->notices.emplace_back(text);
  }
};

}  // namespace wpstest
