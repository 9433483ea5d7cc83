// EAP-FAST (version 1) with PAC provisioning: a TLS tunnel resumed from a PAC sent as the session
// ticket, or, without a PAC and when allowed, an anonymous or server-authenticated tunnel in which
// the server hands one over; inside, TLVs carry the inner EAP method, the results, a crypto binding
// per inner method and the PACs.
#include "eap_methods/eap_fast.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap_methods/eap_fast_pac.h"
#include "eap_methods/methods.h"
#include "eap/eap_common.h"
#include "eap_methods/eap_tls_common.h"
#include "utils/bytebuf.h"
#include "utils/os.h"

namespace {

// Bits of the fast_provisioning value in phase1: 1 allows anonymous provisioning, 2 authenticated
// provisioning, and 3 both.
enum { PROVISION_ANONYMOUS = 1, PROVISION_AUTHENTICATED = 2 };
// Ten PACs are kept unless phase1 sets fast_max_pac_list_len; the ISK is 32 bytes; the two
// MS-CHAPv2 challenges taken from the key block are 16 bytes each.
enum { DEFAULT_PAC_LIST_LEN = 10, ISK_LEN = 32, CHALLENGE_LEN = 16 };
// 35 is the TLS session ticket extension, which carries the PAC-Opaque; START_A_ID_TLV is the TLV
// type the Start data's A-ID may come wrapped in.
enum { HELLO_EXT_SESSION_TICKET = 35, START_A_ID_TLV = 4 };

// One run's state. simck advances with each accepted crypto binding. key_block_p exists only while
// anonymous provisioning feeds the inner MS-CHAPv2 its challenges. pending_phase2_req is a
// decrypted message held until the operator answers a credential request. pending_resp is a
// handshake response held during an external certificate check.
struct eap_fast_data {
  eap_tls_common_data ssl;
  int fast_version;
  const eap_method_desc* phase2_method;
  void* phase2_priv;
  int phase2_success;
  eap_method_type phase2_type;
  eap_method_type* phase2_types;
  size_t num_phase2_types;
  uint8_t* key_block_p;  // EAP_FAST_KEY_BLOCK_LEN bytes, during anonymous provisioning
  int provisioning_allowed;
  int provisioning;
  int anon_provisioning;
  uint8_t key_data[EAP_FAST_KEY_LEN];  // MSK
  uint8_t* session_id;
  size_t id_len;
  uint8_t emsk[EAP_FAST_KEY_LEN];
  int success;
  eap_fast_pac* pac;
  eap_fast_pac* current_pac;
  size_t max_pac_list_len;
  int use_pac_binary_format;
  uint8_t simck[EAP_FAST_SIMCK_LEN];
  wpa_bytebuf* pending_phase2_req;
  wpa_bytebuf* pending_resp;
};

// Big-endian 16-bit read; callers check that two bytes are there.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Only marks the outcome: callers may still send a response, such as a Result TLV or an
// acknowledgement.
void fail(eap_method_result* ret) {
  ret->methodState = EAP_METHOD_DONE;
  ret->decision = EAP_DECISION_FAIL;
}

// Appends bytes to a growing buffer (made on first use); -1 when memory runs out.
int append(wpa_bytebuf** buf, const void* bytes, size_t n) {
  if (wpa_bytebuf_reserve(buf, n) != 0) return -1;
  wpa_bytebuf_append_data(*buf, bytes, n);
  return 0;
}

// A TLV header is the type (with any mandatory bit the caller adds) and the value length, both
// big-endian, 4 bytes in all.
int appendTlvHeader(wpa_bytebuf** buf, uint16_t type, uint16_t len) {
  const uint8_t hdr[] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(len)};
  return append(buf, hdr, sizeof hdr);
}

// Always mandatory, with a 2-byte value: a zero high byte and the status in the low byte.
int appendResult(wpa_bytebuf** buf, int status, bool intermediate) {
  const uint16_t type = EAP_FAST_TLV_MANDATORY | (intermediate ? EAP_FAST_TLV_INTERMEDIATE_RESULT : EAP_FAST_TLV_RESULT);
  const uint8_t value[] = {0, static_cast<uint8_t>(status)};
  if (appendTlvHeader(buf, type, 2) != 0) return -1;
  return append(buf, value, sizeof value);
}

// The keys are searched anywhere in phase1; 18 and 22 are the lengths of "fast_provisioning=" and
// "fast_max_pac_list_len=". A list length of 0, a negative one or an unparsable one becomes 1, and
// an unparsable provisioning value disables provisioning (atoi gives 0).
void readOptions(eap_fast_data* data, const char* phase1) {
  if (!phase1) return;
  if (const char* v = strstr(phase1, "fast_provisioning=")) data->provisioning_allowed = atoi(v + 18);
  if (const char* v = strstr(phase1, "fast_max_pac_list_len=")) {
    const long n = strtol(v + 22, nullptr, 10);
    data->max_pac_list_len = n > 0 ? static_cast<size_t>(n) : 1;
  }
  if (strstr(phase1, "fast_pac_format=binary")) data->use_pac_binary_format = 1;
}

// The key block holds S-IMCK[0] and the inner challenges, so it is wiped before it is freed.
void clearKeyBlock(eap_fast_data* data) {
  if (data->key_block_p) wpa_clear_free(data->key_block_p, EAP_FAST_KEY_BLOCK_LEN);
  data->key_block_p = nullptr;
}

// Both pointers are cleared so the next EAP-Payload of any type can start a fresh inner method;
// phase2_type is reset by the caller where needed.
void endInner(eap_peer_machine* sm, eap_fast_data* data) {
  if (data->phase2_priv && data->phase2_method) data->phase2_method->deinit(sm, data->phase2_priv);
  data->phase2_priv = nullptr;
  data->phase2_method = nullptr;
}

// Also releases records that newData, fastInit and eap_fast_tunnel_message built only in part; the
// whole record is wiped because it holds the MSK, the EMSK and S-IMCK.
void fastDeinit(eap_peer_machine* sm, void* priv) {
  auto* data = static_cast<eap_fast_data*>(priv);
  if (!data) return;
  endInner(sm, data);
  free(data->phase2_types);
  eap_tls_common_free(sm, &data->ssl);
  eap_fast_free_pac_list(data->pac);
  clearKeyBlock(data);
  free(data->session_id);
  wpa_bytebuf_release_clear(data->pending_phase2_req);
  wpa_bytebuf_release(data->pending_resp);
  wpa_clear_free(data, sizeof *data);
}

