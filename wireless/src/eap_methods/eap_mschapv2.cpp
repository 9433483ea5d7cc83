// EAP-MSCHAPv2 (type 26): the MS-CHAPv2 exchange of RFC 2759 carried in EAP, with the server's
// failure texts, the retry after error 691 and the password change after error 648.
#include <stdlib.h>
#include <string.h>

#include "crypto/random_pool.h"
#include "eap/eap_common.h"
#include "eap_methods/methods.h"
#include "eap_methods/mschap.h"
#include "utils/bytebuf.h"
#include "utils/message.h"
#include "utils/os.h"
#include "utils/text.h"

namespace {

// The op code is the first byte of the MS-CHAPv2 payload. A server op of OP_CHANGE_PASSWORD or
// OP_RESPONSE falls to process's default case and is ignored.
enum { OP_CHALLENGE = 1, OP_RESPONSE = 2, OP_SUCCESS = 3, OP_FAILURE = 4, OP_CHANGE_PASSWORD = 7 };
// These are the values of the "E=" field that failure parses into prev_error.
enum { ERROR_PASSWD_EXPIRED = 648, ERROR_AUTHENTICATION_FAILURE = 691 };
// The header is the op code, the MS-CHAPv2 identifier and a big-endian length, in pos[0] to
// pos[3]. CHANGE_PASSWORD_LEN must equal that header plus everything changePassword appends,
// including its two flag bytes.
enum { MS_HEADER_LEN = 4, CHALLENGE_LEN = 16, CHANGE_PASSWORD_LEN = 586 };

// auth_response is the expected authenticator response and is checked in success.
// passwd_change_challenge comes from "C=", and peer_challenge and auth_challenge are fixed values
// taken from the peer. prev_challenge is a copy of the last Challenge, replayed on a retry.
struct MschapV2Data {
  uint8_t auth_response[MSCHAP_AUTH_RESPONSE_LEN];
  int auth_response_valid;
  int prev_error;
  uint8_t passwd_change_challenge[CHALLENGE_LEN];
  int passwd_change_challenge_valid;
  int passwd_change_version;
  uint8_t peer_challenge[CHALLENGE_LEN];
  uint8_t auth_challenge[CHALLENGE_LEN];
  int has_peer_challenge;
  int has_auth_challenge;
  uint8_t master_key[MSCHAP_MASTER_KEY_LEN];
  int master_key_valid;
  int success;
  wpa_bytebuf* prev_challenge;
};

// A fixed peer or authenticator challenge is copied only when the peer machine supplies one. Each
// copy takes CHALLENGE_LEN bytes from it.
void* init(eap_peer_machine* sm) {
  auto* data = static_cast<MschapV2Data*>(wpa_alloc_zeroed(sizeof(MschapV2Data)));
  if (!data) return nullptr;
  if (sm->peer_challenge) {
    memcpy(data->peer_challenge, sm->peer_challenge, CHALLENGE_LEN);
    data->has_peer_challenge = 1;
  }
  if (sm->auth_challenge) {
    memcpy(data->auth_challenge, sm->auth_challenge, CHALLENGE_LEN);
    data->has_auth_challenge = 1;
  }
  return data;
}

// The replay copy is released, and the rest is wiped because it holds the master key.
void deinit(eap_peer_machine*, void* priv) {
  auto* data = static_cast<MschapV2Data*>(priv);
  wpa_bytebuf_release(data->prev_challenge);
  wpa_clear_free(data, sizeof(*data));
}

// Every call clears ignore.
void setResult(eap_method_result* ret, int state, int decision, int notifications) {
  ret->ignore = 0;
  ret->methodState = state;
  ret->decision = decision;
  ret->allowNotifications = notifications;
}

// Writes the value as a big-endian 16-bit number; for example, 586 becomes 0x02 0x4A.
void putBe16(wpa_bytebuf* buf, size_t value) {
  eap_put_u8(buf, static_cast<uint8_t>(value >> 8));
  eap_put_u8(buf, static_cast<uint8_t>(value));
}

// A response holding the single op code.
wpa_bytebuf* opOnly(uint8_t id, uint8_t op) {
  // The payload is the one op byte, so the MS-CHAPv2 header is omitted.
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_MSCHAPV2, 1, EAP_CODE_RESPONSE, id);
  if (resp) eap_put_u8(resp, op);
  return resp;
}

