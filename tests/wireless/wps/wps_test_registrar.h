/*
 * Plays a registrar step by step from wps_common's builders, for enrollee tests. The test passes
 * each enrollee message to takeM1 or take, then asks for the reply with m2, m2d, half, m8 or nack.
 * Built messages start in begin and may go through sealed, which adds the Encrypted Settings with
 * their Key Wrap Authenticator. They end in finish, which keeps an authenticated message as
 * run.last_msg so the next Authenticator covers it. The calls must follow the protocol: takeM1
 * supplies the nonce and public key that m2 needs, m2 derives the keys, and half(1) draws the
 * secret nonces that half(2) reveals.
 */
#pragma once
// A registrar side for the enrollee's tests and fuzz target, made of the attribute builders and
// the common operations: it answers the enrollee's messages one by one as the test drives it.
// Every step that fails clears ok.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "utils/os.h"
#include "wps/wps_common.h"

namespace wpstest {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const wpa_bytebuf* b) { return Bytes(b->data, b->data + b->used); }

// Allocates at least one octet so an empty PIN still gets a buffer; returns null when malloc
// fails. freeRun clears and frees it.
inline uint8_t* copyPassword(const std::string& pin) {
  auto* p = static_cast<uint8_t*>(malloc(pin.size() ? pin.size() : 1));
  if (p) memcpy(p, pin.data(), pin.size());
  return p;
}

// Frees what a run holds (the tests have no run constructor of their own).
inline void freeRun(wps_run* run) {
  // The private key is cleared before release. Zeroing the whole run afterwards leaves no pointer
  // to freed memory.
  wpa_bytebuf_release_clear(run->dh_privkey);
  wpa_bytebuf_release(run->dh_pubkey_e);
  wpa_bytebuf_release(run->dh_pubkey_r);
  wpa_bytebuf_release(run->last_msg);
  crypto_dh5_free(run->dh_ctx);
  wpa_clear_free(run->dev_password, run->dev_password_len);
  wpa_clear_free(run->alt_dev_password, run->alt_dev_password_len);
  wps_device_data_free_strings(&run->peer_dev);
  memset(run, 0, sizeof *run);
}

// One Credential attribute's value.
inline Bytes credential(const std::string& ssid, uint16_t auth, uint16_t encr, const std::string& key) {
  // A fixed network index of 1 and the address 02:00:00:00:00:01, which the registrar tests
  // compare against the learned credential.
  wpa_bytebuf* b = wpa_bytebuf_create(300);
  const uint8_t index = 1;
  const uint8_t a[2] = {static_cast<uint8_t>(auth >> 8), static_cast<uint8_t>(auth)};
  const uint8_t e[2] = {static_cast<uint8_t>(encr >> 8), static_cast<uint8_t>(encr)};
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  wps_build_attr(b, WPS_ATTR_NETWORK_INDEX, &index, 1);
  wps_build_attr(b, WPS_ATTR_SSID, ssid.data(), ssid.size());
  wps_build_attr(b, WPS_ATTR_AUTH_TYPE, a, 2);
  wps_build_attr(b, WPS_ATTR_ENCR_TYPE, e, 2);
  wps_build_attr(b, WPS_ATTR_NETWORK_KEY, key.data(), key.size());
  wps_build_mac_addr(b, mac);
  Bytes out = toBytes(b);
  wpa_bytebuf_release(b);
  return out;
}

class TestRegistrar {
 public:
  explicit TestRegistrar(const std::string& pin) {
    run.registrar = 1;
    run.dev_password = copyPassword(pin);
    run.dev_password_len = pin.size();
    // A fixed registrar UUID of the octets 1 to 16.
    for (uint8_t i = 0; i < 16; i++) run.uuid_r[i] = static_cast<uint8_t>(i + 1);
  }
  ~TestRegistrar() { freeRun(&run); }
  TestRegistrar(const TestRegistrar&) = delete;
  TestRegistrar& operator=(const TestRegistrar&) = delete;

  // Takes a message from the enrollee: checks its Authenticator when one is due, keeps it.
  wps_parse_result take(const Bytes& msg, bool authenticated) {
    wps_parse_result attr;
    if (wps_parse_attributes(msg.data(), msg.size(), &attr)) ok = false;
    // Every message is kept as the previous one, whether or not its Authenticator was checked.
    if (authenticated && wps_check_authenticator(&run, attr.authenticator, msg.data(), msg.size())) ok = false;
    received = msg;
    keepLast(msg);
    return attr;
  }

  void takeM1(const Bytes& m1) {
    wps_parse_result attr = take(m1, false);
    if (!attr.enrollee_nonce || !attr.mac_addr || !attr.public_key) {
      ok = false;
      return;
    }
    memcpy(run.nonce_e, attr.enrollee_nonce, 16);
    memcpy(run.mac_addr_e, attr.mac_addr, 6);
    run.dh_pubkey_e = wpa_bytebuf_from_data(attr.public_key, attr.public_key_len);
    // A fresh Registrar Nonce for each M1.
    if (random_fill(run.nonce_r, 16)) ok = false;
  }

  Bytes m2(uint16_t devPwId, bool withAuthenticator = true, const Bytes& extra = {}) {
    wpa_bytebuf* msg = begin(WPS_M2, true);
    check(wps_build_attr(msg, WPS_ATTR_UUID_R, run.uuid_r, 16));
    // Adds the registrar's public key; wps_derive_keys then needs the enrollee's key taken from
    // M1.
    check(wps_dh_generate(&run, msg));
    check(wps_derive_keys(&run));
    wps_device_data dev = {};
    char name[] = "registrar";
    dev.device_name = name;
    check(wps_build_device_attrs(msg, &dev));
    check(wps_build_dev_password_id(msg, devPwId));
    return finish(msg, withAuthenticator, extra);
  }

