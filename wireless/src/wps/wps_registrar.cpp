// The registrar side of the WPS registration protocol and the registrar's PIN list.
#include "wps/wps_registrar.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/random_pool.h"
#include "utils/eloop.h"
#include "wps/wps_common.h"

namespace {

uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Big-endian 2-byte write, the counterpart of getBe16: 0x1004 becomes 0x10 0x04.
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The beacon-only bookkeeping of a selected registrar: the authorized addresses of the PIN list
// and their union. A station's registrar has no element setter, so nothing is sent; the
// selected-registrar notice is told.
void updateSelectedRegistrar(wps_registrar_state* reg) {
  // The list is rebuilt from scratch in list order, newest pin first, up to
  // WPS_MAX_AUTHORIZED_MACS entries; pins past that limit are left out.
  memset(reg->authorized_macs, 0, sizeof reg->authorized_macs);
  size_t n = 0;
  for (const wps_registrar_pin* p = reg->pins; p && n < WPS_MAX_AUTHORIZED_MACS; p = p->next) {
    static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Any pin with a nonzero wildcard_uuid is listed as broadcast; a pin added without an address
    // lists six zero bytes.
    const uint8_t* addr = p->wildcard_uuid ? kBroadcast : p->enrollee_addr;
    memcpy(reg->authorized_macs[n++], addr, 6);
  }
  // With no other registrars to merge, the union equals this registrar's own list and flag.
  memcpy(reg->authorized_macs_union, reg->authorized_macs, sizeof reg->authorized_macs);
  reg->sel_reg_union = reg->selected_registrar;
  // The callback gets the flag, DEV_PW_PUSHBUTTON or DEV_PW_DEFAULT according to pbc, and the
  // config methods, which are 0 without a device context.
  if (reg->cfg.set_sel_reg_cb)
    reg->cfg.set_sel_reg_cb(reg->cfg.cb_ctx, reg->sel_reg_union,
                            reg->pbc ? DEV_PW_PUSHBUTTON : DEV_PW_DEFAULT, reg->wps ? reg->wps->config_methods : 0);
}

void selectedRegistrarTimeout(void* eloop_ctx, void*) {
  auto* reg = static_cast<wps_registrar_state*>(eloop_ctx);
  // The event loop calls this when the selection period ends: it drops both flags and announces
  // the change.
  reg->selected_registrar = 0;
  reg->pbc = 0;
  updateSelectedRegistrar(reg);
}

void clearSelectedRegistrar(wps_registrar_state* reg) {
  // The pending timeout is cancelled first so it cannot fire again after the immediate clear.
  eloop_remove_timeouts(selectedRegistrarTimeout, reg, nullptr);
  selectedRegistrarTimeout(reg, nullptr);
}

void removePin(wps_registrar_state* reg, wps_registrar_pin* pin) {
  // Unlinks the pin from the doubly linked list, moving the head when the pin was first; the
  // secret is cleared before the entry is freed.
  if (pin->prev)
    pin->prev->next = pin->next;
  else
    reg->pins = pin->next;
  if (pin->next) pin->next->prev = pin->prev;
  wpa_clear_free(pin->pin, pin->pin_len);
  free(pin);
  updateSelectedRegistrar(reg);
}

void removeExpiredPins(wps_registrar_state* reg) {
  wpa_os_time now{};
  // If the clock cannot be read, no pin is removed this time.
  if (wpa_os_rel_time(&now)) return;
  for (wps_registrar_pin* p = reg->pins; p;) {
    // next is saved first because removePin frees p.
    wps_registrar_pin* next = p->next;
    if ((p->flags & WPS_PIN_FLAG_EXPIRES) && wpa_os_time_before(&p->expiration, &now)) removePin(reg, p);
    p = next;
  }
}

// The PIN entry for the enrollee: one bound to its UUID, else the first wildcard, which binds
// to it. Null when none.
wps_registrar_pin* pinForEnrollee(wps_registrar_state* reg, const uint8_t* uuid) {
  for (wps_registrar_pin* p = reg->pins; p; p = p->next) {
    // A pin already bound to this UUID wins over any wildcard.
    if (p->wildcard_uuid == WPS_PIN_BOUND && memcmp(p->uuid, uuid, WPS_UUID_BYTES) == 0) return p;
  }
  for (wps_registrar_pin* p = reg->pins; p; p = p->next) {
    if (p->wildcard_uuid == WPS_PIN_WILDCARD || p->wildcard_uuid == WPS_PIN_WILDCARD_ONCE) {
      // Claiming a wildcard moves wildcard_uuid to its next value and stores the UUID, so later
      // lookups by UUID find this entry; pinByUuid skips only the unclaimed WPS_PIN_WILDCARD
      // state.
      p->wildcard_uuid++;
      memcpy(p->uuid, uuid, WPS_UUID_BYTES);
      return p;
    }
  }
  return nullptr;
}

wps_registrar_pin* pinByUuid(wps_registrar_state* reg, const uint8_t* uuid) {
  for (wps_registrar_pin* p = reg->pins; p; p = p->next) {
    // Unclaimed wildcards are skipped because their uuid has never been set.
    if (p->wildcard_uuid != WPS_PIN_WILDCARD && memcmp(p->uuid, uuid, WPS_UUID_BYTES) == 0) return p;
  }
  return nullptr;
}

// The AP-settings attributes of a credential (inside M8 and the learned-settings Credential).
int buildApSettings(wpa_bytebuf* msg, const wps_cred_record* cred) {
  // Network Index is always 1 and the types go out big-endian; lengths over the field sizes are
  // cut, so a key_len of 80 sends 64 key bytes.
  const uint8_t index = 1;
  uint8_t auth[2];
  uint8_t encr[2];
  putBe16(auth, cred->auth_type);
  putBe16(encr, cred->encr_type);
  const size_t ssidLen = cred->ssid_len < size_t{WPS_SSID_MAX_LEN} ? cred->ssid_len : size_t{WPS_SSID_MAX_LEN};
  const size_t keyLen =
      cred->key_len < size_t{WPS_NETWORK_KEY_MAX_LEN} ? cred->key_len : size_t{WPS_NETWORK_KEY_MAX_LEN};
  if (wps_build_attr(msg, WPS_ATTR_NETWORK_INDEX, &index, 1) || wps_build_attr(msg, WPS_ATTR_SSID, cred->ssid, ssidLen) ||
      wps_build_attr(msg, WPS_ATTR_AUTH_TYPE, auth, 2) || wps_build_attr(msg, WPS_ATTR_ENCR_TYPE, encr, 2) ||
      wps_build_attr(msg, WPS_ATTR_NETWORK_KEY, cred->key, keyLen) || wps_build_mac_addr(msg, cred->mac_addr))
    return -1;
  return 0;
}

// The credential to the callback with its types reduced to the strongest offered.
int reportCredential(wps_run* run, wps_cred_record* cred) {
  // Reduces each type mask to its strongest bit: auth 0x0022 becomes 0x0020 and encr 0x000C
  // becomes 0x0008. A mask with neither bit stays as it is, and the record is changed in place.
  if (cred->auth_type & WPS_AUTH_WPA2PSK)
    cred->auth_type = WPS_AUTH_WPA2PSK;
  else if (cred->auth_type & WPS_AUTH_WPAPSK)
    cred->auth_type = WPS_AUTH_WPAPSK;
  if (cred->encr_type & WPS_ENCR_AES)
    cred->encr_type = WPS_ENCR_AES;
  else if (cred->encr_type & WPS_ENCR_TKIP)
    cred->encr_type = WPS_ENCR_TKIP;
  const wps_device_context* wps = run->wps;
  // Returns the callback's result, or 0 when there is no callback.
  return wps && wps->cred_cb ? wps->cred_cb(wps->cb_ctx, cred) : 0;
}

wps_registrar_state* registrarOf(const wps_run* run) { return run->wps ? run->wps->registrar : nullptr; }

// Begins a message: Version, Message Type and the Enrollee Nonce.
wpa_bytebuf* beginMsg(wps_run* run, uint8_t type) {
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  // Returns null when the allocation or any of the three attributes fails, with the buffer
  // released.
  if (msg && (wps_build_version(msg) || wps_build_msg_type(msg, type) || wps_build_enrollee_nonce(msg, run->nonce_e))) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  return msg;
}

// The device description M2 and M2D share, from the flags to the Configuration Error.
int buildDescription(wps_run* run, wpa_bytebuf* msg, uint16_t config_error) {
  const wps_device_context* wps = run->wps;
  // run->wps must be set, since it is used without a check; without an RF band callback the band
  // value is 0.
  const uint8_t rfBands = wps->rf_band_cb ? static_cast<uint8_t>(wps->rf_band_cb(wps->cb_ctx)) : 0;
  // Returns -1 at the first builder that fails and 0 when all succeed.
  return wps_build_auth_type_flags(msg) || wps_build_encr_type_flags(msg) || wps_build_conn_type_flags(msg) ||
                 wps_build_config_methods(msg, wps->config_methods) || wps_build_device_attrs(msg, &wps->dev) ||
                 wps_build_rf_bands(msg, &wps->dev, rfBands) || wps_build_assoc_state(msg) ||
                 wps_build_config_error(msg, config_error)
             ? -1
             : 0;
}

wpa_bytebuf* buildM2D(wps_run* run) {
  // Each M2D carries a freshly drawn registrar nonce.
  if (random_fill(run->nonce_r, WPS_NONCE_LEN)) return nullptr;
  wpa_bytebuf* msg = beginMsg(run, WPS_M2D);
  if (!msg) return nullptr;
  if (wps_build_registrar_nonce(msg, run->nonce_r) || wps_build_attr(msg, WPS_ATTR_UUID_R, run->uuid_r, WPS_UUID_BYTES) ||
      buildDescription(run, msg, run->config_error) || wps_build_os_version(msg, &run->wps->dev) ||
      wps_build_wfa_ext(msg, 0, nullptr, 0)) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  // The run then waits for the enrollee's ACK of the M2D.
  run->state = WPS_R_RECV_M2D_ACK;
  return msg;
}

wpa_bytebuf* buildM2(wps_run* run) {
  // Any password from an earlier attempt is cleared and freed first.
  wpa_clear_free(run->dev_password, run->dev_password_len);
  run->dev_password = nullptr;
  run->dev_password_len = 0;
  wps_registrar_state* reg = registrarOf(run);
  wps_registrar_pin* pin = nullptr;
  if (reg) {
    // Expired pins are dropped before the lookup so an expired PIN is never used.
    removeExpiredPins(reg);
    pin = pinForEnrollee(reg, run->uuid_e);
  }
  // If there is no pin, or the pin is locked by another run, or it has no secret, the application
  // is asked for a PIN and the enrollee gets M2D instead of M2.
  if (!pin || (pin->flags & WPS_PIN_FLAG_LOCKED) || !pin->pin) {
    if (reg && reg->cfg.pin_needed_cb) reg->cfg.pin_needed_cb(reg->cfg.cb_ctx, run->uuid_e, &run->peer_dev);
    return buildM2D(run);
  }
  // At least 1 byte is allocated so an empty PIN still gets a non-null buffer.
  run->dev_password = static_cast<uint8_t*>(malloc(pin->pin_len ? pin->pin_len : 1));
  if (!run->dev_password) return nullptr;
  memcpy(run->dev_password, pin->pin, pin->pin_len);
  run->dev_password_len = pin->pin_len;
  // Locking the pin sends any other run that finds it to M2D until the pin is unlocked or removed.
  pin->flags |= WPS_PIN_FLAG_LOCKED;
  // A password id above 15 is sent as DEV_PW_DEFAULT; processM1 lets such ids take the PIN path.
  if (run->dev_pw_id > 15) run->dev_pw_id = DEV_PW_DEFAULT;
  if (random_fill(run->nonce_r, WPS_NONCE_LEN)) return nullptr;
  wpa_bytebuf* msg = beginMsg(run, WPS_M2);
  if (!msg) return nullptr;
  // Our DH value is generated before key derivation, which also needs the enrollee's value stored
  // from M1; Authenticator is appended last.
  if (wps_build_registrar_nonce(msg, run->nonce_r) || wps_build_attr(msg, WPS_ATTR_UUID_R, run->uuid_r, WPS_UUID_BYTES) ||
      wps_dh_generate(run, msg) || wps_derive_keys(run) || buildDescription(run, msg, WPS_CFG_NO_ERROR) ||
      wps_build_dev_password_id(msg, run->dev_pw_id) || wps_build_os_version(msg, &run->wps->dev) ||
      wps_build_wfa_ext(msg, 0, nullptr, 0) || wps_build_authenticator(run, msg)) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  run->state = WPS_R_RECV_M3;
  return msg;
}

// M4, M6 and M8: what goes into Encrypted Settings differs; M4 carries the hashes before it.
wpa_bytebuf* buildSealed(wps_run* run, uint8_t type) {
  // M4 is where the PIN halves are committed: psk1 and psk2 come from the password, and a fresh
  // snonce is drawn whose second half M6 reveals later.
  if (type == WPS_M4) {
    if (!run->dh_pubkey_e || !run->dh_pubkey_r || !run->dev_password) return nullptr;
    if (wps_derive_psk(run, run->dev_password, run->dev_password_len) || random_fill(run->snonce, sizeof run->snonce))
      return nullptr;
  }
  wpa_bytebuf* msg = beginMsg(run, type);
  // The plaintext of M8, which holds the credential, is sized 500.
  wpa_bytebuf* plain = wpa_bytebuf_create(type == WPS_M8 ? 500 : WPS_SETTINGS_BUF_LEN);
  bool ok = msg && plain;
  // R-Hash1 and R-Hash2 go in the clear, ahead of Encrypted Settings.
  if (ok && type == WPS_M4) {
    uint8_t hash1[WPS_HASH_LEN];
    uint8_t hash2[WPS_HASH_LEN];
    ok = !wps_secret_hash(run, run->snonce, run->psk1, hash1) &&
         !wps_secret_hash(run, run->snonce + WPS_SECRET_NONCE_LEN, run->psk2, hash2) &&
         !wps_build_attr(msg, WPS_ATTR_R_HASH1, hash1, WPS_HASH_LEN) &&
         !wps_build_attr(msg, WPS_ATTR_R_HASH2, hash2, WPS_HASH_LEN);
  }
  if (ok && type == WPS_M4) ok = !wps_build_attr(plain, WPS_ATTR_R_SNONCE1, run->snonce, WPS_SECRET_NONCE_LEN);
  if (ok && type == WPS_M6)
    ok = !wps_build_attr(plain, WPS_ATTR_R_SNONCE2, run->snonce + WPS_SECRET_NONCE_LEN, WPS_SECRET_NONCE_LEN);
  if (ok && type == WPS_M8) ok = !buildApSettings(plain, &run->cred);
  // The key-wrap authenticator is appended to plain before encryption; a failure at any step
  // leaves ok false.
  ok = ok && !wps_build_key_wrap_auth(run, plain) && !wps_build_encr_settings(run, msg, plain) &&
       !wps_build_wfa_ext(msg, 0, nullptr, 0) && !wps_build_authenticator(run, msg);
  // plain held a secret nonce or the network key, so it is cleared on release on every path.
  wpa_bytebuf_release_clear(plain);
  if (!ok) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  if (type == WPS_M4) run->state = WPS_R_RECV_M5;
  if (type == WPS_M6) {
    // pin_half_proven is raised once M6, which reveals the second half, is built; an M7 that
    // passes its check lowers it again.
    run->pin_half_proven = 1;
    run->state = WPS_R_RECV_M7;
  }
  if (type == WPS_M8) run->state = WPS_R_RECV_DONE;
  return msg;
}

}  // namespace