// With a PAC in use the master secret comes from its PAC-Key.
int ticketHook(void* ctx, const uint8_t*, size_t, const uint8_t* client_random, const uint8_t* server_random,
               uint8_t* master_secret) {
  auto* data = static_cast<eap_fast_data*>(ctx);
  if (!data->current_pac) return 0;
  // The seed is server_random followed by client_random (32 + 32 bytes); T-PRF keyed with the
  // PAC-Key yields the 48-byte master secret. The return is 1 only when that secret was written;
  // it is 0 when no PAC is in use or T-PRF fails.
  uint8_t seed[64];
  memcpy(seed, server_random, 32);
  memcpy(seed + 32, client_random, 32);
  const int res = crypto_t_prf(data->current_pac->pac_key, EAP_FAST_PAC_KEY_LEN, "PAC to master secret label hash",
                               seed, sizeof seed, master_secret, 48);
  return res == 0 ? 1 : 0;
}

// phase1's fast_pac_format=binary selects the binary PAC file format; otherwise the text format is
// used, both for loading and for saving.
int loadPacs(eap_peer_machine* sm, eap_fast_data* data, const char* pac_file) {
  return data->use_pac_binary_format ? eap_fast_load_pac_binary(sm, &data->pac, pac_file)
                                     : eap_fast_load_pac_text(sm, &data->pac, pac_file);
}

int savePacs(eap_peer_machine* sm, eap_fast_data* data, const char* pac_file) {
  return data->use_pac_binary_format ? eap_fast_save_pac_binary(sm, data->pac, pac_file)
                                     : eap_fast_save_pac_text(sm, data->pac, pac_file);
}

// The record without a TLS connection: options, inner list, PAC list.
eap_fast_data* newData(eap_peer_machine* sm, const eap_peer_config* config) {
  // Defaults are set before phase1 is read so its options can override them; "auth=" in phase2
  // gives the inner methods that processPayload may pick from.
  auto* data = static_cast<eap_fast_data*>(wpa_alloc_zeroed(sizeof(eap_fast_data)));
  if (!data) return nullptr;
  data->fast_version = EAP_FAST_VERSION;
  data->max_pac_list_len = DEFAULT_PAC_LIST_LEN;
  readOptions(data, config ? config->phase1 : nullptr);
  if (eap_tls_common_parse_methods(config, "auth=", &data->phase2_types, &data->num_phase2_types) != 0) {
    fastDeinit(sm, data);
    return nullptr;
  }
  return data;
}

// A pac_file is required even when it holds no PACs yet. The ticket hook is installed before any
// handshake so a resumed session takes its master secret from the PAC.
void* fastInit(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return nullptr;
  eap_fast_data* data = newData(sm, config);
  if (!data) return nullptr;
  if (eap_tls_common_init(sm, &data->ssl, config, EAP_TYPE_FAST) != 0 ||
      tls_conn_set_ticket_hook(data->ssl.ssl_ctx, data->ssl.conn, ticketHook, data) != 0 || !config->pac_file ||
      loadPacs(sm, data, config->pac_file) != 0) {
    fastDeinit(sm, data);
    return nullptr;
  }
  tls_conn_enable_workaround(data->ssl.ssl_ctx, data->ssl.conn);
  // The loaded list is trimmed to the configured length before the check below; an empty list is
  // allowed only when provisioning can obtain a PAC.
  eap_fast_limit_pac_list(&data->pac, data->max_pac_list_len);
  if (!data->pac && !data->provisioning_allowed) {
    fastDeinit(sm, data);
    return nullptr;
  }
  return data;
}

// ISK from the inner method: its key (MSCHAPv2's halves swapped), zeros when it offers none.
int innerKey(eap_peer_machine* sm, eap_fast_data* data, uint8_t* isk) {
  memset(isk, 0, ISK_LEN);
  const eap_method_desc* m = data->phase2_method;
  if (!m || !data->phase2_priv || (!m->is_key_available && !m->get_key)) return 0;
  if (!m->get_key || (m->is_key_available && !m->is_key_available(sm, data->phase2_priv))) return -1;
  size_t len = 0;
  uint8_t* key = m->get_key(sm, data->phase2_priv, &len);
  if (!key) return -1;
  if (m->vendor == EAP_VENDOR_IETF && m->method == EAP_TYPE_MSCHAPV2 && len == ISK_LEN) {
    memcpy(isk, key + 16, 16);
    memcpy(isk + 16, key, 16);
  } else {
    memcpy(isk, key, len < static_cast<size_t>(ISK_LEN) ? len : static_cast<size_t>(ISK_LEN));
  }
  wpa_clear_free(key, len);
  return 0;
}

// HMAC-SHA1(CMK, the TLV with its compound MAC zeroed).
int bindingMac(const uint8_t* cmk, const uint8_t* tlv, size_t len, uint8_t* mac) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(len));
  if (!copy) return -1;
  memcpy(copy, tlv, len);
  memset(copy + 40, 0, SHA1_LEN);
  const int res = crypto_hmac_sha1(cmk, EAP_FAST_CMK_LEN, copy, len, mac);
  free(copy);
  return res;
}

