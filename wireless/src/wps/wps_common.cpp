// WPS keys, encrypted settings, acknowledgements, credentials from attributes, PINs and notices.
#include "wps/wps_common.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "utils/os.h"

const char wps_kdf_label[] = "Wi-Fi Easy and Secure Key Derivation";

namespace {

// The label's length without its terminating zero (36), as wps_derive_keys passes it to wps_kdf.
constexpr size_t kKdfLabelLen = sizeof wps_kdf_label - 1;

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// HMAC-SHA256 keyed with the run's AuthKey over n pieces. PSK1/PSK2, the secret hashes, the
// Authenticator and the Key Wrap Authenticator all use it, so each of them only works after
// wps_derive_keys has filled authkey.
int hmacAuthKey(const wps_run* run, size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out) {
  return crypto_hmac_sha256_vector(run->authkey, WPS_AUTHKEY_LEN, n, addr, len, out);
}

}  // namespace

// Each round hashes the counter, the label and the output length in bits; the key is always
// SHA256_LEN octets. Example: res_len 40 gives bits 320 and two rounds, the first giving 32 octets
// and the second 8. With res_len 0 no round runs and 0 comes back.
int wps_kdf(const uint8_t* key, const uint8_t* label, size_t label_len, uint8_t* res, size_t res_len) {
  uint8_t counter[4];
  uint8_t bits[4];
  // The length field is fixed for all rounds; only the counter changes.
  putBe32(bits, static_cast<uint32_t>(res_len * 8));
  const uint8_t* addr[] = {counter, label, bits};
  const size_t len[] = {sizeof counter, label_len, sizeof bits};
  uint8_t block[SHA256_LEN];
  for (size_t i = 1, done = 0; done < res_len; i++) {
    putBe32(counter, static_cast<uint32_t>(i));
    if (crypto_hmac_sha256_vector(key, SHA256_LEN, 3, addr, len, block)) {
      wpa_wipe(block, sizeof block);
      return -1;
    }
    // Only the last round is cut short, to what remains of res_len.
    const size_t n = res_len - done < size_t{SHA256_LEN} ? res_len - done : size_t{SHA256_LEN};
    memcpy(res + done, block, n);
    done += n;
  }
  wpa_wipe(block, sizeof block);
  return 0;
}

// The previous key pair and DH state are dropped first, so a second call replaces them without
// leaking.
int wps_dh_generate(wps_run* run, wpa_bytebuf* msg) {
  wpa_bytebuf_release_clear(run->dh_privkey);
  run->dh_privkey = nullptr;
  crypto_dh5_free(run->dh_ctx);
  run->dh_ctx = nullptr;
  // The private value from the random source: the top two bits cleared keep it below the
  // group's order, bit 1 set keeps it above 1.
  uint8_t priv[WPS_DH_VALUE_LEN];
  if (random_fill(priv, sizeof priv)) {
    wpa_wipe(priv, sizeof priv);
    return -1;
  }
  priv[0] &= 0x3f;
  priv[sizeof priv - 1] |= 0x02;
  wpa_bytebuf* pub = nullptr;
  run->dh_ctx = crypto_dh5_from_private(priv, sizeof priv, &pub);
  // The private value is kept only when the DH context was made; the check below catches either
  // failure.
  if (run->dh_ctx) run->dh_privkey = wpa_bytebuf_from_data(priv, sizeof priv);
  wpa_wipe(priv, sizeof priv);
  // The public value can come back shorter than 192 octets; it is front-padded so the attribute
  // and PK_E/PK_R always have the full length.
  pub = wpa_bytebuf_pad_front(pub, WPS_DH_VALUE_LEN);
  // On any failure all new state is undone, leaving the run with no key pair; per the builder
  // contract msg is unchanged.
  if (!run->dh_ctx || !run->dh_privkey || !pub ||
      wps_build_attr(msg, WPS_ATTR_PUBLIC_KEY, pub->data, pub->used)) {
    wpa_bytebuf_release(pub);
    wpa_bytebuf_release_clear(run->dh_privkey);
    run->dh_privkey = nullptr;
    crypto_dh5_free(run->dh_ctx);
    run->dh_ctx = nullptr;
    return -1;
  }
  // The registrar's own value is PK_R, the enrollee's PK_E; the peer's slot is left alone.
  wpa_bytebuf** own = run->registrar ? &run->dh_pubkey_r : &run->dh_pubkey_e;
  wpa_bytebuf_release(*own);
  *own = pub;
  return 0;
}

