// PEAP (versions 0 and 1): a TLS tunnel carrying an inner EAP method, ended by a Result TLV and
// bound to the tunnel with a Crypto-Binding TLV.
#include "eap_methods/eap_peap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap_methods/methods.h"
#include "eap/eap_common.h"
#include "eap_methods/eap_tls_common.h"
#include "utils/bytebuf.h"
#include "utils/os.h"

namespace {

// The tunnel key is 64 bytes; IPMK (40) and CMK (20) together take 60 of them, which is why
// deriveCmk can slice both straight out of it on resumption; the ISK is the inner method's key
// padded or cut to 32 bytes.
enum { EAP_TYPE_TLV = 33, PEAP_TUNNEL_KEY_LEN = 64, PEAP_ISK_LEN = 32, PEAP_IPMK_LEN = 40, PEAP_CMK_LEN = 20 };
// A whole Crypto-Binding TLV: 4 bytes of type and length, then the 56-byte value (reserved,
// version, received version, sub-type, 32-byte nonce, 20-byte MAC).
enum { PEAP_TLV_BINDING_TOTAL = 4 + PEAP_CRYPTO_BINDING_LEN };

// Per-session state of the method, allocated zeroed in peapInit and kept across reauthentication;
// tun holds the TLS connection, the tunnel key and the inner method.
struct eap_peap_data {
  eap_tls_tunnel tun;
  int peap_version;
  int force_peap_version;
  // Nonzero picks the "client PEAP encryption" label for the tunnel key; it stays zero from the
  // allocation unless phase1 holds peaplabel=1.
  int force_new_label;
  int phase2_eap_success;
  int phase2_eap_started;
  // 2 answers an inner Success with a bare acknowledgement, 1 with an inner Success packet, 0 with
  // nothing while setting sm->peap_done.
  int peap_outer_success;
  int crypto_binding;  // 0 off, 1 optional, 2 required
  // Set only after a binding response was built; peapGetKey then derives the key from the IPMK
  // instead of returning the tunnel key.
  int crypto_binding_used;
  // The server's nonce, copied only after its MAC verified, and echoed back in our binding
  // response.
  uint8_t binding_nonce[32];
  uint8_t ipmk[PEAP_IPMK_LEN];
  uint8_t cmk[PEAP_CMK_LEN];
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putBe16(wpa_bytebuf* buf, uint16_t value) {
  eap_put_u8(buf, static_cast<uint8_t>(value >> 8));
  eap_put_u8(buf, static_cast<uint8_t>(value));
}

// Leaves allowNotifications untouched; callers that must stop notifications clear it themselves.
void fail(eap_method_result* ret) {
  ret->methodState = EAP_METHOD_DONE;
  ret->decision = EAP_DECISION_FAIL;
}

// Defaults come first, so a missing phase1 leaves version 1, no forced version,
// acknowledgement-style outer success and optional binding.
void readOptions(eap_peap_data* data, const char* phase1) {
  data->peap_version = 1;
  data->force_peap_version = -1;
  data->peap_outer_success = 2;
  data->crypto_binding = 1;
  if (!phase1) return;
  // The offset 8 skips the key; the forced value also becomes the starting version, which a server
  // Start can only lower, never raise.
  if (const char* v = strstr(phase1, "peapver=")) {
    data->force_peap_version = atoi(v + 8);
    data->peap_version = data->force_peap_version;
  }
  if (strstr(phase1, "peaplabel=1")) data->force_new_label = 1;
  if (strstr(phase1, "peap_outer_success=1")) data->peap_outer_success = 1;
  if (strstr(phase1, "peap_outer_success=0")) data->peap_outer_success = 0;
  // The first match wins in the order 0, 1, 2, so a string holding both crypto_binding=0 and =2
  // turns binding off.
  if (strstr(phase1, "crypto_binding=0")) {
    data->crypto_binding = 0;
  } else if (strstr(phase1, "crypto_binding=1")) {
    data->crypto_binding = 1;
  } else if (strstr(phase1, "crypto_binding=2")) {
    data->crypto_binding = 2;
  }
}

void peapDeinit(eap_peer_machine* sm, void* priv) {
  auto* data = static_cast<eap_peap_data*>(priv);
  if (!data) return;
  eap_tls_tunnel_free(sm, &data->tun);
  wpa_clear_free(data, sizeof *data);
}

// Returns null on any failure after freeing the partial state through peapDeinit, which is why
// that function tolerates a half-built tunnel.
void* peapInit(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  auto* data = static_cast<eap_peap_data*>(wpa_alloc_zeroed(sizeof(eap_peap_data)));
  if (!data) return nullptr;
  sm->peap_done = 0;
  data->tun.key_len = PEAP_TUNNEL_KEY_LEN;
  readOptions(data, config ? config->phase1 : nullptr);
  if (eap_tls_common_parse_methods(config, "auth=", &data->tun.phase2_types, &data->tun.num_phase2_types) != 0 ||
      eap_tls_common_init(sm, &data->tun.ssl, config, EAP_TYPE_PEAP) != 0) {
    peapDeinit(sm, data);
    return nullptr;
  }
  return data;
}

// IPMK and CMK from the tunnel key and the inner method's key (zero-padded to 32 bytes).
int deriveCmk(eap_peer_machine* sm, eap_peap_data* data) {
  if (!data->tun.key_data) return -1;
  uint8_t isk[PEAP_ISK_LEN] = {};
  const bool resumed = tls_conn_is_resumed(data->tun.ssl.ssl_ctx, data->tun.ssl.conn) != 0;
  // Keys are derived fresh unless this is a resumed reauthentication in which no inner method ran;
  // in that case no ISK exists and the IPMK and CMK are cut straight from the tunnel key.
  if (!data->tun.reauth || data->phase2_eap_started || !resumed) {
    // With no inner method or no get_key the ISK stays all zeros. A shorter key, e.g. 16 bytes,
    // fills the first 16 and leaves the rest zero.
    if (data->tun.phase2_method && data->tun.phase2_priv && data->tun.phase2_method->get_key) {
      size_t len = 0;
      uint8_t* key = data->tun.phase2_method->get_key(sm, data->tun.phase2_priv, &len);
      if (!key) return -1;
      memcpy(isk, key, len < sizeof isk ? len : sizeof isk);
      wpa_clear_free(key, len);
    }
    uint8_t imck[PEAP_IPMK_LEN + PEAP_CMK_LEN];
    // 60 bytes are drawn from the PRF, keyed with the first 40 bytes of the tunnel key: the first
    // 40 become the IPMK, the last 20 the CMK.
    const int res = eap_peap_prf_plus(data->peap_version, data->tun.key_data, PEAP_IPMK_LEN, "Inner Methods Compound Keys",
                                      isk, sizeof isk, imck, sizeof imck);
    wpa_wipe(isk, sizeof isk);
    if (res != 0) return -1;
    memcpy(data->ipmk, imck, PEAP_IPMK_LEN);
    memcpy(data->cmk, imck + PEAP_IPMK_LEN, PEAP_CMK_LEN);
    wpa_wipe(imck, sizeof imck);
    return 0;
  }
  memcpy(data->ipmk, data->tun.key_data, PEAP_IPMK_LEN);
  memcpy(data->cmk, data->tun.key_data + PEAP_IPMK_LEN, PEAP_CMK_LEN);
  return 0;
}

// HMAC-SHA1(CMK, the 60-byte binding TLV with a zero MAC field, then the octet 25).
int bindingMac(const eap_peap_data* data, const uint8_t* tlv, uint8_t* mac) {
  uint8_t copy[PEAP_TLV_BINDING_TOTAL];
  memcpy(copy, tlv, sizeof copy);
  // The MAC field is the last 20 bytes of the TLV; it is zeroed in a copy so the same routine
  // serves both checking a received MAC and filling our own in place.
  memset(copy + sizeof copy - SHA1_LEN, 0, SHA1_LEN);
  const uint8_t type = EAP_TYPE_PEAP;
  const uint8_t* addr[] = {copy, &type};
  const size_t len[] = {sizeof copy, 1};
  return crypto_hmac_sha1_vector(data->cmk, PEAP_CMK_LEN, 2, addr, len, mac);
}

// A received binding: length 56, our version, sub-type request, a MAC that checks out.
int checkBinding(eap_peer_machine* sm, eap_peap_data* data, const uint8_t* tlv) {
  const uint8_t* value = tlv + 4;
  // value[1] is the version byte and value[3] the sub-type, where 0 is a request; the length must
  // be exactly 56, so a short TLV never reaches the MAC check.
  if (be16(tlv + 2) != PEAP_CRYPTO_BINDING_LEN || value[1] != data->peap_version || value[3] != 0) return -1;
  // The CMK is derived here, at binding time, so it includes the inner method's key once that
  // method has finished.
  if (deriveCmk(sm, data) != 0) return -1;
  uint8_t mac[SHA1_LEN];
  if (bindingMac(data, tlv, mac) != 0 || wpa_const_time_compare(mac, value + 36, SHA1_LEN) != 0) return -1;
  memcpy(data->binding_nonce, value + 4, sizeof data->binding_nonce);
  return 0;
}

// A 10-byte TLV payload: the Nak header (type and length 6), a zero 4-byte vendor id, and the
// refused TLV type.
wpa_bytebuf* tlvNak(uint8_t id, uint16_t refused) {
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_TLV, 10, EAP_CODE_RESPONSE, id);
  if (!resp) return nullptr;
  putBe16(resp, PEAP_TLV_MANDATORY | PEAP_TLV_NAK);
  putBe16(resp, 6);
  eap_put_be32(resp, 0);
  putBe16(resp, refused);
  return resp;
}

// The TLV request: Result and Crypto-Binding answered, an unknown mandatory TLV refused.
wpa_bytebuf* processTlvs(eap_peer_machine* sm, eap_peap_data* data, eap_method_result* ret, const uint8_t* inner,
                         size_t inner_len) {
  const uint8_t id = inner[1];
  // A started but unsuccessful inner method forces a Failure result even if the server reports
  // Success.
  int failed = data->phase2_eap_started && !data->phase2_eap_success;
  const uint8_t* result = nullptr;
  size_t result_len = 0;
  const uint8_t* binding = nullptr;
  // TLVs start after the 5-byte EAP header (code, id, length, type); inner_len is the header's own
  // length, so any trailing bytes past it are ignored.
  const uint8_t* pos = inner + 5;
  size_t left = inner_len - 5;
  while (left >= 4) {
    const uint16_t type = be16(pos);
    const size_t len = be16(pos + 2);
    // Each TLV must fit in what is left after its own 4-byte header; e.g. left 10 with len 7
    // fails, since only 6 bytes remain.
    if (len > left - 4) {
      fail(ret);
      return nullptr;
    }
    switch (type & PEAP_TLV_TYPE_MASK) {
      case PEAP_TLV_RESULT:
        result = pos + 4;
        result_len = len;
        break;
      case PEAP_TLV_CRYPTO_BINDING:
        binding = pos;  // its length is checked with the rest of it
        break;
      default:
        // The first unknown mandatory TLV ends the walk at once, with a Nak naming its type and no
        // decision recorded.
        if (type & PEAP_TLV_MANDATORY) return tlvNak(id, type & PEAP_TLV_TYPE_MASK);
        break;
    }
    pos += 4 + len;
    left -= 4 + len;
  }
  // Bytes that are left over but shorter than a TLV header mean a malformed list, so the whole
  // request fails.
  if (left > 0) {
    fail(ret);
    return nullptr;
  }
  if (!binding && data->crypto_binding == 2) {
    fail(ret);
    return nullptr;
  }
  // A bad binding with a Result present still gets an answer, but a Failure result without a
  // binding, so no key is bound to a tunnel the server could not prove.
  if (binding && data->crypto_binding != 0 && checkBinding(sm, data, binding) != 0) {
    if (!result) {
      fail(ret);
      return nullptr;
    }
    failed = 1;
    binding = nullptr;
  }
  // Without a Result TLV nothing is answered and no decision is made; handleInner then holds or
  // drops the request.
  if (!result) return nullptr;
  if (result_len < 2) {
    fail(ret);
    return nullptr;
  }
  const bool success = be16(result) == PEAP_RESULT_SUCCESS && !failed;
  ret->methodState = EAP_METHOD_DONE;
  ret->decision = success ? EAP_DECISION_UNCOND_SUCC : EAP_DECISION_FAIL;
  data->tun.phase2_success = success;

  // A binding is returned only if one was received and verified; with binding optional and absent,
  // the answer carries only the Result.
  const bool withBinding = data->crypto_binding != 0 && binding;
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_TLV, 6 + (withBinding ? PEAP_TLV_BINDING_TOTAL : 0),
                                       EAP_CODE_RESPONSE, id);
  if (!resp) return nullptr;
  putBe16(resp, PEAP_TLV_MANDATORY | PEAP_TLV_RESULT);
  putBe16(resp, 2);
  putBe16(resp, success ? PEAP_RESULT_SUCCESS : PEAP_RESULT_FAILURE);
  if (withBinding) {
    uint8_t* tlv = wpa_bytebuf_extend(resp, PEAP_TLV_BINDING_TOTAL);
    memset(tlv, 0, PEAP_TLV_BINDING_TOTAL);
    tlv[1] = PEAP_TLV_CRYPTO_BINDING;
    tlv[3] = PEAP_CRYPTO_BINDING_LEN;
    // Bytes 5 and 6 are the version and received version, both set to ours; byte 4 stays zero as
    // the reserved field.
    tlv[5] = static_cast<uint8_t>(data->peap_version);
    tlv[6] = static_cast<uint8_t>(data->peap_version);
    tlv[7] = 1;  // response
    memcpy(tlv + 8, data->binding_nonce, sizeof data->binding_nonce);
    // The MAC lands in the last 20 bytes (offset 40), after the 32-byte nonce at offset 8, and is
    // computed over the TLV with that field still zero.
    if (bindingMac(data, tlv, tlv + 8 + 32) != 0) {
      wpa_bytebuf_release(resp);
      return nullptr;
    }
    data->crypto_binding_used = 1;
  }
  return resp;
}

