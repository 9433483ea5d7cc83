// EAP-TTLS version 0 (RFC 5281): after the TLS handshake the peer's credentials travel through
// the tunnel as attribute-value pairs, for PAP, CHAP, MS-CHAP or MS-CHAPv2, or as a whole inner
// EAP conversation in EAP-Message AVPs.
#include "eap_methods/eap_ttls.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap_methods/methods.h"
#include "eap/eap_common.h"
#include "eap_methods/eap_tls_common.h"
#include "eap_methods/mschap.h"
#include "utils/bytebuf.h"
#include "utils/os.h"

namespace {

// Implements the peer side of EAP-TTLS. ttlsInit picks the inner kind from the phase2 setting, and
// ttlsProcess drives the TLS handshake through the shared tunnel helpers before handing tunnelled
// data to processPhase2. That step either opens phase 2 with a made-up Identity request or
// decrypts the server's AVPs and passes them to handleMessage. Answers are built per inner kind by
// buildMessage and packed by putAvp. State kept across calls lives in eap_ttls_data: phase2_start,
// the MS-CHAPv2 ident and expected authenticator response, the remembered successful decision, and
// the tunnel's pending_phase2_req, which holds a message to replay once missing credentials
// arrive.
enum { TTLS_KEY_LEN = 128, TTLS_MSK_LEN = 64, TTLS_AVP_HEADER = 8, MSCHAP2_RESPONSE_LEN = 50 };
enum { TTLS_VERSION = 0 };

// State for one TTLS run, kept across ttlsProcess calls. phase2_start is set when the handshake
// completes, so that the next empty request opens phase 2. ident is the identifier byte taken from
// the derived challenge, which the server's MS-CHAP2-Success must echo. auth_response holds the
// expected authenticator response and counts only while auth_response_valid is set.
struct eap_ttls_data {
  eap_tls_tunnel tun;  // its inner types are those of the EAP kind
  int ttls_version;
  int phase2_start;
  int decision_succ;  // the successful decision remembered, or EAP_DECISION_FAIL
  int phase2_type;    // TTLS_INNER_*
  uint8_t auth_response[MSCHAP_AUTH_RESPONSE_LEN];
  int auth_response_valid;
  uint8_t ident;
};

// Reads four bytes as a big-endian value. The caller must guarantee that four bytes are readable.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Ends the method with a failure decision, whatever was set before.
void fail(eap_method_result* ret) {
  ret->methodState = EAP_METHOD_DONE;
  ret->decision = EAP_DECISION_FAIL;
}

// ---- AVPs out ----

size_t avpSize(size_t len, int vendor) { return (TTLS_AVP_HEADER + (vendor ? 4 : 0) + len + 3) & ~static_cast<size_t>(3); }

// One AVP with the mandatory flag (and the vendor's id when there is one), padded with zeros.
void putAvp(wpa_bytebuf* buf, uint32_t code, uint32_t vendor, const uint8_t* value, size_t len) {
  // The length field counts header, vendor id and value but not padding. For example, a 5-byte
  // value with no vendor gives avpLen 13, avpSize 16 and 3 zero bytes of padding.
  const size_t avpLen = TTLS_AVP_HEADER + (vendor ? 4 : 0) + len;
  eap_put_be32(buf, code);
  // Every AVP built here is marked mandatory, and vendor AVPs also carry the vendor flag.
  eap_put_u8(buf, vendor ? TTLS_AVP_FLAG_VENDOR | TTLS_AVP_FLAG_MANDATORY : TTLS_AVP_FLAG_MANDATORY);
  eap_put_be24(buf, static_cast<uint32_t>(avpLen));
  if (vendor) eap_put_be32(buf, vendor);
  if (len) wpa_bytebuf_append_data(buf, value, len);
  const size_t pad = avpSize(len, vendor) - avpLen;
  // Padding is zeroed explicitly, since the extended bytes come uninitialised from the buffer.
  if (pad) memset(wpa_bytebuf_extend(buf, pad), 0, pad);
}

// ---- message building by inner kind ----

// Identity and password for the non-EAP kinds; a missing one is asked for.
bool haveCredentials(eap_peer_machine* sm) {
  // len is only a scratch output; the function tests nothing but presence.
  size_t len = 0;
  const bool identity = eap_get_identity(sm, &len) != nullptr;
  const bool password = eap_get_password(sm, &len) != nullptr;
  // Both missing items are requested in the same pass, so the operator is asked once. Returning
  // false makes buildMessage send nothing for now.
  if (!identity) {
    eap_request_identity(sm);
    if (!password) eap_request_password(sm);
    return false;
  }
  if (!password) {
    eap_request_password(sm);
    return false;
  }
  return true;
}

// A buffer for User-Name and room for `more` bytes of further AVPs.
wpa_bytebuf* startAvps(eap_peer_machine* sm, size_t more) {
  size_t identityLen = 0;
  const uint8_t* identity = eap_get_identity(sm, &identityLen);
  // Capacity covers the User-Name AVP plus the caller's further AVPs. On allocation failure
  // nullptr goes back to the builder, which returns it.
  wpa_bytebuf* buf = wpa_bytebuf_create(avpSize(identityLen, 0) + more);
  if (buf) putAvp(buf, TTLS_AVP_USER_NAME, 0, identity, identityLen);
  return buf;
}

// The 17 derived bytes are the 16-byte authenticator challenge followed by the ident. The 50-byte
// response value is laid out as ident, a zero flags byte, a 16-byte random peer challenge at
// offset 2, zeros, then the NT-Response from offset 26. No decision is set, because the server's
// MS-CHAP2-Success is still awaited in handleMessage.
wpa_bytebuf* buildMschapv2(eap_peer_machine* sm, eap_ttls_data* data) {
  size_t identityLen = 0, passwordLen = 0;
  int hash = 0;
  const uint8_t* identity = eap_get_identity(sm, &identityLen);
  const uint8_t* password = eap_get_password_hashflag(sm, &passwordLen, &hash);
  // A stored hash is accepted only at exactly the NT hash length.
  if (hash && passwordLen != MSCHAP_HASH_LEN) return nullptr;
  uint8_t* challenge = eap_tls_common_derive_key(sm, &data->tun.ssl, "ttls challenge", 17);
  if (!challenge) return nullptr;
  uint8_t value[MSCHAP2_RESPONSE_LEN] = {};
  data->ident = challenge[16];
  value[0] = data->ident;
  uint8_t* peerChallenge = value + 2;
  uint8_t master[MSCHAP_MASTER_KEY_LEN];
  wpa_bytebuf* buf = nullptr;
  if (wpa_os_random_bytes(peerChallenge, 16) == 0 &&
      mschap_mschapv2_compute(identity, identityLen, password, passwordLen, hash, challenge, peerChallenge,
                              value + 26, data->auth_response, master) == 0) {
    // Stored so that handleMessage can check the server's authenticator response against it.
    data->auth_response_valid = 1;
    buf = startAvps(sm, avpSize(16, 1) + avpSize(sizeof value, 1));
    if (buf) {
      putAvp(buf, TTLS_MS_CHAP_CHALLENGE, TTLS_VENDOR_MICROSOFT, challenge, 16);
      putAvp(buf, TTLS_MS_CHAP2_RESPONSE, TTLS_VENDOR_MICROSOFT, value, sizeof value);
    }
  }
  // The derived master key is secret material, so it is wiped before return on every path.
  wpa_wipe(master, sizeof master);
  wpa_clear_free(challenge, 17);
  return buf;
}

// Derives 9 bytes: an 8-byte challenge, then the ident at index 8. The LM part of the response
// value stays zero.
wpa_bytebuf* buildMschap(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret) {
  size_t passwordLen = 0;
  int hash = 0;
  const uint8_t* password = eap_get_password_hashflag(sm, &passwordLen, &hash);
  if (hash && passwordLen != MSCHAP_HASH_LEN) return nullptr;
  uint8_t* challenge = eap_tls_common_derive_key(sm, &data->tun.ssl, "ttls challenge", 9);
  if (!challenge) return nullptr;
  uint8_t value[MSCHAP2_RESPONSE_LEN] = {};
  data->ident = challenge[8];
  value[0] = data->ident;
  // The flag tells the server to use the NT-Response placed at offset 26.
  value[1] = 1;  // the NT-Response is the one to use
  // With a stored hash the response is computed from the hash; otherwise it comes from the clear
  // password and its length.
  const int res = hash ? mschap_challenge_response(challenge, password, value + 26)
                       : mschap_nt_challenge_response(challenge, password, passwordLen, value + 26);
  wpa_bytebuf* buf = res == 0 ? startAvps(sm, avpSize(8, 1) + avpSize(sizeof value, 1)) : nullptr;
  if (buf) {
    putAvp(buf, TTLS_MS_CHAP_CHALLENGE, TTLS_VENDOR_MICROSOFT, challenge, 8);
    putAvp(buf, TTLS_MS_CHAP_RESPONSE, TTLS_VENDOR_MICROSOFT, value, sizeof value);
    // The server sends nothing further after MS-CHAP, so the method ends with a conditional
    // success.
    ret->methodState = EAP_METHOD_DONE;
    ret->decision = EAP_DECISION_COND_SUCC;
  }
  wpa_clear_free(challenge, 9);
  return buf;
}

// PAP sends User-Name and the zero-padded password, with no challenge.
wpa_bytebuf* buildPap(eap_peer_machine* sm, eap_method_result* ret) {
  size_t passwordLen = 0;
  const uint8_t* password = eap_get_password(sm, &passwordLen);
  // Padded with zeros to a multiple of 16; an empty password is 16 zeros.
  const size_t padded = passwordLen == 0 ? 16 : (passwordLen + 15) & ~static_cast<size_t>(15);
  uint8_t* value = static_cast<uint8_t*>(wpa_alloc_zeroed(padded));
  if (!value) return nullptr;
  if (passwordLen) memcpy(value, password, passwordLen);
  wpa_bytebuf* buf = startAvps(sm, avpSize(padded, 0));
  if (buf) {
    putAvp(buf, TTLS_AVP_USER_PASSWORD, 0, value, padded);
    ret->methodState = EAP_METHOD_DONE;
    ret->decision = EAP_DECISION_COND_SUCC;
  }
  // The padded copy holds the password in the clear, so it is cleared before release.
  wpa_clear_free(value, padded);
  return buf;
}

// The 17 derived bytes give a 16-byte CHAP-Challenge and the ident at index 16. CHAP-Password is
// the ident followed by the MD5 result over ident, password and challenge.
wpa_bytebuf* buildChap(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret) {
  size_t passwordLen = 0;
  const uint8_t* password = eap_get_password(sm, &passwordLen);
  uint8_t* challenge = eap_tls_common_derive_key(sm, &data->tun.ssl, "ttls challenge", 17);
  if (!challenge) return nullptr;
  uint8_t value[1 + CHAP_MD5_LEN];
  data->ident = challenge[16];
  value[0] = data->ident;
  wpa_bytebuf* buf = nullptr;
  if (chap_md5(data->ident, password, passwordLen, challenge, 16, value + 1) == 0) {
    buf = startAvps(sm, avpSize(16, 0) + avpSize(sizeof value, 0));
    if (buf) {
      putAvp(buf, TTLS_AVP_CHAP_CHALLENGE, 0, challenge, 16);
      putAvp(buf, TTLS_AVP_CHAP_PASSWORD, 0, value, sizeof value);
      ret->methodState = EAP_METHOD_DONE;
      ret->decision = EAP_DECISION_COND_SUCC;
    }
  }
  // The response is wiped because it is derived from the password.
  wpa_wipe(value, sizeof value);
  wpa_clear_free(challenge, 17);
  return buf;
}

// An inner request other than Identity: the inner method is chosen, refused with a Nak or run;
// its result state, once it may continue or is done, becomes the outer one.
wpa_bytebuf* runInnerMethod(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret,
                            const wpa_bytebuf* inner) {
  // iret starts zeroed. Its state and decision are copied out only when the inner step succeeds
  // and ends in MAY_CONT or DONE; otherwise ret keeps what the tunnel helper set.
  eap_method_result iret{};
  wpa_bytebuf* resp = nullptr;
  if (eap_tls_tunnel_run_phase2(sm, &data->tun, inner, ret, &iret, &resp) == 1 &&
      (iret.methodState == EAP_METHOD_MAY_CONT || iret.methodState == EAP_METHOD_DONE)) {
    ret->methodState = iret.methodState;
    ret->decision = iret.decision;
  }
  return resp;
}

// The inner EAP request (a whole packet) answered, the answer wrapped in one EAP-Message AVP.
wpa_bytebuf* buildEap(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret, const uint8_t* packet,
                      size_t len) {
  // The packet is copied into a buffer so the inner helpers can read its type and identifier.
  wpa_bytebuf* inner = wpa_bytebuf_from_data(packet, len);
  if (!inner) return nullptr;
  wpa_bytebuf* resp = nullptr;
  // An inner Identity request is answered here, without running an inner method.
  if (eap_get_type(inner) == EAP_TYPE_IDENTITY) {
    resp = eap_build_identity_response(sm, eap_get_identifier(inner), 1);
  } else {
    resp = runInnerMethod(sm, data, ret, inner);
  }
  wpa_bytebuf_release_clear(inner);
  // A missing answer fails the method unless a credential request is pending. In that case the run
  // stays open, to be replayed once the operator answers.
  if (!resp) {
    const eap_peer_config* config = eap_get_network_settings(sm);
    if (!(config && (config->pending_req_identity || config->pending_req_password || config->pending_req_otp)))
      fail(ret);
    return nullptr;
  }
  // The whole inner response goes into a single EAP-Message AVP.
  wpa_bytebuf* buf = wpa_bytebuf_create(avpSize(wpa_bytebuf_len(resp), 0));
  if (buf) putAvp(buf, TTLS_AVP_EAP_MESSAGE, 0, wpa_bytebuf_head(resp), wpa_bytebuf_len(resp));
  wpa_bytebuf_release_clear(resp);
  return buf;
}

// Inner EAP skips the credential check because the inner method asks for what it needs. The other
// kinds ignore packet, and any unlisted kind falls through to CHAP.
wpa_bytebuf* buildMessage(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret, const uint8_t* packet,
                          size_t len) {
  if (data->phase2_type == TTLS_INNER_EAP) return buildEap(sm, data, ret, packet, len);
  if (!haveCredentials(sm)) return nullptr;
  switch (data->phase2_type) {
    case TTLS_INNER_MSCHAPV2:
      return buildMschapv2(sm, data);
    case TTLS_INNER_MSCHAP:
      return buildMschap(sm, data, ret);
    case TTLS_INNER_PAP:
      return buildPap(sm, ret);
    default:
      return buildChap(sm, data, ret);
  }
}

// ---- phase 2 ----

// The made-up Identity request that opens phase 2: -1 nothing to send, 0 the answer in *plain.
int startPhase2(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret, wpa_bytebuf** plain) {
  // A 5-byte request with identifier 0 and big-endian length 5 in bytes 2–3, as seen by
  // buildMessage.
  static const uint8_t kIdentityRequest[] = {EAP_CODE_REQUEST, 0, 0, 5, EAP_TYPE_IDENTITY};
  *plain = buildMessage(sm, data, ret, kIdentityRequest, sizeof kIdentityRequest);
  if (*plain) return 0;
  // An empty buffer is stored as the pending request. processPhase2 treats an empty held message
  // as the signal to run this start again.
  if (eap_credential_pending(eap_get_network_settings(sm))) {
    // Started again once the operator has given what is missing.
    wpa_bytebuf_release_clear(data->tun.pending_phase2_req);
    data->tun.pending_phase2_req = wpa_bytebuf_create(0);
  }
  return -1;
}

// One decrypted phase-2 message (taken over): -1 no answer, 1 an acknowledgement, 0 the plain-text
// answer in *plain.
int handleMessage(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret, wpa_bytebuf* message,
                  wpa_bytebuf** plain) {
  *plain = nullptr;
  // message is owned here. Each path either frees it or moves it into pending_phase2_req.
  eap_ttls_avp parse;
  if (eap_ttls_parse_avps(wpa_bytebuf_head(message), wpa_bytebuf_len(message), &parse) != 0) {
    wpa_bytebuf_release_clear(message);
    fail(ret);
    return -1;
  }
  int res = -1;
  switch (data->phase2_type) {
    case TTLS_INNER_EAP: {
      const size_t len = wpa_bytebuf_len(parse.eap_data);
      const uint8_t* p = len ? wpa_bytebuf_head(parse.eap_data) : nullptr;
      // The EAP length in bytes 2–3 must fit inside the concatenated EAP-Message data, and only
      // Requests are accepted. For example, 10 bytes of data with length 12 fail. Bytes past the
      // declared length are ignored.
      if (len < 4 || ((static_cast<size_t>(p[2]) << 8) | p[3]) > len || p[0] != EAP_CODE_REQUEST) {
        fail(ret);
        break;
      }
      *plain = buildMessage(sm, data, ret, p, (static_cast<size_t>(p[2]) << 8) | p[3]);
      res = *plain ? 0 : -1;
      break;
    }
    // Failure is set first and raised only by a verified success. An MS-CHAP-Error gets an
    // acknowledgement with the failure kept, and anything else gets no answer.
    case TTLS_INNER_MSCHAPV2:
      fail(ret);
      if (parse.mschap_error) {
        res = 1;
      } else if (parse.mschapv2_success && parse.mschapv2_success[0] == data->ident && data->auth_response_valid &&
                 mschap_verify_authenticator_response(data->auth_response, parse.mschapv2_success + 1,
                                                      TTLS_MS_CHAP2_SUCCESS_LEN - 1) == 0) {
        ret->decision = EAP_DECISION_UNCOND_SUCC;
        data->tun.phase2_success = 1;
        res = 1;
      }
      break;
    default:  // nothing more is expected after PAP, CHAP and MS-CHAP
      fail(ret);
      break;
  }
  eap_ttls_avp_free(&parse);
  // With no answer and a credential pending, ownership of message passes to pending_phase2_req.
  // processPhase2 takes it back before any new input.
  if (res == -1 && eap_credential_pending(eap_get_network_settings(sm))) {
    wpa_bytebuf_release_clear(data->tun.pending_phase2_req);
    data->tun.pending_phase2_req = message;  // walked again once the operator has answered
  } else {
    wpa_bytebuf_release_clear(message);
  }
  return res;
}

// Tunnelled phase-2 data: 0 with the response (or none) in *out, 1 for an acknowledgement.
int processPhase2(eap_peer_machine* sm, eap_ttls_data* data, eap_method_result* ret, uint8_t id,
                  const wpa_bytebuf* in_data, wpa_bytebuf** out) {
  *out = nullptr;
  wpa_bytebuf* plain = nullptr;
  int res;
  // A held message, either replayed or the empty start marker, takes priority over in_data.
  wpa_bytebuf* message = eap_tls_common_take_held(&data->tun.ssl, &data->tun.pending_phase2_req);
  bool start = false;
  if (message) {
    if (wpa_bytebuf_len(message) == 0) {
      wpa_bytebuf_release(message);
      message = nullptr;
      start = true;
    }
  } else if (wpa_bytebuf_len(in_data) == 0) {
    // Before the handshake has marked phase 2 as ready, an empty request gets an encrypted reply
    // with no payload.
    if (!data->phase2_start) {
      eap_tls_common_encrypt(sm, &data->tun.ssl, EAP_TYPE_TTLS, TTLS_VERSION, id, nullptr, out);
      return 0;
    }
    // Cleared so that the start runs only once per tunnel.
    data->phase2_start = 0;
    // On reauthentication over a resumed session no inner exchange is needed, so success is
    // unconditional and an acknowledgement follows.
    if (data->tun.reauth && tls_conn_is_resumed(data->tun.ssl.ssl_ctx, data->tun.ssl.conn)) {
      ret->methodState = EAP_METHOD_DONE;
      ret->decision = EAP_DECISION_UNCOND_SUCC;
      data->tun.phase2_success = 1;
      return 1;
    }
    start = true;
  } else {
    // A decrypt result of 1 is passed on as an acknowledgement, and a negative result fails the
    // method with no response.
    res = eap_tls_common_decrypt(sm, &data->tun.ssl, in_data, &message);
    if (res == 1) return 1;
    if (res < 0) {
      fail(ret);
      return 0;
    }
  }
  res = start ? startPhase2(sm, data, ret, &plain) : handleMessage(sm, data, ret, message, &plain);
  // handleMessage's -1 becomes 0 with *out left null, and 1 stays an acknowledgement.
  if (res != 0) return res == 1 ? 1 : 0;
  eap_tls_common_send_plain(sm, &data->tun.ssl, EAP_TYPE_TTLS, TTLS_VERSION, id, plain, out);
  return 0;
}

// ---- the method ----

void ttlsDeinit(eap_peer_machine* sm, void* priv) {
  // A null state is tolerated so that failed initialisation paths can call this freely.
  auto* data = static_cast<eap_ttls_data*>(priv);
  if (!data) return;
  eap_tls_tunnel_free(sm, &data->tun);
  wpa_clear_free(data, sizeof *data);
}

void* ttlsInit(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  // With no settings, the phase2 string counts as absent, which selects inner EAP. A negative kind
  // means an invalid setting and refuses the method.
  const int kind = eap_ttls_inner_kind(config ? config->phase2 : nullptr);
  if (kind < 0) return nullptr;
  auto* data = static_cast<eap_ttls_data*>(wpa_alloc_zeroed(sizeof(eap_ttls_data)));
  if (!data) return nullptr;
  data->ttls_version = TTLS_VERSION;
  data->phase2_type = kind;
  data->tun.key_len = TTLS_KEY_LEN;
  // The allowed inner methods are parsed only for inner EAP. Any failure frees the partly built
  // state through ttlsDeinit.
  if ((kind == TTLS_INNER_EAP &&
       eap_tls_common_parse_methods(config, "autheap=", &data->tun.phase2_types, &data->tun.num_phase2_types) != 0) ||
      eap_tls_common_init(sm, &data->tun.ssl, config, EAP_TYPE_TTLS) != 0) {
    ttlsDeinit(sm, data);
    return nullptr;
  }
  return data;
}

wpa_bytebuf* ttlsProcess(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<eap_ttls_data*>(priv);
  eap_tls_request r;
  // A null result means the request was not taken. ret is already set by the helper.
  wpa_bytebuf* in = eap_tls_common_take_request(sm, &data->tun.ssl, EAP_TYPE_TTLS, ret, req, &r);
  if (!in) return nullptr;
  const uint8_t id = r.id;
  wpa_bytebuf* resp = nullptr;
  int res = 0;
  // The handshake path runs while the connection is not established and also while a resumption is
  // still in progress.
  if (!tls_conn_is_established(data->tun.ssl.ssl_ctx, data->tun.ssl.conn) || data->tun.resuming) {
    res = eap_tls_tunnel_handshake(sm, &data->tun, EAP_TYPE_TTLS, TTLS_VERSION, id, in, "ttls keying material", ret,
                                   &resp);
    wpa_bytebuf_release(in);
    // Errors and a released tunnel return whatever the handshake produced, skipping phase 2.
    if (res < 0 || res == EAP_TLS_TUNNEL_RELEASED) return resp;
    const bool established = tls_conn_is_established(data->tun.ssl.ssl_ctx, data->tun.ssl.conn);
    if (established) {
      // A resumed session may succeed without inner authentication, so the decision is
      // provisionally conditional success.
      if (tls_conn_is_resumed(data->tun.ssl.ssl_ctx, data->tun.ssl.conn)) {
        ret->methodState = EAP_METHOD_MAY_CONT;
        ret->decision = EAP_DECISION_COND_SUCC;
      }
      data->phase2_start = 1;
    }
    // The server's first tunnelled data came with its last handshake message: no start of our own.
    if (res == 2) data->phase2_start = 0;
    // When the handshake step did not return 0, the held response is an acknowledgement.
    if (sm->flags & EAP_FLAG_EXT_CERT_PENDING) {
      // Sent once the operator has judged the server's certificate.
      if (res != 0) resp = eap_tls_common_build_ack(id, EAP_TYPE_TTLS, TTLS_VERSION);
      wpa_bytebuf_release(data->tun.pending_resp);
      data->tun.pending_resp = resp;
      return nullptr;
    }
    // Phase 2 starts at once when the handshake step left nothing to send.
    if (established && res != 0) res = processPhase2(sm, data, ret, id, nullptr, &resp);
  } else {
    // Once the tunnel is up, every request carries phase-2 data.
    res = processPhase2(sm, data, ret, id, in, &resp);
    wpa_bytebuf_release(in);
  }

  // Once the method is done, notifications are refused.
  if (ret->methodState == EAP_METHOD_DONE) ret->allowNotifications = 0;
  // A successful decision is remembered. Later steps that are not done, with no TLS output
  // pending, get it back instead of a weaker one.
  if (eap_tls_result_success(ret)) {
    data->decision_succ = ret->decision;
    data->tun.phase2_success = 1;
  } else if (ret->methodState != EAP_METHOD_DONE && data->decision_succ != EAP_DECISION_FAIL &&
             data->tun.phase2_success && wpa_bytebuf_len(data->tun.ssl.tls_out) == 0) {
    ret->decision = data->decision_succ;
  }
  // The step result, response, identifier and TTLS version go to the common helper, which makes
  // the outgoing packet.
  return eap_tls_common_answer(res, resp, id, EAP_TYPE_TTLS, TTLS_VERSION);
}

int ttlsIsKeyAvailable(eap_peer_machine*, void* priv) {
  return eap_tls_tunnel_key_available(&static_cast<eap_ttls_data*>(priv)->tun);
}

uint8_t* ttlsGetKey(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_ttls_data*>(priv);
  if (!eap_tls_tunnel_key_available(&data->tun)) return nullptr;
  // The MSK is the first 64 of the 128 bytes of keying material.
  return eap_tls_common_copy(data->tun.key_data, TTLS_MSK_LEN, len);
}

uint8_t* ttlsGetEmsk(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_ttls_data*>(priv);
  if (!data->tun.key_data) return nullptr;
  // The EMSK is bytes 64 to 127 of the keying material. Unlike ttlsGetKey, this checks only that
  // key data exists.
  return eap_tls_common_copy(data->tun.key_data + TTLS_MSK_LEN, TTLS_KEY_LEN - TTLS_MSK_LEN, len);
}

uint8_t* ttlsGetSessionId(eap_peer_machine*, void* priv, size_t* len) {
  return eap_tls_tunnel_session_id(&static_cast<eap_ttls_data*>(priv)->tun, len);
}

int ttlsGetStatus(eap_peer_machine* sm, void* priv, char* buf, size_t size, int) {
  auto* data = static_cast<eap_ttls_data*>(priv);
  int n = eap_tls_common_status_text(sm, &data->tun.ssl, buf, size);
  char method[64];
  switch (data->phase2_type) {
    case TTLS_INNER_EAP:
      // The placeholder appears while no inner EAP method has been chosen.
      snprintf(method, sizeof method, "EAP-%s", data->tun.phase2_method ? data->tun.phase2_method->name : "?");
      break;
    case TTLS_INNER_MSCHAPV2:
      snprintf(method, sizeof method, "MSCHAPV2");
      break;
    case TTLS_INNER_MSCHAP:
      snprintf(method, sizeof method, "MSCHAP");
      break;
    case TTLS_INNER_PAP:
      snprintf(method, sizeof method, "PAP");
      break;
    default:
      snprintf(method, sizeof method, "CHAP");
      break;
  }
  // Assumes the common status text left n within size.
  const int m = snprintf(buf + n, size - static_cast<size_t>(n), "EAP-TTLSv%d Phase2 method=%s\n", data->ttls_version,
                         method);
  // A line that fails or would be truncated is dropped, so only the common text's length is
  // returned.
  if (m < 0 || static_cast<size_t>(m) >= size - static_cast<size_t>(n)) return n;
  return n + m;
}

int ttlsHasReauthData(eap_peer_machine*, void* priv) {
  return eap_tls_tunnel_has_reauth_data(&static_cast<eap_ttls_data*>(priv)->tun);
}

void ttlsDeinitForReauth(eap_peer_machine*, void* priv) {
  auto* data = static_cast<eap_ttls_data*>(priv);
  eap_tls_tunnel_deinit_for_reauth(&data->tun);
  // Clears the remembered success so that it does not carry into the next run.
  data->decision_succ = EAP_DECISION_FAIL;
}

void* ttlsInitForReauth(eap_peer_machine* sm, void* priv) {
  auto* data = static_cast<eap_ttls_data*>(priv);
  // A failed reauth setup frees the whole state, and the caller gets nullptr.
  if (eap_tls_tunnel_reauth(sm, &data->tun) != 0) {
    ttlsDeinit(sm, data);
    return nullptr;
  }
  // Phase 2 must be opened again by the next completed handshake.
  data->phase2_start = 0;
  return data;
}

}  // namespace