int wps_derive_keys(wps_run* run) {
  const wpa_bytebuf* peer = run->registrar ? run->dh_pubkey_e : run->dh_pubkey_r;
  // wps_dh_generate must have run and the peer's value must have been stored before this is
  // called.
  if (!run->dh_privkey || !peer) return -1;
  wpa_bytebuf* secret = crypto_dh5_shared_secret(run->dh_ctx, peer);
  // The DH state and private key are freed before the secret is checked, so a retry needs a fresh
  // wps_dh_generate.
  crypto_dh5_free(run->dh_ctx);
  run->dh_ctx = nullptr;
  wpa_bytebuf_release_clear(run->dh_privkey);
  run->dh_privkey = nullptr;
  if (!secret) return -1;
  // The shared secret comes without leading zero octets; the hash is over all 192.
  uint8_t padded[WPS_DH_VALUE_LEN] = {};
  const bool fits = secret->used <= sizeof padded;
  // Right-aligned with zeros before it; e.g. a 190-octet secret lands at offset 2. A secret longer
  // than 192 octets fails below.
  if (fits) memcpy(padded + sizeof padded - secret->used, secret->data, secret->used);
  wpa_bytebuf_release_clear(secret);
  if (!fits) return -1;
  uint8_t dhkey[SHA256_LEN];
  const uint8_t* sAddr[] = {padded};
  const size_t sLen[] = {sizeof padded};
  int ret = crypto_sha256_vector(1, sAddr, sLen, dhkey);
  wpa_wipe(padded, sizeof padded);
  uint8_t kdk[SHA256_LEN];
  // KDK = HMAC(DHKey, N1 || enrollee MAC || N2); the enrollee's nonce comes first for both roles.
  const uint8_t* kAddr[] = {run->nonce_e, run->mac_addr_e, run->nonce_r};
  const size_t kLen[] = {WPS_NONCE_LEN, 6, WPS_NONCE_LEN};
  if (!ret) ret = crypto_hmac_sha256_vector(dhkey, sizeof dhkey, 3, kAddr, kLen, kdk);
  wpa_wipe(dhkey, sizeof dhkey);
  uint8_t keys[WPS_AUTHKEY_LEN + WPS_KEYWRAPKEY_LEN + WPS_EMSK_LEN];
  // One KDF output split in order into AuthKey, KeyWrapKey and EMSK; the run's keys are written
  // only when every step succeeded.
  if (!ret) ret = wps_kdf(kdk, reinterpret_cast<const uint8_t*>(wps_kdf_label), kKdfLabelLen, keys, sizeof keys);
  wpa_wipe(kdk, sizeof kdk);
  if (!ret) {
    memcpy(run->authkey, keys, WPS_AUTHKEY_LEN);
    memcpy(run->keywrapkey, keys + WPS_AUTHKEY_LEN, WPS_KEYWRAPKEY_LEN);
    memcpy(run->emsk, keys + WPS_AUTHKEY_LEN + WPS_KEYWRAPKEY_LEN, WPS_EMSK_LEN);
  }
  wpa_wipe(keys, sizeof keys);
  return ret ? -1 : 0;
}

int wps_derive_psk(wps_run* run, const uint8_t* dev_passwd, size_t dev_passwd_len) {
  // The first half takes the extra octet of an odd length: 8 digits split 4 and 4, 7 digits split
  // 4 and 3.
  const size_t first = (dev_passwd_len + 1) / 2;
  uint8_t hash[SHA256_LEN];
  const uint8_t* a1[] = {dev_passwd};
  const size_t l1[] = {first};
  if (hmacAuthKey(run, 1, a1, l1, hash)) return -1;
  // Only the first WPS_PSK_LEN octets of each HMAC are kept. psk1 is written even when the second
  // half then fails.
  memcpy(run->psk1, hash, WPS_PSK_LEN);
  // A null password is not offset; with length 0 both halves are empty.
  const uint8_t* a2[] = {dev_passwd ? dev_passwd + first : nullptr};
  const size_t l2[] = {dev_passwd_len - first};
  const int ret = hmacAuthKey(run, 1, a2, l2, hash);
  if (!ret) memcpy(run->psk2, hash, WPS_PSK_LEN);
  wpa_wipe(hash, sizeof hash);
  return ret ? -1 : 0;
}