wpa_bytebuf* challenge(eap_peer_machine* sm, MschapV2Data* data, eap_method_result* ret, const wpa_bytebuf* req,
                       const uint8_t* pos, size_t len, int retrying, uint8_t id) {
  // On a retry, req already points at prev_challenge. Releasing it and then cloning req would read
  // freed memory, so the copy is kept as it is.
  if (!retrying) {
    wpa_bytebuf_release(data->prev_challenge);
    data->prev_challenge = wpa_bytebuf_clone(req);
  }
  size_t identityLen = 0, passwordLen = 0;
  int hash = 0;
  const uint8_t* identity = eap_get_identity(sm, &identityLen);
  const uint8_t* password = eap_get_password_hashflag(sm, &passwordLen, &hash);
  // Missing credentials return null with ignore still 0, as process left it.
  if (!identity || !password) return nullptr;
  if (hash && passwordLen != MSCHAP_HASH_LEN) return nullptr;
  // The payload needs the header, the value-size byte and 16 challenge bytes, and the value size
  // must be exactly 16.
  if (len < MS_HEADER_LEN + 1 + CHALLENGE_LEN || pos[MS_HEADER_LEN] != CHALLENGE_LEN) {
    ret->ignore = 1;
    return nullptr;
  }
  setResult(ret, EAP_METHOD_MAY_CONT, EAP_DECISION_FAIL, 1);
  const uint8_t* authChallenge = pos + MS_HEADER_LEN + 1;
  // The fixed authenticator challenge wins over the "C=" challenge, which in turn wins over the
  // one in the packet.
  if (data->passwd_change_challenge_valid) authChallenge = data->passwd_change_challenge;
  if (data->has_auth_challenge) authChallenge = data->auth_challenge;

  // 54 covers the 4-byte header, the value-size byte and the 49-byte value: peer challenge, eight
  // zero bytes, NT response and flag byte. The identity follows.
  const size_t msLen = 54 + identityLen;
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_MSCHAPV2, msLen, EAP_CODE_RESPONSE, id);
  if (!resp) return nullptr;
  eap_put_u8(resp, OP_RESPONSE);
  // The MS-CHAPv2 identifier is the request's identifier plus one after an earlier error. The byte
  // cast wraps 255 to 0.
  eap_put_u8(resp, static_cast<uint8_t>(pos[1] + (data->prev_error ? 1 : 0)));
  putBe16(resp, msLen);
  eap_put_u8(resp, 49);
  uint8_t* peerChallenge = wpa_bytebuf_extend(resp, CHALLENGE_LEN);
  const uint8_t* usedPeer = peerChallenge;
  // With a fixed peer challenge the packet carries zeros in that place, but the computation uses
  // the fixed value.
  if (data->has_peer_challenge) {
    memset(peerChallenge, 0, CHALLENGE_LEN);
    usedPeer = data->peer_challenge;
  } else if (random_fill(peerChallenge, CHALLENGE_LEN)) {
    wpa_bytebuf_release(resp);
    return nullptr;
  }
  // These are the eight reserved zero bytes.
  memset(wpa_bytebuf_extend(resp, 8), 0, 8);
  uint8_t* ntResponse = wpa_bytebuf_extend(resp, MSCHAP_NT_RESPONSE_LEN);
  // The NT response is written straight into the packet, while the expected authenticator response
  // and the master key go into data.
  if (mschap_mschapv2_compute(identity, identityLen, password, passwordLen, hash, authChallenge, usedPeer, ntResponse,
                              data->auth_response, data->master_key)) {
    wpa_bytebuf_release(resp);
    return nullptr;
  }
  data->auth_response_valid = 1;
  data->master_key_valid = 1;
  // A zero flag byte, then the identity as the name.
  eap_put_u8(resp, 0);
  wpa_bytebuf_append_data(resp, identity, identityLen);
  return resp;
}

// The change succeeded: the new password takes the old one's place (as its hash when the
// network keeps a hash; a password kept outside the configuration is only forgotten).
void adoptNewPassword(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  if (!config || !config->new_password) return;
  wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-PASSWORD-CHANGED EAP-MSCHAPV2: Password changed successfully");
  wpa_clear_free(config->password, config->password_len);
  config->password = nullptr;
  config->password_len = 0;
  if (config->password_flags & EAP_PASSWORD_EXTERNAL) {
    config->password_flags &= ~EAP_PASSWORD_EXTERNAL;
    wpa_clear_free(config->new_password, config->new_password_len);
  } else if (config->password_flags & EAP_PASSWORD_HASH) {
    auto* hash = static_cast<uint8_t*>(malloc(MSCHAP_HASH_LEN));
    if (hash && mschap_nt_password_hash(config->new_password, config->new_password_len, hash) == 0) {
      config->password = hash;
      config->password_len = MSCHAP_HASH_LEN;
    } else {
      free(hash);
    }
    wpa_clear_free(config->new_password, config->new_password_len);
  } else {
    config->password = config->new_password;
    config->password_len = config->new_password_len;
  }
  config->new_password = nullptr;
  config->new_password_len = 0;
}

