// The enrollee side of the WPS registration protocol.
#include "wps/wps_enrollee.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "utils/os.h"
#include "wps/wps_common.h"

namespace {

// Reads a 2-byte big-endian attribute value: bytes 0x10 0x04 give 0x1004.
uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// M1: the enrollee's description, its nonce and its DH value.
wpa_bytebuf* buildM1(wps_run* run) {
  // The nonce is drawn before any buffer exists, so its failure needs no cleanup; a failed build
  // leaves the state at WPS_E_SEND_M1, so the next call rebuilds M1 with a new nonce.
  if (random_fill(run->nonce_e, WPS_NONCE_LEN)) return nullptr;
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  if (!msg) return nullptr;
  const wps_device_context* wps = run->wps;
  // Without an RF band callback the enrollee reports band value 0.
  const uint8_t rfBands = wps->rf_band_cb ? static_cast<uint8_t>(wps->rf_band_cb(wps->cb_ctx)) : 0;
  // WPS State 1 is the value the text form prints as unconfigured.
  const uint8_t notConfigured = 0x01;
  // Attributes are appended in this order and the chain stops at the first builder returning
  // nonzero; wps_dh_generate runs inside the chain, so the DH value lands right after Enrollee
  // Nonce.
  if (wps_build_version(msg) || wps_build_msg_type(msg, WPS_M1) || wps_build_uuid_e(msg, run->uuid_e) ||
      wps_build_mac_addr(msg, run->mac_addr_e) || wps_build_enrollee_nonce(msg, run->nonce_e) ||
      wps_dh_generate(run, msg) || wps_build_auth_type_flags(msg) || wps_build_encr_type_flags(msg) ||
      wps_build_conn_type_flags(msg) || wps_build_config_methods(msg, wps->config_methods) ||
      wps_build_attr(msg, WPS_ATTR_WPS_STATE, &notConfigured, 1) || wps_build_device_attrs(msg, &wps->dev) ||
      wps_build_rf_bands(msg, &wps->dev, rfBands) || wps_build_assoc_state(msg) ||
      wps_build_dev_password_id(msg, run->dev_pw_id) || wps_build_config_error(msg, WPS_CFG_NO_ERROR) ||
      wps_build_os_version(msg, &wps->dev) || wps_build_wfa_ext(msg, 0, nullptr, 0) ||
      wps_build_vendor_ext_m1(msg, &wps->dev)) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  run->state = WPS_E_RECV_M2;
  return msg;
}

// M3: the two hashes that commit the enrollee to both halves of the device password.
wpa_bytebuf* buildM3(wps_run* run) {
  // M3 needs the device password and both DH values, the enrollee's from M1 and the registrar's
  // stored by processM2; if any is missing, no M3 is built and the state stays.
  if (!run->dev_password || !run->dh_pubkey_e || !run->dh_pubkey_r) return nullptr;
  // Splits the device password into psk1 and psk2, the two halves the hashes below cover.
  if (wps_derive_psk(run, run->dev_password, run->dev_password_len)) return nullptr;
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  if (!msg) return nullptr;
  uint8_t hash1[WPS_HASH_LEN];
  uint8_t hash2[WPS_HASH_LEN];
  // snonce is filled once here with two secret nonces: the first half pairs with psk1 in E-Hash1,
  // the second with psk2 in E-Hash2. M5 and M7 later reveal these same halves, so snonce must not
  // be refilled before them.
  if (random_fill(run->snonce, sizeof run->snonce) ||
      wps_secret_hash(run, run->snonce, run->psk1, hash1) ||
      wps_secret_hash(run, run->snonce + WPS_SECRET_NONCE_LEN, run->psk2, hash2) || wps_build_version(msg) ||
      wps_build_msg_type(msg, WPS_M3) || wps_build_registrar_nonce(msg, run->nonce_r) ||
      wps_build_attr(msg, WPS_ATTR_E_HASH1, hash1, WPS_HASH_LEN) ||
      wps_build_attr(msg, WPS_ATTR_E_HASH2, hash2, WPS_HASH_LEN) || wps_build_wfa_ext(msg, 0, nullptr, 0) ||
      wps_build_authenticator(run, msg)) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  run->state = WPS_E_RECV_M4;
  return msg;
}

// M5 and M7: one secret nonce in Encrypted Settings.
wpa_bytebuf* buildSecretNonceMsg(wps_run* run, int second) {
  // The plaintext buffer is sized 500 for M7 and WPS_SETTINGS_BUF_LEN for M5.
  wpa_bytebuf* plain = wpa_bytebuf_create(second ? 500 : WPS_SETTINGS_BUF_LEN);
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  // plain gets E-SNonce1 (the first half of snonce) for M5 or E-SNonce2 (the second half) for M7,
  // then the key-wrap authenticator, before wps_build_encr_settings encrypts it into msg.
  const bool built =
      plain && msg &&
      !wps_build_attr(plain, second ? WPS_ATTR_E_SNONCE2 : WPS_ATTR_E_SNONCE1,
                      run->snonce + (second ? WPS_SECRET_NONCE_LEN : 0), WPS_SECRET_NONCE_LEN) &&
      !wps_build_key_wrap_auth(run, plain) && !wps_build_version(msg) &&
      !wps_build_msg_type(msg, second ? WPS_M7 : WPS_M5) && !wps_build_registrar_nonce(msg, run->nonce_r) &&
      !wps_build_encr_settings(run, msg, plain) && !wps_build_wfa_ext(msg, 0, nullptr, 0) &&
      !wps_build_authenticator(run, msg);
  // plain is cleared on release after success and failure alike, since it held a secret nonce in
  // the clear.
  wpa_bytebuf_release_clear(plain);
  if (!built) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  run->state = second ? WPS_E_RECV_M8 : WPS_E_RECV_M6;
  return msg;
}

wpa_bytebuf* buildDone(wps_run* run) {
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  if (!msg) return nullptr;
  // WSC_Done echoes both nonces so the registrar can check them against its run.
  if (wps_build_version(msg) || wps_build_msg_type(msg, WPS_WSC_DONE) ||
      wps_build_enrollee_nonce(msg, run->nonce_e) || wps_build_registrar_nonce(msg, run->nonce_r) ||
      wps_build_wfa_ext(msg, 0, nullptr, 0)) {
    wpa_bytebuf_release(msg);
    return nullptr;
  }
  // The success event fires once Done is built, before it is sent, and the state moves to
  // WPS_E_FINISHED, for which get_msg returns null.
  wps_success_event(run->wps, run->peer_dev.mac_addr);
  run->state = WPS_E_FINISHED;
  return msg;
}

}  // namespace