// An inner request other than Identity and TLVs: the inner method is chosen, refused with a Nak
// or run.
wpa_bytebuf* runInnerMethod(eap_peer_machine* sm, eap_peap_data* data, eap_method_result* ret,
                            const wpa_bytebuf* inner) {
  eap_method_result iret{};
  wpa_bytebuf* resp = nullptr;
  // Anything other than 1 means the inner method did not run on this request (a Nak, or an error),
  // so no start or success is recorded.
  if (eap_tls_tunnel_run_phase2(sm, &data->tun, inner, ret, &iret, &resp) != 1) return resp;
  data->phase2_eap_started = 1;
  if (eap_tls_result_success(&iret)) {
    data->phase2_eap_success = 1;
    data->tun.phase2_success = 1;
  }
  return resp;
}

// A bare 4-byte EAP header: code, id and a length of 4.
wpa_bytebuf* innerCode(uint8_t code, uint8_t id) {
  wpa_bytebuf* p = wpa_bytebuf_create(4);
  if (!p) return nullptr;
  const uint8_t hdr[] = {code, id, 0, 4};
  wpa_bytebuf_append_data(p, hdr, sizeof hdr);
  return p;
}

// A packet just taken out of the tunnel (taken over) as a whole EAP packet: version 0 sends inner
// packets without their EAP header, except a whole Identity request and TLV requests, so the
// outer header's code and id go in front. Null when it cannot be framed.
wpa_bytebuf* frameInner(const eap_peap_data* data, uint8_t outer_code, uint8_t id, wpa_bytebuf* inner) {
  const size_t len = wpa_bytebuf_len(inner);
  const uint8_t* p = wpa_bytebuf_head(inner);
  const bool wholeIdentity =
      len == 5 && p[0] == EAP_CODE_REQUEST && be16(p + 2) == 5 && p[4] == EAP_TYPE_IDENTITY;
  const bool tlvRequest = len >= 5 && p[0] == EAP_CODE_REQUEST && p[4] == EAP_TYPE_TLV;
  // Version 1 and the two exceptions already carry their own header and pass through untouched,
  // still owned by the caller.
  if (data->peap_version != 0 || wholeIdentity || tlvRequest) return inner;
  // Past 0xffff the prepended length would wrap.
  wpa_bytebuf* framed = len + 4 > 0xffff ? nullptr : wpa_bytebuf_create(len + 4);
  if (framed) {
    // The new length counts the 4 added header bytes; e.g. 10 inner bytes give a 14-byte packet
    // with length bytes 0x00 and 0x0e.
    const uint8_t hdr[] = {outer_code, id, static_cast<uint8_t>((len + 4) >> 8), static_cast<uint8_t>(len + 4)};
    wpa_bytebuf_append_data(framed, hdr, sizeof hdr);
    wpa_bytebuf_append_data(framed, p, len);
  }
  // The unframed buffer is always freed here, even when framing fails, so the caller must use only
  // the returned pointer.
  wpa_bytebuf_release_clear(inner);
  return framed;
}