wps_registrar_state* wps_registrar_create(wps_device_context* wps, const wps_registrar_config* cfg) {
  // The zeroed allocation leaves the pin and device lists empty and both flags off; when a config
  // is given, it is copied by value.
  auto* reg = static_cast<wps_registrar_state*>(wpa_alloc_zeroed(sizeof(wps_registrar_state)));
  if (!reg) return nullptr;
  reg->wps = wps;
  if (cfg) reg->cfg = *cfg;
  // -1 marks each of the two overrides as not set.
  reg->sel_reg_dev_password_id_override = -1;
  reg->sel_reg_config_methods_override = -1;
  return reg;
}

void wps_registrar_free(wps_registrar_state* reg) {
  if (!reg) return;
  // The selection timeout is cancelled before freeing so it never runs on a freed registrar.
  eloop_remove_timeouts(selectedRegistrarTimeout, reg, nullptr);
  wps_registrar_clear_lists(reg);
  wpa_bytebuf_release(reg->extra_cred);
  free(reg);
}

int wps_registrar_add_pin(wps_registrar_state* reg, const uint8_t* addr, const uint8_t* uuid, const uint8_t* pin,
                          size_t pin_len, int timeout) {
  auto* p = static_cast<wps_registrar_pin*>(wpa_alloc_zeroed(sizeof(wps_registrar_pin)));
  if (!p) return -1;
  // Without an address, enrollee_addr stays zero; without a UUID, the pin is a wildcard that any
  // enrollee can claim.
  if (addr) memcpy(p->enrollee_addr, addr, 6);
  if (uuid)
    memcpy(p->uuid, uuid, WPS_UUID_BYTES);
  else
    p->wildcard_uuid = WPS_PIN_WILDCARD;
  // The PIN is copied into its own buffer of at least 1 byte.
  p->pin = static_cast<uint8_t*>(malloc(pin_len ? pin_len : 1));
  if (!p->pin) {
    free(p);
    return -1;
  }
  memcpy(p->pin, pin, pin_len);
  p->pin_len = pin_len;
  // An expiry is set only for a positive timeout and a readable clock, at now plus timeout
  // seconds.
  if (timeout > 0 && !wpa_os_rel_time(&p->expiration)) {
    p->flags |= WPS_PIN_FLAG_EXPIRES;
    p->expiration.sec += timeout;
  }
  // A new wildcard replaces the first unclaimed, unlocked wildcard already listed; the new entry
  // is not linked yet, so it cannot be the one removed.
  if (p->wildcard_uuid) {
    for (wps_registrar_pin* q = reg->pins; q; q = q->next) {
      if (q->wildcard_uuid == WPS_PIN_WILDCARD && !(q->flags & WPS_PIN_FLAG_LOCKED)) {
        removePin(reg, q);
        break;
      }
    }
  }
  // New pins go to the head, so they come first in lookups and in the authorized list.
  p->next = reg->pins;
  if (reg->pins) reg->pins->prev = p;
  reg->pins = p;
  // Adding a PIN selects the registrar in PIN mode and restarts the selection period of
  // WPS_REGISTRAR_SEL_REG_TIMEOUT seconds.
  reg->selected_registrar = 1;
  reg->pbc = 0;
  updateSelectedRegistrar(reg);
  eloop_remove_timeouts(selectedRegistrarTimeout, reg, nullptr);
  eloop_add_timeout(WPS_REGISTRAR_SEL_REG_TIMEOUT, 0, selectedRegistrarTimeout, reg, nullptr);
  return 0;
}