wpa_bytebuf* wps_enrollee_get_msg(wps_run* run, int* op_code) {
  wpa_bytebuf* msg = nullptr;
  // Builds by state; *op_code is set only for the states handled, and any other state returns null
  // with *op_code left untouched.
  switch (run->state) {
    case WPS_E_SEND_M1:
      msg = buildM1(run);
      *op_code = WSC_MSG;
      break;
    case WPS_E_SEND_M3:
      msg = buildM3(run);
      *op_code = WSC_MSG;
      break;
    case WPS_E_SEND_M5:
      msg = buildSecretNonceMsg(run, 0);
      *op_code = WSC_MSG;
      break;
    case WPS_E_SEND_M7:
      msg = buildSecretNonceMsg(run, 1);
      *op_code = WSC_MSG;
      break;
    case WPS_E_RECEIVED_M2D:
      msg = wps_build_ack(run);
      *op_code = WSC_ACK;
      // After the ACK the enrollee waits for M2 again, so a registrar may still answer with M2
      // after an M2D; a failed ACK build keeps WPS_E_RECEIVED_M2D, so the ACK can be built again.
      if (msg) run->state = WPS_E_RECV_M2;
      break;
    case WPS_E_SEND_DONE:
      msg = buildDone(run);
      *op_code = WSC_DONE;
      break;
    case WPS_E_SEND_NACK:
      msg = wps_build_nack(run);
      *op_code = WSC_NACK;
      break;
    default:
      return nullptr;
  }
  // Only M-messages go through wps_keep_sent_msg; ACK, NACK and Done are handed back as built.
  return *op_code == WSC_MSG ? wps_keep_sent_msg(run, msg) : msg;
}