// One whole inner packet (taken over): -1 no answer, 1 an acknowledgement, 0 the plain-text
// answer in *plain. A request that waits for the operator is held as it stands, header and all.
int handleInner(eap_peer_machine* sm, eap_peap_data* data, eap_method_result* ret, wpa_bytebuf* inner,
                wpa_bytebuf** plain) {
  *plain = nullptr;
  const size_t len = wpa_bytebuf_len(inner);
  const uint8_t* p = wpa_bytebuf_head(inner);
  // A packet shorter than its header claims is dropped; a longer one is kept, and only the claimed
  // length is read for TLVs.
  if (len < 4 || len < be16(p + 2)) {
    wpa_bytebuf_release_clear(inner);
    return -1;
  }
  const uint8_t innerId = p[1];
  wpa_bytebuf* resp = nullptr;
  switch (p[0]) {
    case EAP_CODE_REQUEST:
      if (len < 5 || be16(p + 2) < 5) break;
      if (p[4] == EAP_TYPE_IDENTITY) {
        resp = eap_build_identity_response(sm, innerId, 1);
      } else if (p[4] == EAP_TYPE_TLV) {
        resp = processTlvs(sm, data, ret, p, be16(p + 2));
      } else {
        resp = runInnerMethod(sm, data, ret, inner);
      }
      break;
    case EAP_CODE_SUCCESS:
      // Only version 1 acts on an inner Success; in version 0 it falls through to the no-answer
      // path.
      if (data->peap_version != 1) break;
      if (data->phase2_eap_started && !data->phase2_eap_success) {
        fail(ret);
        break;
      }
      ret->methodState = EAP_METHOD_DONE;
      ret->decision = EAP_DECISION_UNCOND_SUCC;
      data->tun.phase2_success = 1;
      // With peap_outer_success 2 the inner Success is answered with an empty acknowledgement,
      // signalled by the return value 1.
      if (data->peap_outer_success == 2) {
        wpa_bytebuf_release_clear(inner);
        return 1;
      }
      if (data->peap_outer_success == 1) {
        resp = innerCode(EAP_CODE_SUCCESS, innerId);
      } else {
        // No inner reply is built here, so this case also ends in the no-answer path with -1.
        sm->peap_done = 1;
      }
      break;
    case EAP_CODE_FAILURE:
      // MAY_CONT lets the outer exchange go on to its own Failure; the inner Failure is echoed
      // back to the server.
      ret->methodState = EAP_METHOD_MAY_CONT;
      ret->decision = EAP_DECISION_FAIL;
      ret->allowNotifications = 0;
      resp = innerCode(EAP_CODE_FAILURE, innerId);
      break;
    default:
      break;
  }
  if (!resp) {
    if (eap_credential_pending(eap_get_network_settings(sm))) {
      // Ownership moves to the tunnel state; processPhase2 takes it back on the next request and
      // runs it again from the start.
      data->tun.pending_phase2_req = inner;  // answered once the operator has given it
    } else {
      wpa_bytebuf_release_clear(inner);
    }
    return -1;
  }
  wpa_bytebuf_release_clear(inner);
  // Version 0 answers without the EAP header, except with TLVs.
  const bool tlvResponse = wpa_bytebuf_len(resp) >= 5 && wpa_bytebuf_head(resp)[0] == EAP_CODE_RESPONSE &&
                           wpa_bytebuf_head(resp)[4] == EAP_TYPE_TLV;
  // The first 4 bytes (code, id, length) are cut, so an Identity response goes out starting at its
  // type byte.
  if (data->peap_version == 0 && !tlvResponse) {
    *plain = wpa_bytebuf_from_data(wpa_bytebuf_head(resp) + 4, wpa_bytebuf_len(resp) - 4);
    wpa_bytebuf_release_clear(resp);
    return *plain ? 0 : -1;
  }
  *plain = resp;
  return 0;
}