// A received binding request: checked, then answered in *resp. -1 when it is not accepted or
// does not match; -2 when the keys cannot be derived (the method ends).
int processBinding(eap_peer_machine* sm, eap_fast_data* data, eap_method_result* ret, const uint8_t* tlv, size_t len,
                   wpa_bytebuf** resp) {
  // value[0] is reserved, value[1] the version, value[2] the received version, value[3] the
  // sub-type (0 for a request); the nonce follows at value+4 and the MAC at value+36.
  const uint8_t* value = tlv + 4;
  if (value[1] != EAP_FAST_VERSION || value[2] != EAP_FAST_VERSION || value[3] != 0) return -1;
  uint8_t isk[ISK_LEN];
  if (innerKey(sm, data, isk) != 0) return -1;
  uint8_t imck[EAP_FAST_SIMCK_LEN + EAP_FAST_CMK_LEN];
  // IMCK[j] = T-PRF(S-IMCK[j-1], label, ISK): its first EAP_FAST_SIMCK_LEN bytes become the next
  // S-IMCK and the rest is the CMK that keys both MACs.
  int res = crypto_t_prf(data->simck, EAP_FAST_SIMCK_LEN, "Inner Methods Compound Keys", isk, sizeof isk, imck,
                         sizeof imck);
  wpa_wipe(isk, sizeof isk);
  if (res != 0) return -1;
  const uint8_t* cmk = imck + EAP_FAST_SIMCK_LEN;
  uint8_t mac[SHA1_LEN];
  if (bindingMac(cmk, tlv, len, mac) != 0 || wpa_const_time_compare(mac, value + 36, SHA1_LEN) != 0) {
    wpa_wipe(imck, sizeof imck);
    return -1;
  }
  // S-IMCK advances only after the MAC matched, so a rejected binding leaves the key chain where
  // it was.
  memcpy(data->simck, imck, EAP_FAST_SIMCK_LEN);
  // The MSK and EMSK come only from a tunnel that authenticated the server and an inner method
  // that succeeded; on a derivation failure the inner success is withdrawn.
  if (!data->anon_provisioning && data->phase2_success) {
    if (crypto_t_prf(data->simck, EAP_FAST_SIMCK_LEN, "Session Key Generating Function", nullptr, 0, data->key_data,
                     EAP_FAST_KEY_LEN) != 0 ||
        crypto_t_prf(data->simck, EAP_FAST_SIMCK_LEN, "Extended Session Key Generating Function", nullptr, 0,
                     data->emsk, EAP_FAST_KEY_LEN) != 0) {
      wpa_wipe(imck, sizeof imck);
      data->phase2_success = 0;
      fail(ret);
      return -2;
    }
    data->success = 1;
    free(data->session_id);
    data->session_id = eap_tls_common_session_id(sm, &data->ssl, EAP_TYPE_FAST, &data->id_len);
  }
  // Zero-filled, so the MAC field is zero when the answer is MACed. The length fits in byte 3, the
  // received version echoes the server's, the sub-type 1 marks a response, and the nonce is the
  // server's plus one.
  uint8_t answer[EAP_FAST_BINDING_TOTAL] = {};
  answer[0] = (EAP_FAST_TLV_MANDATORY | EAP_FAST_TLV_CRYPTO_BINDING) >> 8;
  answer[1] = EAP_FAST_TLV_CRYPTO_BINDING;
  answer[3] = EAP_FAST_BINDING_LEN;
  answer[5] = EAP_FAST_VERSION;
  answer[6] = value[1];
  answer[7] = 1;  // response
  eap_fast_next_nonce(value + 4, answer + 8);
  res = bindingMac(cmk, answer, sizeof answer, answer + 40);
  wpa_wipe(imck, sizeof imck);
  if (res != 0) return -1;
  return append(resp, answer, sizeof answer);
}

// The inner EAP request of an EAP-Payload TLV. 0 with the wrapped answer appended, 1 when the
// message is held for a credential, -1 when the method ends.
int processPayload(eap_peer_machine* sm, eap_fast_data* data, eap_method_result* ret, const uint8_t* pkt, size_t len,
                   wpa_bytebuf** resp) {
  // The inner packet must be a Request whose length field covers at least code, id, length and
  // type and fits in the TLV; bytes past that length are dropped. For example, a 12-byte TLV whose
  // EAP length is 9 passes its first 9 bytes on.
  if (len < 5 || pkt[0] != EAP_CODE_REQUEST || be16(pkt + 2) < 5 || be16(pkt + 2) > len) {
    fail(ret);
    return -1;
  }
  len = be16(pkt + 2);
  const uint8_t id = pkt[1];
  const uint8_t type = pkt[4];
  wpa_bytebuf* answer = nullptr;
  if (type == EAP_TYPE_IDENTITY) {
    answer = eap_build_identity_response(sm, id, 1);
  } else {
    // A request for a different type ends the current inner method; the type is then matched
    // against the auth= list, and anonymous provisioning accepts only MS-CHAPv2.
    if (data->phase2_priv && data->phase2_type.method != type) {
      endInner(sm, data);
      data->phase2_type.method = EAP_TYPE_NONE;
    }
    if (data->phase2_type.vendor == EAP_VENDOR_IETF && data->phase2_type.method == EAP_TYPE_NONE) {
      for (size_t i = 0; i < data->num_phase2_types; i++) {
        const eap_method_type& t = data->phase2_types[i];
        if (t.vendor != EAP_VENDOR_IETF || t.method != type) continue;
        if (data->anon_provisioning && type != EAP_TYPE_MSCHAPV2) continue;
        data->phase2_type = t;
        break;
      }
    }
    // When no allowed type matches, a Nak lists the allowed types, and the server may propose
    // another one.
    if (type == EAP_TYPE_NONE || data->phase2_type.method != type) {
      eap_tls_common_build_nak(data->phase2_types, data->num_phase2_types, id, &answer);
    } else {
      if (!data->phase2_priv) {
        data->phase2_method = eap_find_method(EAP_VENDOR_IETF, type);
        if (data->phase2_method && data->phase2_method->init) {
          // During anonymous provisioning the inner MS-CHAPv2 takes its authenticator challenge
          // from the key block right after S-IMCK[0], and its peer challenge from the 16 bytes
          // after that. The challenges and init_phase2 are set only around init, so later inits do
          // not see them.
          if (data->key_block_p) {
            sm->auth_challenge = data->key_block_p + EAP_FAST_SIMCK_LEN;
            sm->peer_challenge = data->key_block_p + EAP_FAST_SIMCK_LEN + CHALLENGE_LEN;
          }
          sm->init_phase2 = 1;
          data->phase2_priv = data->phase2_method->init(sm);
          sm->init_phase2 = 0;
          sm->auth_challenge = nullptr;
          sm->peer_challenge = nullptr;
        }
      }
      if (!data->phase2_method || !data->phase2_priv || !data->phase2_method->process) {
        data->phase2_method = nullptr;
        fail(ret);
        return -1;
      }
      wpa_bytebuf* inner = wpa_bytebuf_from_data(pkt, len);
      if (!inner) {
        fail(ret);
        return -1;
      }
      eap_method_result iret{};
      answer = data->phase2_method->process(sm, data->phase2_priv, &iret, inner);
      wpa_bytebuf_release(inner);
      if (eap_tls_result_success(&iret)) data->phase2_success = 1;
      // An inner failure still sends the inner response, and the outer method is marked failed.
      if (answer && iret.methodState == EAP_METHOD_DONE && iret.decision == EAP_DECISION_FAIL) fail(ret);
    }
  }
  // With no answer, a pending credential request makes the caller hold the message (1) rather than
  // fail.
  if (!answer) {
    if (eap_credential_pending(eap_get_network_settings(sm))) return 1;
    fail(ret);
    return -1;
  }
  // The answer is wrapped in a mandatory EAP-Payload TLV; more than 0xffff bytes cannot fit its
  // length field. A 6-byte inner answer gives a TLV header with length 6, followed by those 6
  // bytes.
  const size_t n = wpa_bytebuf_len(answer);
  int res = n > 0xffff ? -1 : appendTlvHeader(resp, EAP_FAST_TLV_MANDATORY | EAP_FAST_TLV_EAP_PAYLOAD,
                                              static_cast<uint16_t>(n));
  if (res == 0) res = append(resp, wpa_bytebuf_head(answer), n);
  wpa_bytebuf_release_clear(answer);
  return res;
}

