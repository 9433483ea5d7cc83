// EAP-MD5, EAP-GTC and EAP-OTP (RFC 3748, 5.4 to 5.6). MD5 answers the server's challenge with
// the CHAP response over the password; GTC and OTP answer its prompt with the one-time
// password, or else the password. Inside EAP-FAST, GTC answers "CHALLENGE=" prompts with
// "RESPONSE=" and the identity in front of the answer.
#include <stdlib.h>
#include <string.h>

#include "eap/eap_common.h"
#include "eap_methods/methods.h"
#include "eap_methods/mschap.h"
#include "utils/bytebuf.h"

namespace {

// MD5 and OTP keep no state: init hands back a token that is not null.
char gToken;

void* statelessInit(eap_peer_machine*) { return &gToken; }
void statelessDeinit(eap_peer_machine*, void*) {}

wpa_bytebuf* md5Process(eap_peer_machine* sm, void*, eap_method_result* ret, const wpa_bytebuf* req) {
  size_t passwordLen = 0;
  const uint8_t* password = eap_get_password(sm, &passwordLen);
  if (!password) {
    eap_request_password(sm);
    ret->ignore = 1;
    return nullptr;
  }
  size_t len = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_IETF, EAP_TYPE_MD5, req, &len);
  if (!pos || len == 0 || pos[0] == 0 || pos[0] > len - 1) {
    ret->ignore = 1;  // no value size, or fewer challenge bytes than it says
    return nullptr;
  }
  const size_t challengeLen = pos[0];
  ret->ignore = 0;
  ret->methodState = EAP_METHOD_DONE;
  ret->decision = EAP_DECISION_COND_SUCC;
  ret->allowNotifications = 1;

  wpa_bytebuf* resp =
      eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_MD5, 1 + CHAP_MD5_LEN, EAP_CODE_RESPONSE, eap_get_identifier(req));
  if (!resp) return nullptr;
  eap_put_u8(resp, CHAP_MD5_LEN);
  uint8_t* value = wpa_bytebuf_extend(resp, CHAP_MD5_LEN);
  if (chap_md5(eap_get_identifier(req), password, passwordLen, pos + 1, challengeLen, value) != 0) {
    ret->ignore = 1;
    wpa_bytebuf_release(resp);
    return nullptr;
  }
  return resp;
}

struct GtcData {
  int prefix;  // the outer method is EAP-FAST
};

const char kChallenge[] = "CHALLENGE=";
const char kResponse[] = "RESPONSE=";

// The answer of both methods: the one-time password (wiped once used) or the password, with
// the identity in front in prefix mode. Without either the operator is asked for a one-time
// password with the server's prompt, and the request is ignored until it comes again.
wpa_bytebuf* answer(eap_peer_machine* sm, eap_method_result* ret, const wpa_bytebuf* req, int type, int prefix) {
  size_t len = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_IETF, type, req, &len);
  if (!pos) {
    ret->ignore = 1;
    return nullptr;
  }
  const uint8_t id = eap_get_identifier(req);
  if (prefix && (len < sizeof(kChallenge) - 1 || memcmp(pos, kChallenge, sizeof(kChallenge) - 1) != 0))
    return eap_build_packet(EAP_VENDOR_IETF, type, 0, EAP_CODE_RESPONSE, id);

  size_t secretLen = 0;
  const uint8_t* secret = eap_get_otp(sm, &secretLen);
  const int otp = secret != nullptr;
  if (!otp) secret = eap_get_password(sm, &secretLen);
  if (!secret) {
    eap_request_otp(sm, reinterpret_cast<const char*>(pos), len);
    ret->ignore = 1;
    return nullptr;
  }
  ret->ignore = 0;
  ret->methodState = prefix ? EAP_METHOD_MAY_CONT : EAP_METHOD_DONE;
  ret->decision = EAP_DECISION_COND_SUCC;
  ret->allowNotifications = 0;

  size_t identityLen = 0;
  const uint8_t* identity = nullptr;
  size_t respLen = secretLen;
  if (type == EAP_TYPE_GTC) {
    identity = eap_get_identity(sm, &identityLen);
    if (!identity) return nullptr;
    if (prefix) respLen += sizeof(kResponse) - 1 + identityLen + 1;
  }
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, type, respLen, EAP_CODE_RESPONSE, id);
  if (!resp) return nullptr;
  if (prefix) {
    wpa_bytebuf_append_data(resp, kResponse, sizeof(kResponse) - 1);
    wpa_bytebuf_append_data(resp, identity, identityLen);
    eap_put_u8(resp, 0);
  }
  wpa_bytebuf_append_data(resp, secret, secretLen);
  if (otp) eap_clear_otp(sm);
  return resp;
}

void* gtcInit(eap_peer_machine* sm) {
  auto* data = static_cast<GtcData*>(calloc(1, sizeof(GtcData)));
  if (!data) return nullptr;
  data->prefix = sm->m && sm->m->vendor == EAP_VENDOR_IETF && sm->m->method == EAP_TYPE_FAST;
  return data;
}

void gtcDeinit(eap_peer_machine*, void* priv) { free(priv); }

wpa_bytebuf* gtcProcess(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  return answer(sm, ret, req, EAP_TYPE_GTC, static_cast<GtcData*>(priv)->prefix);
}

wpa_bytebuf* otpProcess(eap_peer_machine* sm, void*, eap_method_result* ret, const wpa_bytebuf* req) {
  return answer(sm, ret, req, EAP_TYPE_OTP, 0);
}

// The descriptor of one of the three: init, deinit and process alone.
constexpr eap_method_desc passwordMethod(int type, const char* name, void* (*init)(eap_peer_machine*),
                                         void (*deinit)(eap_peer_machine*, void*),
                                         wpa_bytebuf* (*process)(eap_peer_machine*, void*, eap_method_result*,
                                                                 const wpa_bytebuf*)) {
  return {.vendor = EAP_VENDOR_IETF, .method = type, .name = name, .init = init, .deinit = deinit, .process = process,
          .version = EAP_METHOD_VERSION};
}

}  // namespace

const eap_method_desc eap_method_md5 = passwordMethod(EAP_TYPE_MD5, "MD5", statelessInit, statelessDeinit, md5Process);
const eap_method_desc eap_method_gtc = passwordMethod(EAP_TYPE_GTC, "GTC", gtcInit, gtcDeinit, gtcProcess);
const eap_method_desc eap_method_otp = passwordMethod(EAP_TYPE_OTP, "OTP", statelessInit, statelessDeinit, otpProcess);