// Tunnelled phase-2 data: 0 with the response (or none) in *out, 1 for an acknowledgement.
int processPhase2(eap_peer_machine* sm, eap_peap_data* data, eap_method_result* ret, const wpa_bytebuf* req,
                  const wpa_bytebuf* in_data, wpa_bytebuf** out) {
  *out = nullptr;
  const uint8_t id = eap_get_identifier(req);
  // A held request, from an operator prompt or from data that came with the handshake, is served
  // before any newly received data.
  wpa_bytebuf* inner = eap_tls_common_take_held(&data->tun.ssl, &data->tun.pending_phase2_req);
  // An empty request with nothing held: after inner success with the workaround flag the method
  // ends with a conditional success; otherwise an empty tunnel payload is sent.
  if (!inner && wpa_bytebuf_len(in_data) == 0) {
    if (sm->workaround && data->tun.phase2_success) {
      ret->methodState = EAP_METHOD_DONE;
      ret->decision = EAP_DECISION_COND_SUCC;
      return 1;
    }
    eap_tls_common_encrypt(sm, &data->tun.ssl, EAP_TYPE_PEAP, data->peap_version, id, nullptr, out);
    return 0;
  }
  if (!inner) {
    const int res = eap_tls_common_decrypt(sm, &data->tun.ssl, in_data, &inner);
    // Decryption result 1 is answered with an acknowledgement; a negative result sends nothing.
    if (res == 1) return 1;
    if (res < 0) return 0;
    // The outer request's code and this id become the header of a version 0 inner packet.
    if (!(inner = frameInner(data, wpa_bytebuf_head(req)[0], id, inner))) return 0;
  }

  wpa_bytebuf* plain = nullptr;
  const int res = handleInner(sm, data, ret, inner, &plain);
  // Result 1 becomes an acknowledgement; -1 becomes 0 with *out still null.
  if (res != 0) return res == 1 ? 1 : 0;
  eap_tls_common_send_plain(sm, &data->tun.ssl, EAP_TYPE_PEAP, data->peap_version, id, plain, out);
  return 0;
}

