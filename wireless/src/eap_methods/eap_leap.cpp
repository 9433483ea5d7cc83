// LEAP (type 17): the access point's MS-CHAPv1 challenge answered, then the station's own
// challenge sent in a Request after the Success and the access point's Response checked. The
// EAP peer hands this method Requests, Responses and Success packets.
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "eap/eap_common.h"
#include "eap_methods/methods.h"
#include "eap_methods/mschap.h"
#include "utils/bytebuf.h"
#include "utils/os.h"

namespace {

// The version must match the first payload byte of every packet taken. The challenge and response
// lengths are also the value counts the code expects, and LEAP_KEY_LEN is the length of the MD5
// output that getKey hands back.
enum { LEAP_VERSION = 1, LEAP_CHALLENGE_LEN = 8, LEAP_RESPONSE_LEN = 24, LEAP_KEY_LEN = 16 };
// States advance in this order: an answered Request, then the station's challenge sent after the
// Success, then the access point's answer verified. getKey gives a key only in STATE_DONE.
enum { STATE_START = 0, STATE_RESPONSE_SENT = 1, STATE_CHALLENGE_SENT = 2, STATE_DONE = 3 };

// peer_challenge holds the challenge received in the Request and peer_response the station's
// answer to it. ap_challenge holds the station's random challenge and ap_response the access
// point's answer. getKey hashes all four.
struct LeapData {
  int state;
  uint8_t peer_challenge[LEAP_CHALLENGE_LEN];
  uint8_t peer_response[LEAP_RESPONSE_LEN];
  uint8_t ap_challenge[LEAP_CHALLENGE_LEN];
  uint8_t ap_response[LEAP_RESPONSE_LEN];
};

// Zeroed memory leaves state at STATE_START. leap_done is cleared so no earlier LEAP run counts as
// done.
void* init(eap_peer_machine* sm) {
  auto* data = static_cast<LeapData*>(wpa_alloc_zeroed(sizeof(LeapData)));
  if (!data) return nullptr;
  sm->leap_done = 0;
  return data;
}

// The block holds challenges and responses used for the key, so it is wiped before it is freed.
void deinit(eap_peer_machine*, void* priv) { wpa_clear_free(priv, sizeof(LeapData)); }

// The NT hash of the password (the stored one when the network keeps a hash).
int passwordHash(const uint8_t* password, size_t len, int hash, uint8_t* out) {
  // A stored hash is used only when its length is exactly MSCHAP_HASH_LEN; any other length fails.
  if (hash) {
    if (len != MSCHAP_HASH_LEN) return -1;
    memcpy(out, password, MSCHAP_HASH_LEN);
    return 0;
  }
  return mschap_nt_password_hash(password, len, out);
}

// A LEAP packet of the given code answering req: version, unused, the value's count, the value
// and the identity.
wpa_bytebuf* leapPacket(uint8_t code, const wpa_bytebuf* req, const uint8_t* value, size_t count,
                        const uint8_t* identity, size_t identityLen) {
  // The payload length is 3 + count + identityLen: the version byte, an unused zero byte, the
  // count byte, the value and the identity. Its identifier is always the one from req.
  wpa_bytebuf* out =
      eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_LEAP, 3 + count + identityLen, code, eap_get_identifier(req));
  if (!out) return nullptr;
  eap_put_u8(out, LEAP_VERSION);
  eap_put_u8(out, 0);
  // Callers pass only LEAP_CHALLENGE_LEN or LEAP_RESPONSE_LEN, so the count fits in one byte.
  eap_put_u8(out, static_cast<uint8_t>(count));
  wpa_bytebuf_append_data(out, value, count);
  wpa_bytebuf_append_data(out, identity, identityLen);
  return out;
}