namespace {

// M2: the registrar's nonce, identity and DH value; the keys follow from it.
void processM2(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* attr) {
  // M2 is accepted only while the run waits for it, and only with Registrar Nonce and UUID-R;
  // otherwise the reply is a NACK.
  if (run->state != WPS_E_RECV_M2 || !attr->registrar_nonce || !attr->uuid_r) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  // The registrar's nonce and UUID are stored before the password check, so they are set even when
  // this M2 ends in a NACK.
  memcpy(run->nonce_r, attr->registrar_nonce, WPS_NONCE_LEN);
  memcpy(run->uuid_r, attr->uuid_r, WPS_UUID_BYTES);
  if (!attr->dev_password_id) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  const uint16_t id = getBe16(attr->dev_password_id);
  // Accepted ids are our own, or the default id from the registrar while we run push button.
  // Example: run id DEV_PW_PUSHBUTTON with M2 id DEV_PW_DEFAULT passes without swapping passwords.
  if (id != run->dev_pw_id && !(run->dev_pw_id == DEV_PW_PUSHBUTTON && id == DEV_PW_DEFAULT)) {
    // The registrar names another password: the alternative one when it has that id.
    if (!run->alt_dev_password || run->alt_dev_pw_id != id) {
      run->state = WPS_E_SEND_NACK;
      return;
    }
    // The alternative password takes over as the owned buffer: the old one is cleared and freed,
    // and alt_dev_password is nulled so the buffer is not freed a second time.
    wpa_clear_free(run->dev_password, run->dev_password_len);
    run->dev_password = run->alt_dev_password;
    run->dev_password_len = run->alt_dev_password_len;
    run->dev_pw_id = run->alt_dev_pw_id;
    run->alt_dev_password = nullptr;
    run->alt_dev_password_len = 0;
  }
  if (!attr->public_key) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  // With a pinned key hash, the SHA-256 of the registrar's public key must match in its first
  // WPS_PEER_PUBKEY_HASH_LEN bytes; a hashing error counts as a mismatch.
  if (run->peer_pubkey_hash_set) {
    uint8_t hash[SHA256_LEN];
    const uint8_t* addr[] = {attr->public_key};
    const size_t alen[] = {attr->public_key_len};
    if (crypto_sha256_vector(1, addr, alen, hash) ||
        memcmp(hash, run->peer_pubkey_hash, WPS_PEER_PUBKEY_HASH_LEN) != 0) {
      run->config_error = WPS_CFG_PUBLIC_KEY_HASH_MISMATCH;
      run->state = WPS_E_SEND_NACK;
      return;
    }
  }
  // Any earlier registrar DH value is released before the new one is stored.
  wpa_bytebuf_release(run->dh_pubkey_r);
  run->dh_pubkey_r = wpa_bytebuf_from_data(attr->public_key, attr->public_key_len);
  // Keys are derived before the authenticator check because the check uses them; peer device data
  // is read only once the message has passed that check.
  if (!run->dh_pubkey_r || wps_derive_keys(run) || wps_check_authenticator(run, attr->authenticator, msg, len) ||
      wps_peer_device_from_attrs(&run->peer_dev, attr)) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  run->state = WPS_E_SEND_M3;
}

void processM2D(wps_run* run, const wps_parse_result* attr) {
  if (run->state != WPS_E_RECV_M2) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  wps_event_data data;
  // Zeroing leaves absent attributes as 0 or null in the event; the strings are pointers into the
  // parsed message and are not copied here.
  memset(&data, 0, sizeof data);
  if (attr->config_methods) data.m2d.config_methods = getBe16(attr->config_methods);
  data.m2d.manufacturer = attr->manufacturer;
  data.m2d.manufacturer_len = attr->manufacturer_len;
  data.m2d.model_name = attr->model_name;
  data.m2d.model_name_len = attr->model_name_len;
  data.m2d.model_number = attr->model_number;
  data.m2d.model_number_len = attr->model_number_len;
  data.m2d.serial_number = attr->serial_number;
  data.m2d.serial_number_len = attr->serial_number_len;
  data.m2d.dev_name = attr->dev_name;
  data.m2d.dev_name_len = attr->dev_name_len;
  data.m2d.primary_dev_type = attr->primary_dev_type;
  if (attr->config_error) data.m2d.config_error = getBe16(attr->config_error);
  if (attr->dev_password_id) data.m2d.dev_password_id = getBe16(attr->dev_password_id);
  if (run->wps && run->wps->event_cb) run->wps->event_cb(run->wps->cb_ctx, WPS_EV_M2D, &data);
  // WPS_E_RECEIVED_M2D makes the next get_msg send WSC_ACK.
  run->state = WPS_E_RECEIVED_M2D;
}

// M4 (first half) and M6 (second half): the registrar proves its half of the password.
void processRegistrarHalf(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* attr, int part) {
  // Part 1 is M4 and needs WPS_E_RECV_M4; part 2 is M6 and needs WPS_E_RECV_M6.
  if (run->state != (part == 1 ? WPS_E_RECV_M4 : WPS_E_RECV_M6)) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  // Only M4 carries R-Hash1 and R-Hash2; both are kept so that M6 can be checked against R-Hash2
  // later.
  if (part == 1) {
    if (!attr->r_hash1 || !attr->r_hash2) {
      run->state = WPS_E_SEND_NACK;
      return;
    }
    memcpy(run->peer_hash1, attr->r_hash1, WPS_HASH_LEN);
    memcpy(run->peer_hash2, attr->r_hash2, WPS_HASH_LEN);
  }
  wps_parse_result settings;
  // settings is only read when plain is not null.
  wpa_bytebuf* plain = wps_open_settings(run, msg, len, attr, &settings);
  const uint8_t* snonce = part == 1 ? settings.r_snonce1 : settings.r_snonce2;
  uint8_t hash[WPS_HASH_LEN];
  // The registrar's revealed secret nonce is hashed with our own half of the password, and the
  // result must equal the hash committed in M4; a missing nonce or a hashing error fails without
  // the password-failure event.
  bool ok = plain && snonce && !wps_secret_hash(run, snonce, part == 1 ? run->psk1 : run->psk2, hash);
  if (ok && memcmp(hash, part == 1 ? run->peer_hash1 : run->peer_hash2, WPS_HASH_LEN) != 0) {
    run->config_error = WPS_CFG_DEV_PASSWORD_AUTH_FAILURE;
    // Reports the failed half (1 or 2) with 1 as the second argument; the registrar side passes 0
    // for the same event.
    wps_pwd_auth_fail_event(run->wps, 1, part, run->peer_dev.mac_addr);
    ok = false;
  }
  // The computed hash and the plaintext are wiped on every path.
  wpa_wipe(hash, sizeof hash);
  wpa_bytebuf_release_clear(plain);
  run->state = ok ? (part == 1 ? WPS_E_SEND_M5 : WPS_E_SEND_M7) : WPS_E_SEND_NACK;
}

// M8: the credentials, each handed to the credential callback.
void processM8(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* attr) {
  if (run->state != WPS_E_RECV_M8) {
    run->state = WPS_E_SEND_NACK;
    return;
  }
  wps_parse_result settings;
  wpa_bytebuf* plain = wps_open_settings(run, msg, len, attr, &settings);
  bool ok = plain != nullptr;
  int counted = 0;
  // Credentials are handled in order and the loop stops at the first one that fails; those
  // delivered before it stay delivered.
  for (unsigned i = 0; ok && i < settings.num_cred; i++) {
    // The record is cleared for each credential so nothing carries over from the previous one.
    memset(&run->cred, 0, sizeof run->cred);
    wps_parse_result cred;
    if (wps_parse_attributes(settings.cred[i], settings.cred_len[i], &cred) ||
        wps_cred_from_credential(&cred, &run->cred)) {
      ok = false;
      break;
    }
    const uint16_t encr = run->cred.encr_type;
    // Any credential offering none, TKIP or AES is delivered, even alongside WEP: 0x000C or 0x000A
    // passes. WEP alone (0x0002) is skipped but noted, and a type with none of these bits, such as
    // 0, fails the run.
    if (encr & (WPS_ENCR_NONE | WPS_ENCR_TKIP | WPS_ENCR_AES)) {
      // settings.cred[i] points at the attribute body, so 4 bytes back is its Type and Length
      // header; a 100-byte body gives a cred_attr_len of 104.
      run->cred.cred_attr = settings.cred[i] - 4;
      run->cred.cred_attr_len = settings.cred_len[i] + 4u;
      const wps_device_context* wps = run->wps;
      const int ret = wps && wps->cred_cb ? wps->cred_cb(wps->cb_ctx, &run->cred) : 0;
      // The pointer into plain is dropped right after the callback, before plain is freed.
      run->cred.cred_attr = nullptr;
      run->cred.cred_attr_len = 0;
      if (ret) {
        ok = false;
        break;
      }
      counted++;
    } else if (encr == WPS_ENCR_WEP) {
      run->error_indication = WPS_EI_SECURITY_WEP_PROHIBITED;  // skipped
    } else {
      ok = false;
    }
  }
  wpa_bytebuf_release_clear(plain);
  // At least one delivered credential is needed: an M8 holding only WEP credentials ends in a
  // NACK.
  run->state = ok && counted ? WPS_E_SEND_DONE : WPS_E_SEND_NACK;
}

int processMsg(wps_run* run, const uint8_t* msg, size_t len) {
  wps_parse_result attr;
  // A parse failure or a wrong Enrollee Nonce ends the run outright, without a NACK.
  if (wps_parse_attributes(msg, len, &attr) || wps_check_enrollee_nonce(run, attr.enrollee_nonce)) return WPS_FAILURE;
  // A message without a type is answered with a NACK rather than failing the run.
  if (!attr.msg_type) {
    run->state = WPS_E_SEND_NACK;
    return WPS_CONTINUE;
  }
  const uint8_t type = attr.msg_type[0];
  switch (type) {
    case WPS_M2:
      processM2(run, msg, len, &attr);
      break;
    case WPS_M2D:
      processM2D(run, &attr);
      return WPS_CONTINUE;  // an M2D never becomes the last message
    case WPS_M4:
    case WPS_M6:
      processRegistrarHalf(run, msg, len, &attr, type == WPS_M4 ? 1 : 2);
      // Only failures of M4, M6 and M8 raise the failure event; an M2 that ends in a NACK does
      // not.
      if (run->state == WPS_E_SEND_NACK)
        wps_fail_event(run->wps, type, run->config_error, run->error_indication, run->peer_dev.mac_addr);
      break;
    case WPS_M8:
      processM8(run, msg, len, &attr);
      if (run->state == WPS_E_SEND_NACK)
        wps_fail_event(run->wps, type, run->config_error, run->error_indication, run->peer_dev.mac_addr);
      break;
    default:
      return WPS_FAILURE;
  }
  // Every message handled here except M2D is kept as the last one received; if keeping it fails,
  // the run fails.
  return wps_keep_last_msg(run, msg, len) ? WPS_FAILURE : WPS_CONTINUE;
}

int processNack(wps_run* run, const uint8_t* msg, size_t len) {
  // Each pair names a waiting state and the message this side sent just before it.
  static const wps_nack_answer kAnswered[] = {
      {WPS_E_RECV_M4, WPS_M3}, {WPS_E_RECV_M6, WPS_M5}, {WPS_E_RECV_M8, WPS_M7}};
  const size_t count = sizeof kAnswered / sizeof kAnswered[0];
  // The state becomes WPS_E_SEND_NACK only when wps_nack_received returns 0; the run ends in
  // failure either way.
  if (wps_nack_received(run, msg, len, run->state, kAnswered, count, run->peer_dev.mac_addr) == 0)
    run->state = WPS_E_SEND_NACK;
  return WPS_FAILURE;
}

// WSC_ACK goes only to an access point; WSC_Start and WSC_Done never to an enrollee.
const wps_op_handler kHandlers[] = {{WSC_MSG, processMsg}, {WSC_NACK, processNack}};

}  // namespace

int wps_enrollee_process(wps_run* run, int op_code, const uint8_t* msg, size_t len) {
  // Dispatches on the op code through kHandlers; only WSC_MSG and WSC_NACK have handlers here.
  return wps_process_op(kHandlers, sizeof kHandlers / sizeof kHandlers[0], run, op_code, msg, len);
}