wpa_bytebuf* peapProcess(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<eap_peap_data*>(priv);
  eap_tls_request r;
  wpa_bytebuf* in = eap_tls_common_take_request(sm, &data->tun.ssl, EAP_TYPE_PEAP, ret, req, &r);
  if (!in) return nullptr;
  const uint8_t id = r.id;
  if (r.flags & EAP_TLS_FLAGS_START) {
    // The server's Start flags carry its highest version; we settle on the lower of the two, e.g.
    // server 0 and our 1 give 0.
    const int version = r.flags & EAP_TLS_VERSION_MASK;
    if (version < data->peap_version) data->peap_version = version;
    // A forced version that the negotiation could not reach ends the method at once with a
    // failure.
    if (data->force_peap_version >= 0 && data->force_peap_version != data->peap_version) {
      wpa_bytebuf_release(in);
      fail(ret);
      ret->allowNotifications = 0;
      return nullptr;
    }
  }
  wpa_bytebuf* resp = nullptr;
  int res = 0;
  if (!tls_conn_is_established(data->tun.ssl.ssl_ctx, data->tun.ssl.conn) || data->tun.resuming) {
    const int resuming = data->tun.resuming;
    // This label feeds the tunnel key derivation; deriveCmk and peapGetKey both depend on the key
    // it produces.
    const char* label = data->force_new_label ? "client PEAP encryption" : "client EAP encryption";
    res = eap_tls_tunnel_handshake(sm, &data->tun, EAP_TYPE_PEAP, data->peap_version, id, in, label, ret, &resp);
    if (res < 0 || res == EAP_TLS_TUNNEL_RELEASED) {
      wpa_bytebuf_release(in);
      return resp;
    }
    // A resumed session that completes its handshake under the workaround is treated as
    // authenticated without running an inner method again.
    if (resuming && sm->workaround && tls_conn_is_established(data->tun.ssl.ssl_ctx, data->tun.ssl.conn)) {
      ret->decision = EAP_DECISION_COND_SUCC;
      data->tun.phase2_success = 1;
    }
    if (res == 2) {
      // The server's first tunnelled data came with the handshake's end: framed as decrypted data
      // is, then answered as held.
      data->tun.pending_phase2_req = frameInner(data, wpa_bytebuf_head(req)[0], id, data->tun.pending_phase2_req);
      res = data->tun.pending_phase2_req ? processPhase2(sm, data, ret, req, nullptr, &resp) : 0;
    } else if (sm->flags & EAP_FLAG_EXT_CERT_PENDING) {
      if (res == 1) resp = eap_tls_common_build_ack(id, EAP_TYPE_PEAP, data->peap_version);
      wpa_bytebuf_release(data->tun.pending_resp);
      data->tun.pending_resp = resp;
      wpa_bytebuf_release(in);
      return nullptr;
    }
  } else {
    res = processPhase2(sm, data, ret, req, in, &resp);
  }
  wpa_bytebuf_release(in);
  // Once the method is done no further notifications are allowed, whatever path reached that
  // state.
  if (ret->methodState == EAP_METHOD_DONE) ret->allowNotifications = 0;
  return eap_tls_common_answer(res, resp, id, EAP_TYPE_PEAP, data->peap_version);
}