// A good PAC is kept and saved; its acknowledgement appended. -1 for a malformed PAC TLV.
int processPac(eap_peer_machine* sm, eap_fast_data* data, eap_method_result* ret, const uint8_t* pac, size_t len,
               wpa_bytebuf** resp) {
  // The entry's pointers refer into the received TLV, so it is used only within this call; it is
  // wiped afterwards because it holds a PAC-Key copy.
  eap_fast_pac entry{};
  if (eap_fast_parse_pac_tlv(pac, len, &entry) != 0) return -1;
  const eap_peer_config* config = eap_get_network_settings(sm);
  // The list is trimmed and written back to the PAC file only when the PAC was added; the
  // file-write result does not change the outcome.
  if (eap_fast_add_pac(&data->pac, &data->current_pac, &entry) == 0) {
    eap_fast_limit_pac_list(&data->pac, data->max_pac_list_len);
    if (config && config->pac_file) savePacs(sm, data, config->pac_file);
  }
  wpa_wipe(&entry, sizeof entry);
  // A PAC from an anonymous tunnel cannot authenticate this run, so the run fails with the
  // expected-failure flag set, and the next run can use the new PAC. Authenticated provisioning
  // and a PAC refresh only reach conditional success.
  if (data->provisioning) {
    if (data->anon_provisioning) {
      data->success = 0;
      ret->decision = EAP_DECISION_FAIL;
    } else {
      ret->decision = EAP_DECISION_COND_SUCC;
    }
    sm->flags |= EAP_FLAG_EXPECTED_FAILURE;
  } else {
    ret->decision = EAP_DECISION_COND_SUCC;
  }
  ret->methodState = EAP_METHOD_DONE;
  // A PAC TLV of 6 bytes holding one PAC-Acknowledgement attribute of 2 bytes with the success
  // status.
  static const uint8_t ack[] = {(EAP_FAST_TLV_MANDATORY | EAP_FAST_TLV_PAC) >> 8, EAP_FAST_TLV_PAC, 0, 6,
                                0, PAC_ATTR_PAC_ACKNOWLEDGEMENT, 0, 2, 0, EAP_FAST_RESULT_SUCCESS};
  return append(resp, ack, sizeof ack);
}