int wps_registrar_invalidate_pin(wps_registrar_state* reg, const uint8_t* uuid) {
  wps_registrar_pin* p = pinByUuid(reg, uuid);
  // Returns -1 when no bound or claimed pin has this UUID.
  if (!p) return -1;
  removePin(reg, p);
  return 0;
}

int wps_registrar_unlock_pin(wps_registrar_state* reg, const uint8_t* uuid) {
  wps_registrar_pin* p = pinByUuid(reg, uuid);
  if (!p) return -1;
  // A wildcard claimed twice is removed instead of unlocked.
  if (p->wildcard_uuid == WPS_PIN_WILDCARD_TWICE)
    removePin(reg, p);
  else
    p->flags &= ~WPS_PIN_FLAG_LOCKED;
  return 0;
}

void wps_registrar_clear_lists(wps_registrar_state* reg) {
  // Frees every pin, clearing its secret first, and every known device with its strings, then
  // announces the emptied list once.
  while (wps_registrar_pin* p = reg->pins) {
    reg->pins = p->next;
    wpa_clear_free(p->pin, p->pin_len);
    free(p);
  }
  while (wps_registrar_device* d = reg->devices) {
    reg->devices = d->next;
    wps_device_data_free_strings(&d->dev);
    free(d);
  }
  updateSelectedRegistrar(reg);
}