int peapIsKeyAvailable(eap_peer_machine*, void* priv) {
  return eap_tls_tunnel_key_available(&static_cast<eap_peap_data*>(priv)->tun);
}

uint8_t* peapGetKey(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_peap_data*>(priv);
  if (!eap_tls_tunnel_key_available(&data->tun)) return nullptr;
  uint8_t* key = static_cast<uint8_t*>(malloc(PEAP_TUNNEL_KEY_LEN));
  if (!key) return nullptr;
  *len = PEAP_TUNNEL_KEY_LEN;
  // Without a verified binding the key is the raw tunnel key; with one, it comes from the IPMK, so
  // both ends must agree on whether binding was used.
  if (!data->crypto_binding_used) {
    memcpy(key, data->tun.key_data, PEAP_TUNNEL_KEY_LEN);
    return key;
  }
  uint8_t csk[128];
  const uint8_t zero = 0;
  // 128 bytes are drawn with a one-octet zero seed (7 PRF rounds: 6 of 20 bytes and one of 8), and
  // only the first 64 become the key.
  if (eap_peap_prf_plus(data->peap_version, data->ipmk, PEAP_IPMK_LEN, "Session Key Generating Function", &zero, 1,
                        csk, sizeof csk) != 0) {
    free(key);
    return nullptr;
  }
  memcpy(key, csk, PEAP_TUNNEL_KEY_LEN);
  wpa_wipe(csk, sizeof csk);
  return key;
}