wpa_bytebuf* request(eap_peer_machine* sm, LeapData* data, eap_method_result* ret, const wpa_bytebuf* req,
                     const uint8_t* password, size_t passwordLen, int hash) {
  size_t identityLen = 0;
  const uint8_t* identity = eap_get_identity(sm, &identityLen);
  // Without an identity nothing is sent and ret keeps the defaults process set (ignore 0, decision
  // fail).
  if (!identity) return nullptr;
  size_t len = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_IETF, EAP_TYPE_LEAP, req, &len);
  // The payload needs its 3 header bytes plus 8 challenge bytes, version 1 and a count of exactly
  // 8. A 10-byte payload, for example, is ignored.
  if (!pos || len < 3 + LEAP_CHALLENGE_LEN || pos[0] != LEAP_VERSION || pos[2] != LEAP_CHALLENGE_LEN) {
    ret->ignore = 1;
    return nullptr;
  }
  // The challenge is kept because getKey hashes it again later.
  memcpy(data->peer_challenge, pos + 3, LEAP_CHALLENGE_LEN);
  uint8_t pwHash[MSCHAP_HASH_LEN];
  // The || short-circuits, so no response is computed when hashing the password fails.
  const int failed = passwordHash(password, passwordLen, hash, pwHash) ||
                     mschap_challenge_response(data->peer_challenge, pwHash, data->peer_response);
  // The password hash is wiped on every path, failed or not.
  wpa_wipe(pwHash, sizeof pwHash);
  if (failed) {
    ret->ignore = 1;
    return nullptr;
  }
  wpa_bytebuf* resp = leapPacket(EAP_CODE_RESPONSE, req, data->peer_response, LEAP_RESPONSE_LEN, identity,
                                 identityLen);
  // No state check comes first, so a repeated Request overwrites the stored challenge and
  // response. The state advances only when the packet was built.
  if (resp) data->state = STATE_RESPONSE_SENT;
  return resp;
}

// After the access point's Success: the station's own challenge, in a Request.
wpa_bytebuf* success(eap_peer_machine* sm, LeapData* data, eap_method_result* ret, const wpa_bytebuf* req) {
  size_t identityLen = 0;
  const uint8_t* identity = eap_get_identity(sm, &identityLen);
  // A Success is taken only right after the station's Response; in any other state it is ignored.
  if (data->state != STATE_RESPONSE_SENT || !identity) {
    ret->ignore = 1;
    return nullptr;
  }
  if (random_fill(data->ap_challenge, LEAP_CHALLENGE_LEN)) {
    ret->ignore = 1;
    return nullptr;
  }
  // This is a Request, yet it reuses the Success packet's identifier, as leapPacket always does.
  wpa_bytebuf* msg = leapPacket(EAP_CODE_REQUEST, req, data->ap_challenge, LEAP_CHALLENGE_LEN, identity,
                                identityLen);
  if (msg) data->state = STATE_CHALLENGE_SENT;
  return msg;
}

// The access point's answer to the station's challenge; taken only once that challenge went out.
wpa_bytebuf* response(LeapData* data, eap_method_result* ret, eap_peer_machine* sm, const wpa_bytebuf* req,
                      const uint8_t* password, size_t passwordLen, int hash) {
  size_t len = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_IETF, EAP_TYPE_LEAP, req, &len);
  // len < 3 is tested before pos[0] and pos[2] are read. The count must be 24, and the payload
  // must actually hold 27 bytes.
  if (data->state != STATE_CHALLENGE_SENT || !pos || len < 3 || pos[0] != LEAP_VERSION ||
      pos[2] != LEAP_RESPONSE_LEN || len < 3 + LEAP_RESPONSE_LEN) {
    ret->ignore = 1;
    return nullptr;
  }
  memcpy(data->ap_response, pos + 3, LEAP_RESPONSE_LEN);
  uint8_t pwHash[MSCHAP_HASH_LEN];
  uint8_t hashHash[MSCHAP_HASH_LEN];
  uint8_t expected[LEAP_RESPONSE_LEN];
  // The access point's answer is expected over the station's challenge keyed by the hash of the NT
  // hash, not by the NT hash itself.
  const int failed = passwordHash(password, passwordLen, hash, pwHash) ||
                     mschap_hash_nt_password_hash(pwHash, hashHash) ||
                     mschap_challenge_response(data->ap_challenge, hashHash, expected);
  wpa_wipe(pwHash, sizeof pwHash);
  wpa_wipe(hashHash, sizeof hashHash);
  // Whether or not the check passes, the method ends here and notifications are turned off.
  ret->methodState = EAP_METHOD_DONE;
  ret->allowNotifications = 0;
  // A constant-time compare is used, so the time taken does not depend on where the responses
  // differ.
  if (failed || wpa_const_time_compare(expected, data->ap_response, LEAP_RESPONSE_LEN) != 0) {
    ret->decision = EAP_DECISION_FAIL;
    return nullptr;
  }
  ret->decision = EAP_DECISION_UNCOND_SUCC;
  // Only this path sets leap_done; process clears it again at the start of every packet.
  sm->leap_done = 1;
  data->state = STATE_DONE;
  return nullptr;
}