int wps_secret_hash(const wps_run* run, const uint8_t* secret_nonce, const uint8_t* psk, uint8_t* hash) {
  if (!run->dh_pubkey_e || !run->dh_pubkey_r) return -1;
  // Both public keys are hashed as stored, at their stored lengths.
  const uint8_t* addr[] = {secret_nonce, psk, run->dh_pubkey_e->data, run->dh_pubkey_r->data};
  const size_t len[] = {WPS_SECRET_NONCE_LEN, WPS_PSK_LEN, run->dh_pubkey_e->used, run->dh_pubkey_r->used};
  return hmacAuthKey(run, 4, addr, len, hash) ? -1 : 0;
}

// The HMAC covers the previous message and this one as built so far, so the Authenticator must be
// the last attribute appended; only its first WPS_AUTHENTICATOR_LEN octets go out.
int wps_build_authenticator(wps_run* run, wpa_bytebuf* msg) {
  if (!run->last_msg) return -1;
  uint8_t hash[SHA256_LEN];
  const uint8_t* addr[] = {run->last_msg->data, msg->data};
  const size_t len[] = {run->last_msg->used, msg->used};
  if (hmacAuthKey(run, 2, addr, len, hash)) return -1;
  return wps_build_attr(msg, WPS_ATTR_AUTHENTICATOR, hash, WPS_AUTHENTICATOR_LEN);
}

int wps_check_authenticator(wps_run* run, const uint8_t* authenticator, const uint8_t* msg, size_t msg_len) {
  // The message must at least hold the attribute's 4-octet header and value.
  if (!authenticator || !run->last_msg || msg_len < 4 + WPS_AUTHENTICATOR_LEN) return -1;
  uint8_t hash[SHA256_LEN];
  const uint8_t* addr[] = {run->last_msg->data, msg};
  // Everything but the trailing Authenticator attribute (header and value) is hashed, mirroring
  // wps_build_authenticator.
  const size_t len[] = {run->last_msg->used, msg_len - 4 - WPS_AUTHENTICATOR_LEN};
  if (hmacAuthKey(run, 2, addr, len, hash)) return -1;
  // Compared in constant time; any mismatch is -1.
  return wpa_const_time_compare(hash, authenticator, WPS_AUTHENTICATOR_LEN) ? -1 : 0;
}

// Covers the plain settings built so far and is then appended to them, so it must come last,
// before wps_build_encr_settings.
int wps_build_key_wrap_auth(wps_run* run, wpa_bytebuf* plain) {
  uint8_t hash[SHA256_LEN];
  const uint8_t* addr[] = {plain->data};
  const size_t len[] = {plain->used};
  if (hmacAuthKey(run, 1, addr, len, hash)) return -1;
  return wps_build_attr(plain, WPS_ATTR_KEY_WRAP_AUTH, hash, WPS_KWA_LEN);
}

int wps_check_key_wrap_auth(wps_run* run, const wpa_bytebuf* decrypted, const uint8_t* key_wrap_auth) {
  if (!key_wrap_auth || !decrypted || decrypted->used < 4 + WPS_KWA_LEN) return -1;
  // The attribute must be the last one: its value ends where the settings end.
  const uint8_t* const head = decrypted->data + decrypted->used - 4 - WPS_KWA_LEN;
  // A Key Wrap Authenticator found anywhere else in the settings is rejected.
  if (key_wrap_auth != head + 4) return -1;
  uint8_t hash[SHA256_LEN];
  const uint8_t* addr[] = {decrypted->data};
  const size_t len[] = {decrypted->used - 4 - WPS_KWA_LEN};
  if (hmacAuthKey(run, 1, addr, len, hash)) return -1;
  return wpa_const_time_compare(hash, key_wrap_auth, WPS_KWA_LEN) ? -1 : 0;
}

int wps_build_encr_settings(wps_run* run, wpa_bytebuf* msg, wpa_bytebuf* plain) {
  // Padding is always 1 to 16 octets, each holding the pad count: 37 used octets get 11, reaching
  // 48; 48 get a whole block of 16.
  const size_t pad = 16 - plain->used % 16;
  if (wpa_bytebuf_room(plain) < pad) return -1;
  memset(wpa_bytebuf_extend(plain, pad), static_cast<int>(pad), pad);
  const size_t total = 16 + plain->used;
  // The IV plus ciphertext must fit a 16-bit attribute length. Room is checked before the IV is
  // drawn, so a lack of room fails with msg untouched.
  if (total > 0xffff || wpa_bytebuf_room(msg) < 4 + total) return -1;
  uint8_t iv[16];
  if (random_fill(iv, sizeof iv)) return -1;
  const size_t start = msg->used;
  // A null value reserves zeroed room that is then filled in place with the IV and the padded
  // plain text.
  if (wps_build_attr(msg, WPS_ATTR_ENCR_SETTINGS, nullptr, total)) return -1;
  uint8_t* value = msg->data + start + 4;
  memcpy(value, iv, sizeof iv);
  memcpy(value + 16, plain->data, plain->used);
  // Encrypted in place after the IV; on failure the written octets are wiped and msg is rolled
  // back to its old length.
  if (crypto_aes128_cbc_encrypt(run->keywrapkey, iv, value + 16, plain->used)) {
    wpa_wipe(value, total);
    msg->used = start;
    return -1;
  }
  return 0;
}