// One decrypted tunnel message (taken over): -1 no answer, 0 the plain-text TLVs in *plain, -2 a
// processing error.
int processTunnel(eap_peer_machine* sm, eap_fast_data* data, eap_method_result* ret, wpa_bytebuf* msg,
                  wpa_bytebuf** plain) {
  *plain = nullptr;
  // Fewer than 4 bytes cannot hold a single TLV header, so no TLV is read.
  if (wpa_bytebuf_len(msg) < 4) {
    wpa_bytebuf_release_clear(msg);
    return -2;
  }
  eap_fast_tlv_parse tlv{};
  const int parsed = eap_fast_parse_tlvs(wpa_bytebuf_head(msg), wpa_bytebuf_len(msg), &tlv);
  if (parsed == -1) {
    wpa_bytebuf_release_clear(msg);
    return -1;
  }
  wpa_bytebuf* body = nullptr;  // the answer's TLVs after the leading Result
  int res = 0;
  // An unknown mandatory TLV is answered only by a NAK TLV: a 4-byte zero vendor ID, then the
  // 2-byte type that was refused.
  if (parsed == -2) {
    res = appendTlvHeader(&body, EAP_FAST_TLV_MANDATORY | EAP_FAST_TLV_NAK, 6);
    const uint8_t nak[] = {0, 0, 0, 0, static_cast<uint8_t>(tlv.nak_type >> 8), static_cast<uint8_t>(tlv.nak_type)};
    if (res == 0) res = append(&body, nak, sizeof nak);
    wpa_bytebuf_release_clear(msg);
    *plain = body;
    return res == 0 ? 0 : -2;
  }
  // A failure Result or Intermediate-Result is echoed as failure and everything else in the
  // message is ignored.
  if (tlv.result == EAP_FAST_RESULT_FAILURE || tlv.iresult == EAP_FAST_RESULT_FAILURE) {
    if (tlv.result == EAP_FAST_RESULT_FAILURE) res = appendResult(&body, EAP_FAST_RESULT_FAILURE, false);
    if (res == 0 && tlv.iresult == EAP_FAST_RESULT_FAILURE) res = appendResult(&body, EAP_FAST_RESULT_FAILURE, true);
    wpa_bytebuf_release_clear(msg);
    *plain = body;
    return res == 0 ? 0 : -2;
  }

  bool failed = false;
  if (tlv.crypto_binding) {
    const int b = processBinding(sm, data, ret, tlv.crypto_binding, tlv.crypto_binding_len, &body);
    if (b == -2) {
      wpa_bytebuf_release_clear(msg);
      wpa_bytebuf_release_clear(body);
      return -2;
    }
    if (b != 0) failed = true;
  }
  // An Intermediate-Result success is confirmed only when no crypto binding in the same message
  // was rejected.
  if (tlv.iresult == EAP_FAST_RESULT_SUCCESS) {
    res |= appendResult(&body, failed ? EAP_FAST_RESULT_FAILURE : EAP_FAST_RESULT_SUCCESS, true);
  }
  if (tlv.eap_payload) {
    const int p = processPayload(sm, data, ret, tlv.eap_payload, tlv.eap_payload_len, &body);
    // On 1 the whole decrypted message moves into pending_phase2_req; processPhase2 replays it
    // once the credential arrives, so no response goes out now.
    if (p == 1) {
      wpa_bytebuf_release_clear(data->pending_phase2_req);
      data->pending_phase2_req = msg;  // answered once the operator has given the credential
      wpa_bytebuf_release_clear(body);
      return -1;
    }
    if (p < 0) {
      wpa_bytebuf_release_clear(msg);
      wpa_bytebuf_release_clear(body);
      return -1;
    }
  }
  bool pacReceived = false;
  if (tlv.pac) {
    // A PAC is accepted only alongside a success Result; otherwise the run is failed.
    if (tlv.result != EAP_FAST_RESULT_SUCCESS) {
      failed = true;
    } else {
      pacReceived = true;
      processPac(sm, data, ret, tlv.pac, tlv.pac_len, &body);
    }
  }
  // After authenticated provisioning succeeds without a PAC, a Request-Action TLV (value 1) and a
  // PAC TLV with a PAC-Type attribute ask the server for a Tunnel PAC.
  if (data->provisioning && !data->anon_provisioning && !data->current_pac && !pacReceived &&
      (tlv.iresult == EAP_FAST_RESULT_SUCCESS || tlv.result == EAP_FAST_RESULT_SUCCESS)) {
    static const uint8_t request[] = {0, EAP_FAST_TLV_REQUEST_ACTION, 0, 2, 0, 1,
                                      0, EAP_FAST_TLV_PAC, 0, 6, 0, PAC_ATTR_PAC_TYPE, 0, 2, 0, PAC_TYPE_TUNNEL_PAC};
    res |= append(&body, request, sizeof request);
  }
  wpa_bytebuf* out = nullptr;
  if (failed) {
    res |= appendResult(&out, EAP_FAST_RESULT_FAILURE, false);
  } else if (tlv.result == EAP_FAST_RESULT_SUCCESS) {
    res |= appendResult(&out, EAP_FAST_RESULT_SUCCESS, false);
  }
  // Success needs a success Result, an accepted crypto binding in the same message and a
  // successful inner method. Provisioning ends in MAY_CONT so a PAC can still follow; anonymous
  // provisioning always fails with the failure expected.
  if (tlv.result == EAP_FAST_RESULT_SUCCESS && !failed && tlv.crypto_binding && data->phase2_success) {
    if (!data->anon_provisioning) {
      ret->methodState = data->provisioning ? EAP_METHOD_MAY_CONT : EAP_METHOD_DONE;
      ret->decision = EAP_DECISION_UNCOND_SUCC;
    } else {
      fail(ret);
      sm->flags |= EAP_FLAG_EXPECTED_FAILURE;
    }
  }
  wpa_bytebuf_release_clear(msg);
  if (body) res |= append(&out, wpa_bytebuf_head(body), wpa_bytebuf_len(body));
  wpa_bytebuf_release_clear(body);
  // An empty buffer is made when nothing is answered, so a return of 0 always comes with a buffer
  // in *plain.
  if (!out) res |= wpa_bytebuf_reserve(&out, 0);
  // Any append failure is collected in res by OR, and the partial answer is discarded.
  if (res != 0) {
    wpa_bytebuf_release_clear(out);
    return -2;
  }
  *plain = out;
  return 0;
}

// Tunnel data of a request: 0 with the response (or none) in *out, 1 for an acknowledgement, -1
// a processing error.
int processPhase2(eap_peer_machine* sm, eap_fast_data* data, eap_method_result* ret, uint8_t id,
                  const wpa_bytebuf* in_data, wpa_bytebuf** out) {
  *out = nullptr;
  // A held message, from a credential wait or from data that came with the handshake, goes before
  // in_data.
  wpa_bytebuf* msg = eap_tls_common_take_held(&data->ssl, &data->pending_phase2_req);
  // With nothing held and no input, eap_tls_common_encrypt is called with no plaintext to build
  // the response.
  if (!msg && wpa_bytebuf_len(in_data) == 0) {
    eap_tls_common_encrypt(sm, &data->ssl, EAP_TYPE_FAST, data->fast_version, id, nullptr, out);
    return 0;
  }
  if (!msg) {
    const int res = eap_tls_common_decrypt(sm, &data->ssl, in_data, &msg);
    // 1 means the decrypted message is still incomplete, so the caller answers with an
    // acknowledgement.
    if (res == 1) return 1;
    if (res < 0) return -1;
  }
  wpa_bytebuf* plain = nullptr;
  const int res = processTunnel(sm, data, ret, msg, &plain);
  if (res == -2) return -1;
  // -1 from processTunnel is a message with no answer: 0 is returned with *out left null.
  if (res == -1) return 0;
  eap_tls_common_send_plain(sm, &data->ssl, EAP_TYPE_FAST, data->fast_version, id, plain, out);
  return 0;
}