// parse is zeroed before anything else, and input shorter than one header, including zero length,
// is rejected.
int eap_ttls_parse_avps(const uint8_t* data, size_t len, eap_ttls_avp* parse) {
  memset(parse, 0, sizeof *parse);
  if (!data || len < TTLS_AVP_HEADER) return -1;
  const uint8_t* pos = data;
  size_t left = len;
  while (left > 0) {
    if (left < TTLS_AVP_HEADER) goto fail;
    {
      const uint32_t code = be32(pos);
      const uint8_t flags = pos[4];
      // The AVP length is a 24-bit big-endian field in bytes 5–7.
      const size_t avpLen = (static_cast<size_t>(pos[5]) << 16) | (static_cast<size_t>(pos[6]) << 8) | pos[7];
      if (avpLen < TTLS_AVP_HEADER || avpLen > left) goto fail;
      const uint8_t* value = pos + TTLS_AVP_HEADER;
      size_t valueLen = avpLen - TTLS_AVP_HEADER;
      uint32_t vendor = 0;
      if (flags & TTLS_AVP_FLAG_VENDOR) {
        if (valueLen < 4) goto fail;
        vendor = be32(value);
        value += 4;
        valueLen -= 4;
      }
      // Successive EAP-Message AVPs are appended in order, so a split inner packet is rejoined in
      // eap_data.
      if (vendor == 0 && code == TTLS_AVP_EAP_MESSAGE) {
        if (wpa_bytebuf_reserve(&parse->eap_data, valueLen) != 0) goto fail;
        wpa_bytebuf_append_data(parse->eap_data, value, valueLen);
      } else if (vendor == 0 && code == TTLS_AVP_REPLY_MESSAGE) {
        // shown nowhere
      } else if (vendor == TTLS_VENDOR_MICROSOFT && code == TTLS_MS_CHAP2_SUCCESS) {
        // The success value points into the caller's data, so it is valid only as long as that
        // input is.
        if (valueLen != TTLS_MS_CHAP2_SUCCESS_LEN) goto fail;
        parse->mschapv2_success = value;
      } else if (vendor == TTLS_VENDOR_MICROSOFT && code == TTLS_MS_CHAP_ERROR) {
        parse->mschap_error = 1;
      } else if (flags & TTLS_AVP_FLAG_MANDATORY) {
        goto fail;
      }
      // The last AVP may lack padding. For example, with 13 bytes left and avpLen 13, padded is
      // 16, so the loop ends with success.
      const size_t padded = (avpLen + 3) & ~static_cast<size_t>(3);
      if (padded > left) break;
      pos += padded;
      left -= padded;
    }
  }
  return 0;
// On any parse error, collected EAP data is released and parse is left zeroed.
fail:
  eap_ttls_avp_free(parse);
  return -1;
}