wpa_bytebuf* wps_decrypt_encr_settings(wps_run* run, const uint8_t* encr, size_t encr_len) {
  // At least an IV and one block, in whole 16-octet blocks.
  if (!encr || encr_len < 32 || encr_len % 16) return nullptr;
  // The first 16 octets are the IV; only the rest is copied and decrypted in place.
  wpa_bytebuf* plain = wpa_bytebuf_from_data(encr + 16, encr_len - 16);
  if (!plain) return nullptr;
  if (crypto_aes128_cbc_decrypt(run->keywrapkey, encr, plain->data, plain->used)) {
    wpa_bytebuf_release_clear(plain);
    return nullptr;
  }
  // The last octet gives the pad count; it may not exceed the length, and each of that many
  // trailing octets must equal it.
  const uint8_t pad = plain->data[plain->used - 1];
  bool good = pad <= plain->used;
  for (size_t i = 0; good && i < pad; i++) good = plain->data[plain->used - 1 - i] == pad;
  if (!good) {
    wpa_bytebuf_release_clear(plain);
    return nullptr;
  }
  plain->used -= pad;
  return plain;
}

int wps_check_enrollee_nonce(const wps_run* run, const uint8_t* nonce) {
  // A null nonce fails; otherwise all 16 octets must match the run's own.
  return nonce && memcmp(run->nonce_e, nonce, WPS_NONCE_LEN) == 0 ? 0 : -1;
}

int wps_check_registrar_nonce(const wps_run* run, const uint8_t* nonce) {
  return nonce && memcmp(run->nonce_r, nonce, WPS_NONCE_LEN) == 0 ? 0 : -1;
}

namespace {

// Version, Message Type, both nonces, a Configuration Error only for a NACK, then the WFA
// extension with no enroll request and no MACs. Any failed step frees the buffer.
wpa_bytebuf* buildAckOrNack(wps_run* run, bool nack) {
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  if (!msg) return nullptr;
  if (wps_build_version(msg) || wps_build_msg_type(msg, nack ? WPS_WSC_NACK : WPS_WSC_ACK) ||
      wps_build_enrollee_nonce(msg, run->nonce_e) || wps_build_registrar_nonce(msg, run->nonce_r) ||
      (nack && wps_build_config_error(msg, run->config_error)) || wps_build_wfa_ext(msg, 0, nullptr, 0)) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  return msg;
}

bool hasCtrlChar(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Bytes below 32 and DEL count; a PSK passphrase holding any of them is refused.
    if (bytes[i] < 32 || bytes[i] == 127) return true;
  }
  return false;
}

// The fields every credential form carries, then the PSK key check.
int credFields(const wps_parse_result* attr, wps_cred_record* cred) {
  if (!attr->ssid || !attr->auth_type || !attr->encr_type || !attr->mac_addr) return -1;
  size_t ssidLen = attr->ssid_len;
  while (ssidLen && attr->ssid[ssidLen - 1] == 0) ssidLen--;
  if (ssidLen > WPS_SSID_MAX_LEN) ssidLen = WPS_SSID_MAX_LEN;
  memcpy(cred->ssid, attr->ssid, ssidLen);
  cred->ssid_len = static_cast<uint32_t>(ssidLen);
  cred->auth_type = getBe16(attr->auth_type);
  cred->encr_type = getBe16(attr->encr_type);
  if (attr->network_key_idx) cred->key_idx = attr->network_key_idx[0];
  if (attr->network_key) {
    // A network key that is too long is not copied, leaving key_len as the caller set it; for PSK
    // types the length check below then refuses it.
    if (attr->network_key_len <= WPS_NETWORK_KEY_MAX_LEN) {
      memcpy(cred->key, attr->network_key, attr->network_key_len);
      cred->key_len = attr->network_key_len;
    }
  } else if (cred->auth_type != WPS_AUTH_OPEN || cred->encr_type != WPS_ENCR_NONE) {
    return -1;
  }
  memcpy(cred->mac_addr, attr->mac_addr, 6);
  if (cred->auth_type & (WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK)) {
    // Some registrars count a terminating zero into a passphrase.
    if (cred->key_len > 8 && cred->key_len < 64 && cred->key[cred->key_len - 1] == 0) cred->key_len--;
    if (cred->key_len < 8 || hasCtrlChar(cred->key, cred->key_len)) return -1;
  }
  return 0;
}

}  // namespace