// The start request: the A-ID picks the PAC, whose PAC-Opaque goes out as the session ticket;
// without one, provisioning when allowed. -1 when no response can follow.
int processStart(eap_fast_data* data, const uint8_t* pos, size_t left) {
  const uint8_t* a_id = pos;
  size_t a_id_len = left;
  // The A-ID is the value of a leading A-ID TLV whose length fits; otherwise the whole Start data
  // is taken as the A-ID.
  if (left >= 4 && be16(pos) == START_A_ID_TLV && be16(pos + 2) <= left - 4) {
    a_id = pos + 4;
    a_id_len = be16(pos + 2);
  }
  // A Tunnel PAC for that A-ID is preferred to a Machine Authentication PAC.
  data->current_pac = eap_fast_find_pac(data->pac, a_id, a_id_len, PAC_TYPE_TUNNEL_PAC);
  if (!data->current_pac) data->current_pac = eap_fast_find_pac(data->pac, a_id, a_id_len, PAC_TYPE_MACHINE_AUTHENTICATION);
  tls_ctx_handle* ctx = data->ssl.ssl_ctx;
  if (data->current_pac) {
    const eap_fast_pac* pac = data->current_pac;
    // The ticket is the PAC-Opaque as one attribute: a 2-byte type, a 2-byte length and the value.
    // A 100-byte PAC-Opaque gives a 104-byte ticket whose length bytes are 0 and 100; the limit
    // keeps the total within 0xffff.
    if (pac->pac_opaque_len > 0xffff - 4) return -1;
    const size_t n = 4 + pac->pac_opaque_len;
    uint8_t* ticket = static_cast<uint8_t*>(malloc(n));
    if (!ticket) return -1;
    ticket[0] = 0;
    ticket[1] = PAC_ATTR_PAC_OPAQUE;
    ticket[2] = static_cast<uint8_t>(pac->pac_opaque_len >> 8);
    ticket[3] = static_cast<uint8_t>(pac->pac_opaque_len);
    memcpy(ticket + 4, pac->pac_opaque, pac->pac_opaque_len);
    const int res = tls_conn_set_hello_ext(ctx, data->ssl.conn, HELLO_EXT_SESSION_TICKET, ticket, n);
    free(ticket);
    return res == 0 ? 0 : -1;
  }
  if (!data->provisioning_allowed) return -1;
  // The library's cipher identifiers, ended by 0: seven slots fit the anonymous one, the five
  // authenticated ones and the terminator.
  uint8_t ciphers[7];
  size_t count = 0;
  if (data->provisioning_allowed & PROVISION_ANONYMOUS) ciphers[count++] = 4;
  if (data->provisioning_allowed & PROVISION_AUTHENTICATED) {
    static const uint8_t kAuthenticated[] = {5, 3, 6, 2, 1};
    for (uint8_t c : kAuthenticated) ciphers[count++] = c;
  }
  ciphers[count] = 0;
  // An empty session ticket extension is sent, since there is no PAC-Opaque to offer.
  if (tls_conn_set_fast_ciphers(ctx, data->ssl.conn, ciphers) != 0 ||
      tls_conn_set_hello_ext(ctx, data->ssl.conn, HELLO_EXT_SESSION_TICKET, nullptr, 0) != 0) {
    return -1;
  }
  data->provisioning = 1;
  return 0;
}

// The tunnel is up: its kind and keys. -1 when they cannot be derived.
int tunnelEstablished(eap_fast_data* data) {
  char cipher[80];
  const bool named = tls_conn_cipher_name(data->ssl.ssl_ctx, data->ssl.conn, cipher, sizeof cipher) == 0;
  // A provisioning tunnel counts as anonymous unless authenticated provisioning is allowed and the
  // cipher name can be read and contains neither "ADH-" nor "anon"; an unreadable name counts as
  // anonymous.
  data->anon_provisioning =
      data->provisioning && !((data->provisioning_allowed & PROVISION_AUTHENTICATED) && named &&
                              !strstr(cipher, "ADH-") && !strstr(cipher, "anon"));
  clearKeyBlock(data);
  if (!data->anon_provisioning) {
    // Outside anonymous provisioning only S-IMCK[0] is taken from the TLS keys.
    return tls_conn_derive_fast_key(data->ssl.ssl_ctx, data->ssl.conn, data->simck, EAP_FAST_SIMCK_LEN);
  }
  // In anonymous provisioning the whole key block is kept: its first EAP_FAST_SIMCK_LEN bytes are
  // S-IMCK[0], and the inner challenges follow them.
  data->key_block_p = static_cast<uint8_t*>(malloc(EAP_FAST_KEY_BLOCK_LEN));
  if (!data->key_block_p ||
      tls_conn_derive_fast_key(data->ssl.ssl_ctx, data->ssl.conn, data->key_block_p, EAP_FAST_KEY_BLOCK_LEN) != 0) {
    clearKeyBlock(data);
    return -1;
  }
  memcpy(data->simck, data->key_block_p, EAP_FAST_SIMCK_LEN);
  return 0;
}

wpa_bytebuf* fastProcess(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<eap_fast_data*>(priv);
  eap_tls_request r;
  wpa_bytebuf* in = eap_tls_common_take_request(sm, &data->ssl, EAP_TYPE_FAST, ret, req, &r);
  if (!in) return nullptr;
  const uint8_t id = r.id;
  if (r.flags & EAP_TLS_FLAGS_START) {
    const int version = r.flags & EAP_TLS_VERSION_MASK;
    // The version used is the lower of the server's and this peer's.
    if (version < data->fast_version) data->fast_version = version;
    if (processStart(data, r.start_data, r.start_len) != 0) {
      wpa_bytebuf_release(in);
      fail(ret);
      return nullptr;
    }
  }
  wpa_bytebuf* resp = nullptr;
  int res = 0;
  if (!tls_conn_is_established(data->ssl.ssl_ctx, data->ssl.conn)) {
    wpa_bytebuf* released = nullptr;
    // While an external server-certificate check is under way, the held response may be released
    // here in place of new handshake work.
    if (eap_tls_common_ext_cert_check(sm, &data->pending_resp, ret, &released)) {
      wpa_bytebuf_release(in);
      return released;
    }
    res = eap_tls_common_process(sm, &data->ssl, EAP_TYPE_FAST, data->fast_version, id, in, &resp);
    wpa_bytebuf_release(in);
    // A failed handshake may still return a response from eap_tls_common_process, which is sent
    // with the failure.
    if (res < 0) {
      fail(ret);
      return resp;
    }
    // Keys are derived as soon as the handshake completes, before any tunnel data is processed.
    if (tls_conn_is_established(data->ssl.ssl_ctx, data->ssl.conn) && tunnelEstablished(data) != 0) {
      wpa_bytebuf_release_clear(resp);
      fail(ret);
      return nullptr;
    }
    // On 2, resp holds tunnel data that came with the handshake: it is held and run through the
    // phase-2 path at once with no new input.
    if (res == 2) {
      wpa_bytebuf_release_clear(data->pending_phase2_req);
      data->pending_phase2_req = resp;
      resp = nullptr;
      res = processPhase2(sm, data, ret, id, nullptr, &resp);
    } else if (sm->flags & EAP_FLAG_EXT_CERT_PENDING) {
      if (res == 1) resp = eap_tls_common_build_ack(id, EAP_TYPE_FAST, data->fast_version);
      wpa_bytebuf_release(data->pending_resp);
      data->pending_resp = resp;
      return nullptr;
    }
  } else {
    res = processPhase2(sm, data, ret, id, in, &resp);
    wpa_bytebuf_release(in);
  }
  // A phase-2 processing error fails the method but still answers with an acknowledgement.
  if (res < 0) {
    wpa_bytebuf_release(resp);
    fail(ret);
    return eap_tls_common_build_ack(id, EAP_TYPE_FAST, data->fast_version);
  }
  return eap_tls_common_answer(res, resp, id, EAP_TYPE_FAST, data->fast_version);
}