// Frees the EAP data and zeroes parse, so a repeated call finds nothing left to free.
void eap_ttls_avp_free(eap_ttls_avp* parse) {
  wpa_bytebuf_release_clear(parse->eap_data);
  memset(parse, 0, sizeof *parse);
}

// Returns the TTLS_INNER_* kind for a phase2 string, or -1 for an invalid string.
int eap_ttls_inner_kind(const char* phase2) {
  static const struct {
    const char* name;
    int kind;
  } kKinds[] = {{"MSCHAPV2", TTLS_INNER_MSCHAPV2},
                {"MSCHAP", TTLS_INNER_MSCHAP},
                {"PAP", TTLS_INNER_PAP},
                {"CHAP", TTLS_INNER_CHAP}};
  // A missing setting selects inner EAP.
  if (!phase2) return TTLS_INNER_EAP;
  int kind = TTLS_INNER_EAP;
  bool named = false;
  for (const char* pos = phase2; *pos;) {
    pos += strspn(pos, " \t");
    const size_t tokenLen = strcspn(pos, " \t");
    // Tokens are separated by spaces and tabs. The name after "auth=" must match exactly, so
    // "auth=MSCHAPV2X" gives -1, and a second auth= token also gives -1.
    if (tokenLen >= 5 && strncmp(pos, "auth=", 5) == 0) {
      if (named) return -1;
      named = true;
      kind = -1;
      for (const auto& k : kKinds) {
        if (tokenLen - 5 == strlen(k.name) && strncmp(pos + 5, k.name, tokenLen - 5) == 0) kind = k.kind;
      }
      if (kind < 0) return -1;
    }
    pos += tokenLen;
  }
  // "autheap=" is found anywhere in the string, not only as a token. Combined with an auth= token
  // it gives -1; alone it selects inner EAP.
  if (strstr(phase2, "autheap=")) return named ? -1 : TTLS_INNER_EAP;
  return kind;
}

