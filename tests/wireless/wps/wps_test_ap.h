#pragma once
// What an access point as enrollee sends beyond a station's enrollee, built with the enrollee
// run's keys for the registrar's tests and fuzz target: M7 with the access point's current
// settings, WSC_Done, and a message's Authenticator made anew after the test changed it.
#include <string.h>

#include <cstdint>
#include <vector>

#include "wps/wps_common.h"

namespace wpstest {

// The Authenticator covers the previous message (the registrar's last one) and this one.
inline void useAsPrevious(wps_run* e, const uint8_t* prev, size_t prevLen) {
  wpa_bytebuf_release(e->last_msg);
  e->last_msg = prev ? wpa_bytebuf_from_data(prev, prevLen) : nullptr;
}

// M7 holding the enrollee's second secret nonce and the settings octets (attributes) after it.
// prev: the registrar's M6. Empty when it does not fit.
inline std::vector<uint8_t> apM7(wps_run* e, const wpa_bytebuf* prev, const uint8_t* settings, size_t settingsLen) {
  useAsPrevious(e, prev ? prev->data : nullptr, prev ? prev->used : 0);
  wpa_bytebuf* plain = wpa_bytebuf_create(600);
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  std::vector<uint8_t> out;
  if (!wps_build_attr(plain, WPS_ATTR_E_SNONCE2, e->snonce + WPS_SECRET_NONCE_LEN, WPS_SECRET_NONCE_LEN) &&
      wpa_bytebuf_room(plain) >= settingsLen + 16) {
    wpa_bytebuf_append_data(plain, settings, settingsLen);
    if (!wps_build_key_wrap_auth(e, plain) && !wps_build_version(msg) && !wps_build_msg_type(msg, WPS_M7) &&
        !wps_build_registrar_nonce(msg, e->nonce_r) && !wps_build_encr_settings(e, msg, plain) &&
        !wps_build_wfa_ext(msg, 0, nullptr, 0) && !wps_build_authenticator(e, msg))
      out.assign(msg->data, msg->data + msg->used);
  }
  wpa_bytebuf_release_clear(plain);
  wpa_bytebuf_release(msg);
  return out;
}

// WSC_Done with the run's nonces (the Enrollee Nonce changed when asked).
inline std::vector<uint8_t> doneMsg(const wps_run* e, bool wrongNonce) {
  uint8_t nonce[WPS_NONCE_LEN];
  memcpy(nonce, e->nonce_e, sizeof nonce);
  nonce[0] ^= wrongNonce ? 1 : 0;
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  std::vector<uint8_t> out;
  if (!wps_build_version(msg) && !wps_build_msg_type(msg, WPS_WSC_DONE) && !wps_build_enrollee_nonce(msg, nonce) &&
      !wps_build_registrar_nonce(msg, e->nonce_r) && !wps_build_wfa_ext(msg, 0, nullptr, 0))
    out.assign(msg->data, msg->data + msg->used);
  wpa_bytebuf_release(msg);
  return out;
}

}  // namespace wpstest