wpa_bytebuf* wps_open_settings(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* attr,
                               wps_parse_result* settings) {
  // The Authenticator is checked before anything is decrypted; settings then refers into the
  // returned buffer, which the caller frees after using them.
  if (wps_check_authenticator(run, attr->authenticator, msg, len)) return nullptr;
  wpa_bytebuf* plain = wps_decrypt_encr_settings(run, attr->encr_settings, attr->encr_settings_len);
  if (!plain) return nullptr;
  if (wps_parse_attributes(plain->data, plain->used, settings) ||
      wps_check_key_wrap_auth(run, plain, settings->key_wrap_auth)) {
    wpa_bytebuf_release_clear(plain);
    return nullptr;
  }
  return plain;
}

int wps_parse_nack(const wps_run* run, const uint8_t* msg, size_t len, uint16_t* config_error) {
  wps_parse_result attr;
  // Message type, both nonces and a Configuration Error must all be present and match this run.
  if (wps_parse_attributes(msg, len, &attr) || !attr.msg_type || attr.msg_type[0] != WPS_WSC_NACK ||
      wps_check_registrar_nonce(run, attr.registrar_nonce) || wps_check_enrollee_nonce(run, attr.enrollee_nonce) ||
      !attr.config_error)
    return -1;
  *config_error = getBe16(attr.config_error);
  return 0;
}

int wps_keep_last_msg(wps_run* run, const uint8_t* msg, size_t len) {
  // The old message is replaced only after the copy succeeds, so a failure keeps it.
  wpa_bytebuf* last = wpa_bytebuf_from_data(msg, len);
  if (!last) return -1;
  wpa_bytebuf_release(run->last_msg);
  run->last_msg = last;
  return 0;
}

wpa_bytebuf* wps_keep_sent_msg(wps_run* run, wpa_bytebuf* msg) {
  // A null msg passes through as null; msg is freed only when the copy fails.
  if (msg && wps_keep_last_msg(run, wpa_bytebuf_head(msg), wpa_bytebuf_len(msg))) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  return msg;
}

int wps_process_op(const wps_op_handler* handlers, size_t count, wps_run* run, int op_code, const uint8_t* msg,
                   size_t len) {
  for (size_t i = 0; i < count; i++) {
    // The first handler naming the op-code wins.
    if (handlers[i].op_code == op_code) return handlers[i].process(run, msg, len);
  }
  return WPS_FAILURE;
}

int wps_nack_received(wps_run* run, const uint8_t* msg, size_t len, int before, const wps_nack_answer* answers,
                      size_t count, const uint8_t* peer_addr) {
  uint16_t configError = 0;
  if (wps_parse_nack(run, msg, len, &configError)) return -1;
  for (size_t i = 0; i < count; i++) {
    // Only the first entry naming the state is reported; a state absent from the table still
    // returns 0 with no notice.
    if (answers[i].state == before) {
      wps_fail_event(run->wps, answers[i].msg, configError, run->error_indication, peer_addr);
      break;
    }
  }
  return 0;
}

wpa_bytebuf* wps_build_ack(wps_run* run) { return buildAckOrNack(run, false); }

wpa_bytebuf* wps_build_nack(wps_run* run) { return buildAckOrNack(run, true); }

int wps_cred_from_credential(const wps_parse_result* attr, wps_cred_record* cred) {
  if (!attr->network_idx) return -1;
  return credFields(attr, cred);
}

int wps_cred_from_ap_settings(const wps_parse_result* attr, wps_cred_record* cred) {
  memset(cred, 0, sizeof *cred);
  return credFields(attr, cred);
}

unsigned wps_pin_checksum(unsigned pin) {
  unsigned accum = 0;
  // Digits are taken from the right with weights 3 and 1 alternating. Example: 1234567 sums to 60,
  // giving checksum 0 and PIN 12345670.
  while (pin) {
    accum += 3 * (pin % 10);
    pin /= 10;
    accum += pin % 10;
    pin /= 10;
  }
  return (10 - accum % 10) % 10;
}