// The password is checked before anything else. Without one, the peer is asked for it and the
// packet is ignored until a later retransmission.
wpa_bytebuf* process(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<LeapData*>(priv);
  size_t passwordLen = 0;
  int hash = 0;
  const uint8_t* password = eap_get_password_hashflag(sm, &passwordLen, &hash);
  if (!password) {
    eap_request_password(sm);
    ret->ignore = 1;
    return nullptr;
  }
  // The packet must pass the length check before its first byte, the EAP code, is read.
  if (eap_check_length(req, 0) != 0) {
    ret->ignore = 1;
    return nullptr;
  }
  // These defaults hold for every handler that returns null without changing ret: the method may
  // continue, and the decision is fail.
  ret->ignore = 0;
  ret->methodState = EAP_METHOD_MAY_CONT;
  ret->decision = EAP_DECISION_FAIL;
  ret->allowNotifications = 1;
  sm->leap_done = 0;
  // The EAP code selects the step: Request, then Success, then the access point's Response.
  switch (wpa_bytebuf_head(req)[0]) {
    case EAP_CODE_REQUEST:
      return request(sm, data, ret, req, password, passwordLen, hash);
    case EAP_CODE_SUCCESS:
      return success(sm, data, ret, req);
    case EAP_CODE_RESPONSE:
      return response(data, ret, sm, req, password, passwordLen, hash);
    default:
      ret->ignore = 1;
      return nullptr;
  }
}

// A key is available only after the access point's response was verified.
int isKeyAvailable(eap_peer_machine*, void* priv) { return static_cast<LeapData*>(priv)->state == STATE_DONE; }

// The hash of the password hash is recomputed here from the current password, so the password must
// still be available when the key is asked for.
uint8_t* getKey(eap_peer_machine* sm, void* priv, size_t* len) {
  auto* data = static_cast<LeapData*>(priv);
  size_t passwordLen = 0;
  int hash = 0;
  const uint8_t* password = eap_get_password_hashflag(sm, &passwordLen, &hash);
  if (data->state != STATE_DONE || !password) return nullptr;
  auto* key = static_cast<uint8_t*>(malloc(LEAP_KEY_LEN));
  if (!key) return nullptr;
  uint8_t pwHash[MSCHAP_HASH_LEN];
  uint8_t hashHash[MSCHAP_HASH_LEN];
  // MD5 runs over five pieces in this order: the hash of the NT hash, the station's challenge, the
  // access point's response, the access point's challenge and the station's response.
  const uint8_t* addr[5] = {hashHash, data->ap_challenge, data->ap_response, data->peer_challenge,
                            data->peer_response};
  const size_t lens[5] = {MSCHAP_HASH_LEN, LEAP_CHALLENGE_LEN, LEAP_RESPONSE_LEN, LEAP_CHALLENGE_LEN,
                          LEAP_RESPONSE_LEN};
  const int failed = passwordHash(password, passwordLen, hash, pwHash) ||
                     mschap_hash_nt_password_hash(pwHash, hashHash) || crypto_md5_vector(5, addr, lens, key);
  wpa_wipe(pwHash, sizeof pwHash);
  wpa_wipe(hashHash, sizeof hashHash);
  if (failed) {
    // On failure the key buffer is wiped before it is freed; *len is set only on success.
    wpa_clear_free(key, LEAP_KEY_LEN);
    return nullptr;
  }
  *len = LEAP_KEY_LEN;
  return key;
}

}  // namespace

// No other callbacks are set, so this descriptor exposes only these five functions.
const eap_method_desc eap_method_leap = {
    .vendor = EAP_VENDOR_IETF,
    .method = EAP_TYPE_LEAP,
    .name = "LEAP",
    .init = init,
    .deinit = deinit,
    .process = process,
    .is_key_available = isKeyAvailable,
    .get_key = getKey,
    .version = EAP_METHOD_VERSION,
};