  // Never authenticated, so finish does not keep it as the previous message.
  Bytes m2d(const Bytes& extra = {}) {
    wpa_bytebuf* msg = begin(WPS_M2D, true);
    check(wps_build_config_methods(msg, 0x0080));
    wps_device_data dev = {};
    char maker[] = "maker";
    dev.manufacturer = maker;
    check(wps_build_device_attrs(msg, &dev));
    check(wps_build_config_error(msg, 0));
    check(wps_build_dev_password_id(msg, DEV_PW_PUSHBUTTON));
    return finish(msg, false, extra);
  }

  // M4 (part 1, with the registrar's hashes) or M6 (part 2): one secret nonce, under the
  // registrar's password.
  Bytes half(int part, const Bytes& extra = {}) {
    // Part 1 splits the password into its two PSK halves and draws 32 octets of secret nonce. The
    // first 16 octets are hashed with psk1 and the second 16 with psk2, and part 2 reveals the
    // second 16 drawn earlier. Calling part 2 first would reveal a nonce that was never drawn.
    if (part == 1) {
      check(wps_derive_psk(&run, run.dev_password, run.dev_password_len));
      check(random_fill(run.snonce, 32));
    }
    wpa_bytebuf* msg = begin(part == 1 ? WPS_M4 : WPS_M6, false);
    if (part == 1) {
      uint8_t h1[32] = {};
      uint8_t h2[32] = {};
      check(wps_secret_hash(&run, run.snonce, run.psk1, h1));
      check(wps_secret_hash(&run, run.snonce + 16, run.psk2, h2));
      check(wps_build_attr(msg, WPS_ATTR_R_HASH1, h1, 32));
      check(wps_build_attr(msg, WPS_ATTR_R_HASH2, h2, 32));
    }
    wpa_bytebuf* plain = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
    check(wps_build_attr(plain, part == 1 ? WPS_ATTR_R_SNONCE1 : WPS_ATTR_R_SNONCE2, run.snonce + (part == 1 ? 0 : 16),
                         16));
    return sealed(msg, plain, extra);
  }

  // M8: the credentials and any further settings in the Encrypted Settings.
  Bytes m8(const std::vector<Bytes>& creds, const Bytes& settings = {}) {
    wpa_bytebuf* msg = begin(WPS_M8, false);
    // Three times the usual size, so that several credentials fit.
    wpa_bytebuf* plain = wpa_bytebuf_create(WPS_MSG_BUF_LEN * 3);
    for (const Bytes& c : creds) check(wps_build_attr(plain, WPS_ATTR_CRED, c.data(), c.size()));
    return sealed(msg, plain, settings);
  }

  // Not kept as the previous message, since no Authenticator is added here.
  Bytes nack(uint16_t err) {
    run.config_error = err;
    wpa_bytebuf* msg = wps_build_nack(&run);
    if (!msg) {
      ok = false;
      return {};
    }
    Bytes out = toBytes(msg);
    wpa_bytebuf_release(msg);
    return out;
  }

  wps_run run = {};
  Bytes received;
  bool ok = true;

 private:
  void check(int ret) {
    if (ret) ok = false;
  }

  void keepLast(const Bytes& msg) {
    wpa_bytebuf_release(run.last_msg);
    run.last_msg = wpa_bytebuf_from_data(msg.data(), msg.size());
  }

  wpa_bytebuf* begin(uint8_t type, bool bothNonces) {
    // Large enough for extras that a test appends.
    wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN * 8);
    check(wps_build_version(msg));
    check(wps_build_msg_type(msg, type));
    check(wps_build_enrollee_nonce(msg, run.nonce_e));
    if (bothNonces) check(wps_build_registrar_nonce(msg, run.nonce_r));
    return msg;
  }

  // Extra octets go into the plain settings before their Key Wrap Authenticator.
  Bytes sealed(wpa_bytebuf* msg, wpa_bytebuf* plain, const Bytes& extra) {
    // Extra octets that do not fit are dropped without clearing ok.
    if (!extra.empty() && wpa_bytebuf_room(plain) >= extra.size()) {
      wpa_bytebuf_append_data(plain, extra.data(), extra.size());
    }
    check(wps_build_key_wrap_auth(&run, plain));
    check(wps_build_encr_settings(&run, msg, plain));
    wpa_bytebuf_release_clear(plain);
    return finish(msg, true, {});
  }

  // Extra octets go in before the WFA extension and the Authenticator.
  Bytes finish(wpa_bytebuf* msg, bool withAuthenticator, const Bytes& extra) {
    if (!extra.empty() && wpa_bytebuf_room(msg) >= extra.size()) {
      wpa_bytebuf_append_data(msg, extra.data(), extra.size());
    }
    check(wps_build_wfa_ext(msg, 0, nullptr, 0));
    if (withAuthenticator) check(wps_build_authenticator(&run, msg));
    Bytes out = toBytes(msg);
    wpa_bytebuf_release(msg);
    // Only authenticated messages become the previous message, so an M2D or an M2 sent without an
    // Authenticator leaves the previous M1 in place.
    if (withAuthenticator) keepLast(out);
    return out;
  }
};

}  // namespace wpstest