uint8_t* peapGetSessionId(eap_peer_machine*, void* priv, size_t* len) {
  return eap_tls_tunnel_session_id(&static_cast<eap_peap_data*>(priv)->tun, len);
}

int peapGetStatus(eap_peer_machine* sm, void* priv, char* buf, size_t size, int) {
  auto* data = static_cast<eap_peap_data*>(priv);
  int n = eap_tls_common_status_text(sm, &data->tun.ssl, buf, size);
  if (data->tun.phase2_method) {
    const int m = snprintf(buf + n, size - static_cast<size_t>(n), "EAP-PEAPv%d Phase2 method=%s\n",
                           data->peap_version, data->tun.phase2_method->name);
    // On truncation the inner method line is dropped and only the TLS status length is returned.
    if (m < 0 || static_cast<size_t>(m) >= size - static_cast<size_t>(n)) return n;
    n += m;
  }
  return n;
}

int peapHasReauthData(eap_peer_machine*, void* priv) {
  return eap_tls_tunnel_has_reauth_data(&static_cast<eap_peap_data*>(priv)->tun);
}

void peapDeinitForReauth(eap_peer_machine*, void* priv) {
  auto* data = static_cast<eap_peap_data*>(priv);
  eap_tls_tunnel_deinit_for_reauth(&data->tun);
  // Cleared so the next session's key falls back to the tunnel key unless a new binding is
  // verified.
  data->crypto_binding_used = 0;
}