wpa_bytebuf* success(eap_peer_machine* sm, MschapV2Data* data, eap_method_result* ret, const wpa_bytebuf* req,
                     const uint8_t* pos, size_t len) {
  // Process ensured len ≥ 5, so the text after the header has at least one byte. A mismatch ends
  // the method with a failure and sends no reply.
  if (!data->auth_response_valid ||
      mschap_verify_authenticator_response(data->auth_response, pos + MS_HEADER_LEN, len - MS_HEADER_LEN)) {
    setResult(ret, EAP_METHOD_DONE, EAP_DECISION_FAIL, 0);
    return nullptr;
  }
  // The result is success even when building the acknowledgement fails and resp is null.
  wpa_bytebuf* resp = opOnly(eap_get_identifier(req), OP_SUCCESS);
  setResult(ret, EAP_METHOD_DONE, EAP_DECISION_UNCOND_SUCC, 0);
  data->success = 1;
  // The new password is adopted only when this success follows an error 648, which is when a
  // change was sent.
  if (data->prev_error == ERROR_PASSWD_EXPIRED) {
    size_t n = 0;
    if (eap_get_new_password(sm, &n)) {
      adoptNewPassword(sm);
      data->prev_error = 0;
    }
  }
  return resp;
}

wpa_bytebuf* changePassword(eap_peer_machine* sm, MschapV2Data* data, eap_method_result* ret, const wpa_bytebuf* req,
                            const uint8_t* pos) {
  size_t identityLen = 0, passwordLen = 0, newLen = 0;
  int hash = 0;
  const uint8_t* identity = eap_get_identity(sm, &identityLen);
  const uint8_t* password = eap_get_password_hashflag(sm, &passwordLen, &hash);
  const uint8_t* newPassword = eap_get_new_password(sm, &newLen);
  if (!identity || !password || !newPassword) return nullptr;
  if (hash && passwordLen != MSCHAP_HASH_LEN) return nullptr;
  const uint8_t* user = static_cast<const uint8_t*>(memchr(identity, '\\', identityLen));
  user = user ? user + 1 : identity;
  const size_t userLen = identityLen - static_cast<size_t>(user - identity);
  // The change reply leaves the method open, with only a conditional success.
  setResult(ret, EAP_METHOD_MAY_CONT, EAP_DECISION_COND_SUCC, 1);

  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_MSCHAPV2, CHANGE_PASSWORD_LEN, EAP_CODE_RESPONSE,
                                       eap_get_identifier(req));
  if (!resp) return nullptr;
  eap_put_u8(resp, OP_CHANGE_PASSWORD);
  // The identifier is the failure's MS-CHAPv2 identifier plus one.
  eap_put_u8(resp, static_cast<uint8_t>(pos[1] + 1));
  putBe16(resp, CHANGE_PASSWORD_LEN);
  // The regions are reserved in wire order and filled by the chain below. The order must match the
  // CHANGE_PASSWORD_LEN layout.
  uint8_t* block = wpa_bytebuf_extend(resp, MSCHAP_PASSWORD_BLOCK_LEN);
  uint8_t* encHash = wpa_bytebuf_extend(resp, MSCHAP_HASH_LEN);
  uint8_t* peer = wpa_bytebuf_extend(resp, CHALLENGE_LEN);
  memset(wpa_bytebuf_extend(resp, 8), 0, 8);
  uint8_t* ntResponse = wpa_bytebuf_extend(resp, MSCHAP_NT_RESPONSE_LEN);
  uint8_t newHash[MSCHAP_HASH_LEN];
  uint8_t newHashHash[MSCHAP_HASH_LEN];
  // The NT response and the authenticator response both use the "C=" challenge and the new
  // password. The master key comes from the new password's hash of hash, so getKey keys from the
  // new password.
  const int failed =
      mschap_new_password_encrypted_with_old_hash(newPassword, newLen, password, passwordLen, hash, block) ||
      mschap_old_hash_encrypted_with_new_hash(newPassword, newLen, password, passwordLen, hash, encHash) ||
      random_fill(peer, CHALLENGE_LEN) ||
      mschap_generate_nt_response(data->passwd_change_challenge, peer, user, userLen, newPassword, newLen, 0,
                                  ntResponse) ||
      mschap_generate_authenticator_response(newPassword, newLen, 0, peer, data->passwd_change_challenge, user,
                                             userLen, ntResponse, data->auth_response) ||
      mschap_nt_password_hash(newPassword, newLen, newHash) || mschap_hash_nt_password_hash(newHash, newHashHash) ||
      mschap_get_master_key(newHashHash, ntResponse, data->master_key);
  wpa_wipe(newHash, sizeof newHash);
  wpa_wipe(newHashHash, sizeof newHashHash);
  if (failed) {
    // Both are invalidated, so success and getKey cannot use half-computed values.
    data->auth_response_valid = data->master_key_valid = 0;
    // The buffer holds encrypted password blocks, so it is wiped as well as released.
    wpa_bytebuf_release_clear(resp);
    return nullptr;
  }
  data->auth_response_valid = 1;
  data->master_key_valid = 1;
  // These are two zero flag bytes.
  putBe16(resp, 0);
  return resp;
}