// success is set only by an accepted crypto binding that derived the keys, and is cleared when a
// PAC arrives in an anonymous tunnel.
int fastIsKeyAvailable(eap_peer_machine*, void* priv) { return static_cast<eap_fast_data*>(priv)->success; }

// Returns a malloc() copy that the caller frees, or null before success, with *len left unchanged
// in that case.
uint8_t* copyKey(const uint8_t* key, int success, size_t n, size_t* len) {
  if (!success) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(malloc(n));
  if (!out) return nullptr;
  memcpy(out, key, n);
  *len = n;
  return out;
}

uint8_t* fastGetKey(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_fast_data*>(priv);
  return copyKey(data->key_data, data->success, EAP_FAST_KEY_LEN, len);
}

uint8_t* fastGetEmsk(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_fast_data*>(priv);
  return copyKey(data->emsk, data->success, EAP_FAST_KEY_LEN, len);
}

uint8_t* fastGetSessionId(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_fast_data*>(priv);
  // The session ID exists only once a crypto binding derived the keys.
  if (!data->session_id) return nullptr;
  return copyKey(data->session_id, data->success, data->id_len, len);
}

int fastGetStatus(eap_peer_machine* sm, void* priv, char* buf, size_t size, int) {
  auto* data = static_cast<eap_fast_data*>(priv);
  int n = eap_tls_common_status_text(sm, &data->ssl, buf, size);
  if (data->phase2_method) {
    const int m = snprintf(buf + n, size - static_cast<size_t>(n), "EAP-FAST Phase2 method=%s\n",
                           data->phase2_method->name);
    // When the phase-2 line does not fit, the length without it is returned.
    if (m < 0 || static_cast<size_t>(m) >= size - static_cast<size_t>(n)) return n;
    n += m;
  }
  return n;
}

}  // namespace

// Pointers in *tlv refer into data. Each TLV type is taken without its mandatory bit, and up to 3
// trailing bytes are ignored. A TLV longer than what is left rejects the whole message (-1). A
// duplicate TLV or a short crypto binding stops parsing with 0 and a failure result or
// intermediate result.
int eap_fast_parse_tlvs(const uint8_t* data, size_t len, eap_fast_tlv_parse* tlv) {
  memset(tlv, 0, sizeof *tlv);
  bool seenRequestAction = false;
  const uint8_t* pos = data;
  size_t left = len;
  while (left >= 4) {
    const uint16_t raw = be16(pos);
    const uint16_t type = raw & EAP_FAST_TLV_TYPE_MASK;
    const size_t tlen = be16(pos + 2);
    if (tlen > left - 4) return -1;
    const uint8_t* value = pos + 4;
    switch (type) {
      case EAP_FAST_TLV_RESULT:
        if (tlv->result) {
          tlv->result = EAP_FAST_RESULT_FAILURE;
          return 0;
        }
        // Success only with at least 2 value bytes equal to EAP_FAST_RESULT_SUCCESS; a 1-byte
        // Result counts as failure.
        tlv->result = tlen >= 2 && be16(value) == EAP_FAST_RESULT_SUCCESS ? EAP_FAST_RESULT_SUCCESS
                                                                          : EAP_FAST_RESULT_FAILURE;
        break;
      case EAP_FAST_TLV_NAK:
        break;  // a refusal of ours would be answered by the server; nothing to do here
      case EAP_FAST_TLV_EAP_PAYLOAD:
        if (tlv->eap_payload) {
          tlv->iresult = EAP_FAST_RESULT_FAILURE;
          return 0;
        }
        tlv->eap_payload = value;
        tlv->eap_payload_len = tlen;
        break;
      case EAP_FAST_TLV_INTERMEDIATE_RESULT:
        if (tlv->iresult) {
          tlv->iresult = EAP_FAST_RESULT_FAILURE;
          return 0;
        }
        tlv->iresult = tlen >= 2 && be16(value) == EAP_FAST_RESULT_SUCCESS ? EAP_FAST_RESULT_SUCCESS
                                                                           : EAP_FAST_RESULT_FAILURE;
        break;
      case EAP_FAST_TLV_PAC:
        if (tlv->pac) {
          tlv->iresult = EAP_FAST_RESULT_FAILURE;
          return 0;
        }
        tlv->pac = value;
        tlv->pac_len = tlen;
        break;
      case EAP_FAST_TLV_CRYPTO_BINDING:
        if (tlv->crypto_binding || tlen < EAP_FAST_BINDING_LEN) {
          tlv->iresult = EAP_FAST_RESULT_FAILURE;
          return 0;
        }
        // The binding keeps its header, and its length counts the 4 header bytes, because the
        // Compound MAC covers the whole TLV.
        tlv->crypto_binding = pos;
        tlv->crypto_binding_len = 4 + tlen;
        break;
      case EAP_FAST_TLV_REQUEST_ACTION:
        if (seenRequestAction) {
          tlv->iresult = EAP_FAST_RESULT_FAILURE;
          return 0;
        }
        seenRequestAction = true;
        // A Request-Action too short to hold its value marks failure, but parsing goes on.
        if (tlen < 2) {
          tlv->iresult = EAP_FAST_RESULT_FAILURE;
        } else {
          tlv->request_action = be16(value);
        }
        break;
      default:
        // An unknown optional TLV is skipped; an unknown mandatory TLV ends parsing with its type
        // kept for the NAK.
        if (raw & EAP_FAST_TLV_MANDATORY) {
          tlv->nak_type = type;
          return -2;
        }
        break;
    }
    pos += 4 + tlen;
    left -= 4 + tlen;
  }
  return 0;
}