wpa_bytebuf* wps_registrar_get_msg(wps_run* run, int* op_code) {
  wpa_bytebuf* msg = nullptr;
  *op_code = WSC_MSG;
  // op_code stays WSC_MSG unless the state answers with ACK or NACK; those two are returned as
  // built, without wps_keep_sent_msg, and this function leaves the state as it is for them.
  switch (run->state) {
    case WPS_R_SEND_M2:
      msg = buildM2(run);
      break;
    case WPS_R_SEND_M2D:
      msg = buildM2D(run);
      break;
    case WPS_R_SEND_M4:
      msg = buildSealed(run, WPS_M4);
      break;
    case WPS_R_SEND_M6:
      msg = buildSealed(run, WPS_M6);
      break;
    case WPS_R_SEND_M8:
      msg = buildSealed(run, WPS_M8);
      break;
    // While the run waits for Done after M8, the message asked for is WSC_ACK.
    case WPS_R_RECV_DONE:
      *op_code = WSC_ACK;
      return wps_build_ack(run);
    case WPS_R_SEND_NACK:
      *op_code = WSC_NACK;
      return wps_build_nack(run);
    default:
      return nullptr;
  }
  return wps_keep_sent_msg(run, msg);
}

namespace {

int processM1(wps_run* run, const wps_parse_result* a) {
  // M1 in any other state, or lacking any of these twenty attributes, ends the run without a NACK.
  if (run->state != WPS_R_RECV_M1) return WPS_FAILURE;
  if (!a->uuid_e || !a->mac_addr || !a->enrollee_nonce || !a->public_key || !a->auth_type_flags ||
      !a->encr_type_flags || !a->conn_type_flags || !a->config_methods || !a->wps_state || !a->manufacturer ||
      !a->model_name || !a->model_number || !a->serial_number || !a->primary_dev_type || !a->dev_name ||
      !a->rf_bands || !a->assoc_state || !a->dev_password_id || !a->config_error || !a->os_version)
    return WPS_FAILURE;
  memcpy(run->uuid_e, a->uuid_e, WPS_UUID_BYTES);
  memcpy(run->mac_addr_e, a->mac_addr, 6);
  // The enrollee address is kept both for the run and in the peer device data.
  memcpy(run->peer_dev.mac_addr, a->mac_addr, 6);
  memcpy(run->nonce_e, a->enrollee_nonce, WPS_NONCE_LEN);
  wpa_bytebuf_release(run->dh_pubkey_e);
  run->dh_pubkey_e = wpa_bytebuf_from_data(a->public_key, a->public_key_len);
  if (!run->dh_pubkey_e) return WPS_FAILURE;
  wps_peer_device_from_attrs(&run->peer_dev, a);
  wps_peer_device_os_version(&run->peer_dev, a);
  wps_peer_device_rf_bands(&run->peer_dev, a);
  run->dev_pw_id = getBe16(a->dev_password_id);
  const uint16_t id = run->dev_pw_id;
  // Example: id DEV_PW_DEFAULT or 20 takes the PIN path and gets M2, while DEV_PW_PUSHBUTTON gets
  // M2D.
  const bool pin = id == DEV_PW_DEFAULT || id == DEV_PW_USER_SPECIFIED || id == DEV_PW_MACHINE_SPECIFIED ||
                   id == DEV_PW_REGISTRAR_SPECIFIED || id == 8 || id > 15;
  // Push button is an access point's registrar mode; this one answers it with M2D.
  run->state = pin ? WPS_R_SEND_M2 : WPS_R_SEND_M2D;
  return WPS_CONTINUE;
}

// M5 (part 1) and M7 (part 2): the enrollee proves its half of the password.
bool enrolleeHalfProven(wps_run* run, const wps_parse_result* settings, int part) {
  const uint8_t* snonce = part == 1 ? settings->e_snonce1 : settings->e_snonce2;
  uint8_t hash[WPS_HASH_LEN];
  // Part 1 checks E-SNonce1 from M5 with psk1 against E-Hash1 from M3, and part 2 checks E-SNonce2
  // from M7 with psk2 against E-Hash2; a missing nonce or a hashing error fails without the event.
  if (!snonce || wps_secret_hash(run, snonce, part == 1 ? run->psk1 : run->psk2, hash)) return false;
  const bool ok = memcmp(hash, part == 1 ? run->peer_hash1 : run->peer_hash2, WPS_HASH_LEN) == 0;
  wpa_wipe(hash, sizeof hash);
  if (!ok) {
    run->config_error = WPS_CFG_DEV_PASSWORD_AUTH_FAILURE;
    wps_pwd_auth_fail_event(run->wps, 0, part, run->mac_addr_e);
  }
  return ok;
}

void processM5(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* a) {
  wps_parse_result settings;
  // In a wrong state nothing is decrypted, plain stays null and the reply is a NACK.
  wpa_bytebuf* plain = run->state == WPS_R_RECV_M5 ? wps_open_settings(run, msg, len, a, &settings) : nullptr;
  const bool ok = plain && enrolleeHalfProven(run, &settings, 1);
  wpa_bytebuf_release_clear(plain);
  run->state = ok ? WPS_R_SEND_M6 : WPS_R_SEND_NACK;
}

void processM7(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* a) {
  run->state = WPS_R_SEND_NACK;  // unless everything below holds
  wps_parse_result settings;
  wpa_bytebuf* plain = wps_open_settings(run, msg, len, a, &settings);
  if (!plain) return;
  wps_registrar_state* reg = registrarOf(run);
  // A missing E-SNonce2 only leads to a NACK; a present but wrong one also removes this enrollee's
  // PIN entry.
  if (!settings.e_snonce2 || !enrolleeHalfProven(run, &settings, 2)) {
    if (settings.e_snonce2 && reg) wps_registrar_invalidate_pin(reg, run->uuid_e);
    wpa_bytebuf_release_clear(plain);
    return;
  }
  // The PIN is used up.
  run->pin_half_proven = 0;
  if (reg) {
    // Unlocking first lets a twice-claimed wildcard be removed there; invalidation then removes
    // any entry still bound to the UUID.
    wps_registrar_unlock_pin(reg, run->uuid_e);
    wps_registrar_invalidate_pin(reg, run->uuid_e);
  }
  // M7 carries the access point's current settings, which are parsed into run->cred; a nonzero
  // result leaves the state at NACK.
  const int learned = wps_cred_from_ap_settings(&settings, &run->cred);
  wpa_bytebuf_release_clear(plain);
  if (learned) return;
  if (run->new_ap_settings) {
    const wps_cred_record* s = run->new_ap_settings;
    // The new settings replace the network fields of the learned credential while its MAC address
    // stays, and M8 then sends them.
    memcpy(run->cred.ssid, s->ssid, sizeof run->cred.ssid);
    run->cred.ssid_len = s->ssid_len;
    run->cred.auth_type = s->auth_type;
    run->cred.encr_type = s->encr_type;
    run->cred.key_idx = s->key_idx;
    memcpy(run->cred.key, s->key, sizeof run->cred.key);
    run->cred.key_len = s->key_len;
    run->state = WPS_R_SEND_M8;
    return;
  }
  // No new settings: report what the access point holds and end the run with WSC_NACK.
  if (reg) clearSelectedRegistrar(reg);
  // The current settings are wrapped as a Credential attribute; the outer buffer has 4 more bytes
  // for its header.
  wpa_bytebuf* inner = wpa_bytebuf_create(WPS_SETTINGS_BUF_LEN);
  wpa_bytebuf* attr = wpa_bytebuf_create(WPS_SETTINGS_BUF_LEN + 4);
  if (inner && attr && !buildApSettings(inner, &run->cred) &&
      !wps_build_attr(attr, WPS_ATTR_CRED, inner->data, inner->used)) {
    // cred_attr points at the whole attribute, header included, only while reportCredential runs.
    run->cred.cred_attr = attr->data;
    run->cred.cred_attr_len = static_cast<uint32_t>(attr->used);
    reportCredential(run, &run->cred);
    run->cred.cred_attr = nullptr;
    run->cred.cred_attr_len = 0;
  }
  wpa_bytebuf_release_clear(inner);
  wpa_bytebuf_release_clear(attr);
}

int processMsg(wps_run* run, const uint8_t* msg, size_t len) {
  wps_parse_result a;
  // A message that does not parse ends the run without a NACK.
  if (wps_parse_attributes(msg, len, &a)) return WPS_FAILURE;
  if (!a.msg_type) {
    run->state = WPS_R_SEND_NACK;
    return WPS_CONTINUE;
  }
  const uint8_t type = a.msg_type[0];
  // M1 is checked without a registrar nonce, since the enrollee has not received one yet.
  if (type == WPS_M1) {
    const int ret = processM1(run, &a);
    if (ret != WPS_CONTINUE) return ret;
  } else {
    // Every later message must carry our Registrar Nonce; a mismatch ends the run without a NACK.
    if (wps_check_registrar_nonce(run, a.registrar_nonce)) return WPS_FAILURE;
    switch (type) {
      case WPS_M3:
        // M3 is accepted only in its state, with a valid Authenticator and both E-Hashes, which M5
        // and M7 are later checked against.
        if (run->state == WPS_R_RECV_M3 && !wps_check_authenticator(run, a.authenticator, msg, len) && a.e_hash1 &&
            a.e_hash2) {
          memcpy(run->peer_hash1, a.e_hash1, WPS_HASH_LEN);
          memcpy(run->peer_hash2, a.e_hash2, WPS_HASH_LEN);
          run->state = WPS_R_SEND_M4;
        } else {
          run->state = WPS_R_SEND_NACK;
        }
        break;
      case WPS_M5:
        processM5(run, msg, len, &a);
        break;
      case WPS_M7:
        if (run->state == WPS_R_RECV_M7)
          processM7(run, msg, len, &a);
        else
          run->state = WPS_R_SEND_NACK;
        break;
      default:
        return WPS_FAILURE;
    }
    // Any M3, M5 or M7 that ends in a NACK raises the failure event; M1 failures do not.
    if (run->state == WPS_R_SEND_NACK)
      wps_fail_event(run->wps, type, run->config_error, run->error_indication, run->mac_addr_e);
  }
  // Each M1, M3, M5 or M7 that reaches this point is kept as the last message received.
  return wps_keep_last_msg(run, msg, len) ? WPS_FAILURE : WPS_CONTINUE;
}

int processDone(wps_run* run, const uint8_t* msg, size_t len) {
  wps_parse_result a;
  // Done is accepted only after M8, as a WSC_DONE message carrying both of this run's nonces; any
  // failure raises the event, sets NACK and ends the run.
  if (run->state != WPS_R_RECV_DONE || wps_parse_attributes(msg, len, &a) || !a.msg_type ||
      a.msg_type[0] != WPS_WSC_DONE || wps_check_registrar_nonce(run, a.registrar_nonce) ||
      wps_check_enrollee_nonce(run, a.enrollee_nonce)) {
    run->state = WPS_R_SEND_NACK;
    wps_fail_event(run->wps, WPS_WSC_DONE, run->config_error, run->error_indication, run->mac_addr_e);
    return WPS_FAILURE;
  }
  wps_registrar_state* reg = registrarOf(run);
  if (reg) {
    auto* d = static_cast<wps_registrar_device*>(wpa_alloc_zeroed(sizeof(wps_registrar_device)));
    if (d) {
      memcpy(d->mac_addr, run->mac_addr_e, 6);
      memcpy(d->uuid_e, run->uuid_e, WPS_UUID_BYTES);
      // The struct copy moves ownership of the strings to the device entry, and peer_dev is then
      // zeroed except for its address, so the strings are not freed twice; if the allocation
      // fails, peer_dev keeps them.
      d->dev = run->peer_dev;  // the strings move to the device entry
      memset(&run->peer_dev, 0, sizeof run->peer_dev);
      memcpy(run->peer_dev.mac_addr, d->mac_addr, 6);
      d->next = reg->devices;
      reg->devices = d;
    }
  }
  // The credential sent in M8 is reported with its types reduced; the callback's result does not
  // change the outcome.
  reportCredential(run, &run->cred);
  if (reg) {
    // Success ends the selection at once and cancels its timeout.
    clearSelectedRegistrar(reg);
    if (reg->cfg.reg_success_cb) reg->cfg.reg_success_cb(reg->cfg.cb_ctx, run->mac_addr_e, run->uuid_e);
  }
  wps_success_event(run->wps, run->mac_addr_e);
  return WPS_DONE;
}

int processNack(wps_run* run, const uint8_t* msg, size_t len) {
  static const wps_nack_answer kAnswered[] = {
      {WPS_R_RECV_M3, WPS_M2}, {WPS_R_RECV_M5, WPS_M4}, {WPS_R_RECV_M7, WPS_M6}, {WPS_R_RECV_DONE, WPS_M8}};
  // The state is saved before NACK is set, so wps_nack_received gets the waiting state the NACK
  // arrived in.
  const int before = run->state;
  run->state = WPS_R_SEND_NACK;
  wps_nack_received(run, msg, len, before, kAnswered, sizeof kAnswered / sizeof kAnswered[0], run->mac_addr_e);
  // A NACK always ends the run in failure.
  return WPS_FAILURE;
}

// WSC_ACK only ends a run as a failure; so does anything else.
const wps_op_handler kHandlers[] = {{WSC_MSG, processMsg}, {WSC_DONE, processDone}, {WSC_NACK, processNack}};

}  // namespace

int wps_registrar_process(wps_run* run, int op_code, const uint8_t* msg, size_t len) {
  // Dispatches on the op code; WSC_MSG, WSC_DONE and WSC_NACK have handlers.
  return wps_process_op(kHandlers, sizeof kHandlers / sizeof kHandlers[0], run, op_code, msg, len);
}