void* peapInitForReauth(eap_peer_machine* sm, void* priv) {
  auto* data = static_cast<eap_peap_data*>(priv);
  // On failure the whole state is freed, so the caller must not use priv again after a null
  // return.
  if (eap_tls_tunnel_reauth(sm, &data->tun) != 0) {
    peapDeinit(sm, data);
    return nullptr;
  }
  // The inner method flags are reset so that deriveCmk can take its resumption path when no inner
  // method runs in the new session.
  data->phase2_eap_success = 0;
  data->phase2_eap_started = 0;
  sm->peap_done = 0;
  return data;
}

}  // namespace

// Each round computes HMAC-SHA1(key, previous block | label | seed | tail), where the first round
// uses an empty previous block. Version 0's tail is the counter followed by two zero bytes; later
// versions use the low byte of out_len, then the counter. E.g. 60 bytes take 3 rounds of 20.
int eap_peap_prf_plus(int version, const uint8_t* key, size_t key_len, const char* label, const uint8_t* seed,
                      size_t seed_len, uint8_t* out, size_t out_len) {
  uint8_t block[SHA1_LEN];
  uint8_t tail[3] = {};
  size_t done = 0;
  for (uint8_t counter = 1; done < out_len; counter++) {
    size_t tail_len = 3;
    if (version == 0) {
      tail[0] = counter;
      tail[1] = tail[2] = 0;
    } else {
      tail[0] = static_cast<uint8_t>(out_len);
      tail[1] = counter;
      tail_len = 2;
    }
    const uint8_t* addr[] = {block, reinterpret_cast<const uint8_t*>(label), seed, tail};
    const size_t len[] = {done ? sizeof block : 0, strlen(label), seed_len, tail_len};
    if (crypto_hmac_sha1_vector(key, key_len, 4, addr, len, block) != 0) return -1;
    // The last round copies only what is still missing, e.g. 8 of 20 bytes for 128 bytes of
    // output.
    const size_t n = out_len - done < sizeof block ? out_len - done : sizeof block;
    memcpy(out + done, block, n);
    done += n;
    // The one-byte counter allows at most 255 rounds (5100 bytes); longer requests fail instead of
    // letting the counter wrap.
    if (counter == 255 && done < out_len) return -1;
  }
  wpa_wipe(block, sizeof block);
  return 0;
}

// Runs one inner packet through a temporary method instance that has a given version and a given
// 64-byte tunnel key, framed as a request with outer id 1; the result codes are those of
// handleInner, and the instance is freed before returning.
int eap_peap_inner_packet(eap_peer_machine* sm, int version, const uint8_t* tunnel_key, const uint8_t* packet,
                          size_t len, eap_method_result* ret, wpa_bytebuf** answer) {
  *answer = nullptr;
  auto* data = static_cast<eap_peap_data*>(peapInit(sm));
  if (!data) return -1;
  data->peap_version = version;
  data->tun.key_data = static_cast<uint8_t*>(malloc(PEAP_TUNNEL_KEY_LEN));
  wpa_bytebuf* inner = wpa_bytebuf_from_data(packet, len);
  int res = -1;
  if (data->tun.key_data && inner) {
    memcpy(data->tun.key_data, tunnel_key, PEAP_TUNNEL_KEY_LEN);
    inner = frameInner(data, EAP_CODE_REQUEST, 1, inner);
    if (inner) res = handleInner(sm, data, ret, inner, answer);
  } else {
    wpa_bytebuf_release(inner);
  }
  peapDeinit(sm, data);
  return res;
}

// Method table entry; the EAP framework calls these functions, and the reauth pair is expected to
// run between has_reauth_data and the next process.
const eap_method_desc eap_method_peap = {
    .vendor = EAP_VENDOR_IETF,
    .method = EAP_TYPE_PEAP,
    .name = "PEAP",
    .init = peapInit,
    .deinit = peapDeinit,
    .process = peapProcess,
    .is_key_available = peapIsKeyAvailable,
    .get_key = peapGetKey,
    .get_status = peapGetStatus,
    .has_reauth_data = peapHasReauthData,
    .deinit_for_reauth = peapDeinitForReauth,
    .init_for_reauth = peapInitForReauth,
    .version = EAP_METHOD_VERSION,
    .get_session_id = peapGetSessionId,
};