// The last decimal digit must be the checksum of the digits before it.
int wps_pin_checksum_valid(unsigned pin) { return wps_pin_checksum(pin / 10) == pin % 10; }

int wps_make_random_pin() {
  uint32_t value;
  if (random_fill(reinterpret_cast<uint8_t*>(&value), sizeof value)) return -1;
  // At most 9999999, so value * 10 plus one digit stays within 99999999. Small values yield PINs
  // with fewer than 8 digits as a number.
  value %= 10000000;
  return static_cast<int>(value * 10 + wps_pin_checksum(value));
}

uint16_t wps_config_methods_from_text(const char* text) {
  // A null or empty text selects virtual display and keypad.
  if (!text || !*text) return WPS_CONFIG_VIRT_DISPLAY | WPS_CONFIG_KEYPAD;
  static const struct {
    const char* word;
    uint16_t bits;
  } kWords[] = {
      {"ethernet", WPS_CONFIG_ETHERNET},
      {"label", WPS_CONFIG_LABEL},
      {"display", WPS_CONFIG_DISPLAY},
      {"ext_nfc_token", WPS_CONFIG_EXT_NFC_TOKEN},
      {"int_nfc_token", WPS_CONFIG_INT_NFC_TOKEN},
      {"nfc_interface", WPS_CONFIG_NFC_INTERFACE},
      {"push_button", WPS_CONFIG_PUSHBUTTON},
      {"keypad", WPS_CONFIG_KEYPAD},
      {"virtual_display", WPS_CONFIG_VIRT_DISPLAY},
      {"physical_display", WPS_CONFIG_PHY_DISPLAY},
      {"virtual_push_button", WPS_CONFIG_VIRT_PUSHBUTTON},
      {"physical_push_button", WPS_CONFIG_PHY_PUSHBUTTON},
      {"p2ps", WPS_CONFIG_P2PS},
  };
  uint16_t methods = 0;
  for (const auto& w : kWords) {
    // Words are matched as substrings, so "virtual_push_button" also sets the push_button bit and
    // "virtual_display" the display bit.
    if (strstr(text, w.word)) methods |= w.bits;
  }
  return methods;
}

namespace {

void notify(wps_device_context* wps, int type, const wps_event_data* data) {
  // Without a context or a callback the notice is dropped.
  if (wps && wps->event_cb) wps->event_cb(wps->cb_ctx, type, data);
}

}  // namespace

void wps_fail_event(wps_device_context* wps, int msg, uint16_t config_error, uint16_t error_indication,
                    const uint8_t* peer_macaddr) {
  wps_event_data data;
  // Zero-filled, so fields not set, including a peer address passed as null, reach the callback as
  // zeros.
  memset(&data, 0, sizeof data);
  data.fail.msg = msg;
  data.fail.config_error = config_error;
  data.fail.error_indication = error_indication;
  if (peer_macaddr) memcpy(data.fail.peer_macaddr, peer_macaddr, 6);
  notify(wps, WPS_EV_FAIL, &data);
}

void wps_success_event(wps_device_context* wps, const uint8_t* peer_macaddr) {
  wps_event_data data;
  memset(&data, 0, sizeof data);
  if (peer_macaddr) memcpy(data.success.peer_macaddr, peer_macaddr, 6);
  notify(wps, WPS_EV_SUCCESS, &data);
}

void wps_pwd_auth_fail_event(wps_device_context* wps, int enrollee, int part, const uint8_t* peer_macaddr) {
  wps_event_data data;
  memset(&data, 0, sizeof data);
  data.pwd_auth_fail.enrollee = enrollee;
  data.pwd_auth_fail.part = part;
  if (peer_macaddr) memcpy(data.pwd_auth_fail.peer_macaddr, peer_macaddr, 6);
  notify(wps, WPS_EV_PWD_AUTH_FAIL, &data);
}

// These three notices carry no data.
void wps_pbc_overlap_event(wps_device_context* wps) { notify(wps, WPS_EV_PBC_OVERLAP, nullptr); }

void wps_pbc_timeout_event(wps_device_context* wps) { notify(wps, WPS_EV_PBC_TIMEOUT, nullptr); }

void wps_pbc_disable_event(wps_device_context* wps) { notify(wps, WPS_EV_PBC_DISABLE, nullptr); }