// Clamping to ±1000000 keeps the int conversion in range. Text with no leading digits gives 0.
int decimal(const char* text) {
  const long value = strtol(text, nullptr, 10);
  if (value > 1000000) return 1000000;
  if (value < -1000000) return -1000000;
  return static_cast<int>(value);
}

// Past the next blank; null when there is none.
char* nextField(char* pos) {
  char* blank = strchr(pos, ' ');
  return blank ? blank + 1 : nullptr;
}

wpa_bytebuf* failure(eap_peer_machine* sm, MschapV2Data* data, eap_method_result* ret, const wpa_bytebuf* req,
                     const uint8_t* pos, size_t len) {
  // The server's text, copied within the request's length and terminated.
  const size_t textLen = len - MS_HEADER_LEN;
  char* text = static_cast<char*>(malloc(textLen + 1));
  if (!text) {
    ret->ignore = 1;
    return nullptr;
  }
  memcpy(text, pos + MS_HEADER_LEN, textLen);
  text[textLen] = 0;

  // Without an "R=" field a retry is allowed.
  int retry = 1;
  // This points at the terminator, so the message is empty.
  char* message = text + textLen;  // empty unless "M=" comes
  char* p = text;
  // Fields are looked for only in the order E, R, C, V, M, as in "E=691 R=1 C=... V=3 M=text". A
  // missing field is skipped, but a field out of order stops the parsing of every field after it.
  if (p && strncmp(p, "E=", 2) == 0) {
    data->prev_error = decimal(p + 2);
    p = nextField(p);
  }
  if (p && strncmp(p, "R=", 2) == 0) {
    retry = decimal(p + 2);
    p = nextField(p);
  }
  if (p && strncmp(p, "C=", 2) == 0) {
    char digits[2 * CHALLENGE_LEN + 1] = {};
    // "C=" needs 32 hex digits followed by a blank. They are copied into a terminated buffer so
    // the conversion sees only those 32.
    if (strlen(p + 2) > 2 * CHALLENGE_LEN && p[2 + 2 * CHALLENGE_LEN] == ' ') {
      memcpy(digits, p + 2, 2 * CHALLENGE_LEN);
      if (wpa_hex_to_bin(digits, data->passwd_change_challenge, CHALLENGE_LEN) == 0)
        data->passwd_change_challenge_valid = 1;
    }
    p = nextField(p);
  }
  if (p && strncmp(p, "V=", 2) == 0) {
    data->passwd_change_version = decimal(p + 2);
    p = nextField(p);
  }
  // The message runs to the end of the text, blanks included.
  if (p && strncmp(p, "M=", 2) == 0) message = p + 2;
  // Control characters are replaced in place before the message is logged.
  eap_underscore_controls(message, strlen(message));

  eap_peer_config* config = eap_get_network_settings(sm);
  // A "mschapv2_retry=0" anywhere in the phase2 text turns off the retry after error 691.
  if (data->prev_error == ERROR_AUTHENTICATION_FAILURE && retry && config && config->phase2 &&
      strstr(config->phase2, "mschapv2_retry=0")) {
    retry = 0;
  }
  wpa_message(sm->msg_ctx, WPA_MSG_WARNING, "EAP-MSCHAPV2: failure message: '%s' (retry %sallowed, error %d)", message,
              retry == 1 ? "" : "not ", data->prev_error);
  // message points into text, so it is not used after this.
  free(text);

  size_t newLen = 0;
  const int haveNew = eap_get_new_password(sm, &newLen) != nullptr;
  // A password change is attempted only for error 648 with "V=3".
  const int expired = data->prev_error == ERROR_PASSWD_EXPIRED && data->passwd_change_version == 3;
  if (expired) {
    if (!haveNew) {
      wpa_message(sm->msg_ctx, WPA_MSG_INFO, "EAP-MSCHAPV2: Password expired - password change required");
      eap_request_new_password(sm);
    }
  } else if (retry == 1 && config) {
    // The identity is asked for only on the first retry. The mschapv2_retry flag makes the next
    // process call replay the stored Challenge.
    if (!config->mschapv2_retry) eap_request_identity(sm);
    eap_request_password(sm);
    config->mschapv2_retry = 1;
  } else if (config) {
    config->mschapv2_retry = 0;
  }
  setResult(ret, EAP_METHOD_DONE, EAP_DECISION_FAIL, 0);
  if (expired && haveNew) return changePassword(sm, data, ret, req, pos);
  // While a new password is being asked for, nothing is sent.
  if (config && config->pending_req_new_password) return nullptr;
  // No acknowledgement is sent, so the server's failure is answered on the next call by replaying
  // the stored Challenge.
  if (data->prev_error == ERROR_AUTHENTICATION_FAILURE && retry == 1) return nullptr;
  return opOnly(eap_get_identifier(req), OP_FAILURE);
}