// Runs handleMessage once on a temporary state built by ttlsInit and seeded with the caller's
// authenticator response and ident. The state is freed afterwards, and the result is
// handleMessage's or -1.
int eap_ttls_phase2_message(eap_peer_machine* sm, const uint8_t* auth_response, uint8_t ident, const uint8_t* message,
                            size_t len, eap_method_result* ret, wpa_bytebuf** answer) {
  *answer = nullptr;
  auto* data = static_cast<eap_ttls_data*>(ttlsInit(sm));
  if (!data) return -1;
  memcpy(data->auth_response, auth_response, MSCHAP_AUTH_RESPONSE_LEN);
  data->auth_response_valid = 1;
  data->ident = ident;
  // handleMessage takes over this copy, so it is not released here.
  wpa_bytebuf* in = wpa_bytebuf_from_data(message, len);
  const int res = in ? handleMessage(sm, data, ret, in, answer) : -1;
  ttlsDeinit(sm, data);
  return res;
}

// The method table hands these entry points to the EAP peer for the IETF TTLS type.
const eap_method_desc eap_method_ttls = {
    .vendor = EAP_VENDOR_IETF,
    .method = EAP_TYPE_TTLS,
    .name = "TTLS",
    .init = ttlsInit,
    .deinit = ttlsDeinit,
    .process = ttlsProcess,
    .is_key_available = ttlsIsKeyAvailable,
    .get_key = ttlsGetKey,
    .get_status = ttlsGetStatus,
    .has_reauth_data = ttlsHasReauthData,
    .deinit_for_reauth = ttlsDeinitForReauth,
    .init_for_reauth = ttlsInitForReauth,
    .version = EAP_METHOD_VERSION,
    .get_emsk = ttlsGetEmsk,
    .get_session_id = ttlsGetSessionId,
};