namespace {

// Walks attributes of a PAC TLV or of PAC-Info; -1 when one runs past the end.
template <typename Fn>
int walkAttributes(const uint8_t* data, size_t len, Fn&& fn) {
  // The attribute type drops its high bit. Unlike eap_fast_parse_tlvs, 1 to 3 leftover bytes are
  // an error, and a non-zero return from fn stops the walk.
  while (len > 0) {
    if (len < 4) return -1;
    const uint16_t type = be16(data) & 0x7fff;
    const size_t alen = be16(data + 2);
    if (alen > len - 4) return -1;
    if (fn(type, data + 4, alen) != 0) return -1;
    data += 4 + alen;
    len -= 4 + alen;
  }
  return 0;
}

}  // namespace

int eap_fast_parse_pac_tlv(const uint8_t* data, size_t len, eap_fast_pac* pac) {
  memset(pac, 0, sizeof *pac);
  // The PAC type defaults to a Tunnel PAC when PAC-Info carries no PAC-Type attribute.
  pac->pac_type = PAC_TYPE_TUNNEL_PAC;
  bool haveKey = false;
  auto info = [pac](uint16_t type, const uint8_t* value, size_t n) {
    switch (type) {
      case PAC_ATTR_A_ID:
        pac->a_id = const_cast<uint8_t*>(value);
        pac->a_id_len = n;
        break;
      case PAC_ATTR_I_ID:
        pac->i_id = const_cast<uint8_t*>(value);
        pac->i_id_len = n;
        break;
      case PAC_ATTR_A_ID_INFO:
        pac->a_id_info = const_cast<uint8_t*>(value);
        pac->a_id_info_len = n;
        break;
      case PAC_ATTR_PAC_TYPE:
        if (n != 2) return -1;
        pac->pac_type = be16(value);
        break;
      default:
        break;  // the lifetime is read and not used
    }
    return 0;
  };
  const int res = walkAttributes(data, len, [&](uint16_t type, const uint8_t* value, size_t n) {
    switch (type) {
      case PAC_ATTR_PAC_KEY:
        if (n != EAP_FAST_PAC_KEY_LEN) return -1;
        memcpy(pac->pac_key, value, EAP_FAST_PAC_KEY_LEN);
        haveKey = true;
        break;
      case PAC_ATTR_PAC_OPAQUE:
        pac->pac_opaque = const_cast<uint8_t*>(value);
        pac->pac_opaque_len = n;
        break;
      case PAC_ATTR_PAC_INFO:
        pac->pac_info = const_cast<uint8_t*>(value);
        pac->pac_info_len = n;
        // PAC-Info is a nested attribute list that holds the A-ID, the I-ID, the A-ID-Info and the
        // PAC-Type.
        return walkAttributes(value, n, info);
      default:
        break;
    }
    return 0;
  });
  // A PAC needs a PAC-Key of exact length, a PAC-Opaque, a PAC-Info with an A-ID and an A-ID-Info,
  // and a type in range; on failure the copied key is wiped. The pointers set here refer into
  // data.
  if (res != 0 || !haveKey || !pac->pac_opaque || !pac->pac_info || !pac->a_id || !pac->a_id_info ||
      pac->pac_type < PAC_TYPE_TUNNEL_PAC || pac->pac_type > PAC_TYPE_USER_AUTHORIZATION) {
    wpa_wipe(pac->pac_key, sizeof pac->pac_key);
    return -1;
  }
  return 0;
}

// Adds one to a 32-byte big-endian number: ...00 FF becomes ...01 00, and all FF bytes wrap to
// zeros.
void eap_fast_next_nonce(const uint8_t* nonce, uint8_t* out) {
  memcpy(out, nonce, 32);
  for (int i = 31; i >= 0; i--) {
    if (++out[i] != 0) break;
  }
}

// Runs one decrypted tunnel message through a short-lived record built from the settings and the
// given S-IMCK, with no PAC list loaded; a key block makes it anonymous provisioning. Any outcome
// other than an answer gives -1, and *answer belongs to the caller.
int eap_fast_tunnel_message(eap_peer_machine* sm, const uint8_t* s_imck, const uint8_t* key_block,
                            const uint8_t* message, size_t len, eap_method_result* ret, wpa_bytebuf** answer) {
  *answer = nullptr;
  eap_fast_data* data = newData(sm, eap_get_network_settings(sm));
  if (!data) return -1;
  memcpy(data->simck, s_imck, EAP_FAST_SIMCK_LEN);
  if (key_block) {
    data->key_block_p = static_cast<uint8_t*>(malloc(EAP_FAST_KEY_BLOCK_LEN));
    if (!data->key_block_p) {
      fastDeinit(sm, data);
      return -1;
    }
    memcpy(data->key_block_p, key_block, EAP_FAST_KEY_BLOCK_LEN);
    data->provisioning = data->anon_provisioning = 1;
  }
  wpa_bytebuf* msg = wpa_bytebuf_from_data(message, len);
  int res = -1;
  if (msg) {
    wpa_bytebuf* plain = nullptr;
    res = processTunnel(sm, data, ret, msg, &plain);
    if (res == 0) {
      *answer = plain;
    } else {
      res = -1;
    }
  }
  fastDeinit(sm, data);
  return res;
}

// Operations not set here stay empty, so the method offers no reauthentication and no identity of
// its own.
const eap_method_desc eap_method_fast = {
    .vendor = EAP_VENDOR_IETF,
    .method = EAP_TYPE_FAST,
    .name = "FAST",
    .init = fastInit,
    .deinit = fastDeinit,
    .process = fastProcess,
    .is_key_available = fastIsKeyAvailable,
    .get_key = fastGetKey,
    .get_status = fastGetStatus,
    .version = EAP_METHOD_VERSION,
    .get_emsk = fastGetEmsk,
    .get_session_id = fastGetSessionId,
};