wpa_bytebuf* process(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<MschapV2Data*>(priv);
  size_t n = 0;
  if (!eap_get_identity(sm, &n)) {
    eap_request_identity(sm);
    ret->ignore = 1;
    return nullptr;
  }
  if (!eap_get_password(sm, &n)) {
    eap_request_password(sm);
    ret->ignore = 1;
    return nullptr;
  }
  eap_peer_config* config = eap_get_network_settings(sm);
  // A retry answers the request in hand (the failure) with the stored Challenge's contents.
  const uint8_t id = eap_get_identifier(req);
  // The stored Challenge is replayed once, and only after error 691. The flag is cleared first so
  // the replay does not repeat. The identifier stays the current request's.
  int retrying = 0;
  if (config && config->mschapv2_retry && data->prev_challenge &&
      data->prev_error == ERROR_AUTHENTICATION_FAILURE) {
    config->mschapv2_retry = 0;
    req = data->prev_challenge;
    retrying = 1;
  }
  size_t len = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_IETF, EAP_TYPE_MSCHAPV2, req, &len);
  // The payload must hold at least the header and one byte.
  if (!pos || len < MS_HEADER_LEN + 1) {
    ret->ignore = 1;
    return nullptr;
  }
  const size_t msLen = (static_cast<size_t>(pos[2]) << 8) | pos[3];
  // The header length must equal the payload length unless sm->workaround is set.
  if (msLen != len && !sm->workaround) {
    ret->ignore = 1;
    return nullptr;
  }
  ret->ignore = 0;
  switch (pos[0]) {
    case OP_CHALLENGE:
      return challenge(sm, data, ret, req, pos, len, retrying, id);
    case OP_SUCCESS:
      return success(sm, data, ret, req, pos, len);
    case OP_FAILURE:
      return failure(sm, data, ret, req, pos, len);
    default:
      ret->ignore = 1;
      return nullptr;
  }
}

// A key exists only after the authenticator response was verified and a master key was computed.
int isKeyAvailable(eap_peer_machine*, void* priv) {
  auto* data = static_cast<MschapV2Data*>(priv);
  return data->success && data->master_key_valid;
}

uint8_t* getKey(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<MschapV2Data*>(priv);
  if (!data->success || !data->master_key_valid) return nullptr;
  auto* key = static_cast<uint8_t*>(malloc(2 * MSCHAP_HASH_LEN));
  if (!key) return nullptr;
  // The first half comes from the call with arguments (1, 0) and the second half from the call
  // with (0, 0).
  if (mschap_get_asymmetric_start_key(data->master_key, key, MSCHAP_HASH_LEN, 1, 0) ||
      mschap_get_asymmetric_start_key(data->master_key, key + MSCHAP_HASH_LEN, MSCHAP_HASH_LEN, 0, 0)) {
    wpa_clear_free(key, 2 * MSCHAP_HASH_LEN);
    return nullptr;
  }
  *len = 2 * MSCHAP_HASH_LEN;
  return key;
}

}  // namespace

// No other callbacks are set, so this descriptor exposes only these five functions.
const eap_method_desc eap_method_mschapv2 = {
    .vendor = EAP_VENDOR_IETF,
    .method = EAP_TYPE_MSCHAPV2,
    .name = "MSCHAPV2",
    .init = init,
    .deinit = deinit,
    .process = process,
    .is_key_available = isKeyAvailable,
    .get_key = getKey,
    .version = EAP_METHOD_VERSION,
};
