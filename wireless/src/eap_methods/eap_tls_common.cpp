/*
 * Sets up a TLS connection from the network block and carries its records through EAP packets for
 * the TLS-based methods, then gives the tunnel methods their shared phase-2 plumbing. A request
 * first passes eap_tls_common_take_request, which checks the header and copies out the TLS data.
 * eap_tls_common_process then reassembles fragments into tls_in (tls_in_left counts the bytes
 * still announced), runs one handshake step, and leaves the reply in tls_out, which
 * eap_tls_common_fragment sends out one piece per request at tls_out_pos. Once the tunnel stands,
 * eap_tls_common_decrypt and eap_tls_common_encrypt use the same two buffers. The eap_tls_tunnel
 * helpers keep the inner method, the exported keys and any held request or response.
 */
#include "eap_methods/eap_tls_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap/eap_common.h"
#include "utils/bytebuf.h"
#include "utils/os.h"

namespace {

// A plain substring test, so an option also matches inside a longer word; a null text counts as
// naming nothing.
bool has(const char* text, const char* option) { return text && strstr(text, option) != nullptr; }

// The TLS options of a phase1 or phase2 text: the form ending in 0 is applied after the one
// ending in 1.
unsigned optionFlags(const char* text, unsigned flags) {
  // These two options can only be switched on by the text, never off, and the bits already in
  // flags are kept.
  if (has(text, "tls_allow_md5=1")) flags |= TLS_CONN_ALLOW_SIGN_RSA_MD5;
  if (has(text, "tls_disable_time_checks=1")) flags |= TLS_CONN_DISABLE_TIME_CHECKS;
  static const struct {
    const char* on;
    const char* off;
    unsigned flag;
  } toggles[] = {
      {"tls_disable_session_ticket=1", "tls_disable_session_ticket=0", TLS_CONN_DISABLE_SESSION_TICKET},
      {"tls_disable_tlsv1_0=1", "tls_disable_tlsv1_0=0", TLS_CONN_DISABLE_TLSv1_0},
      {"tls_disable_tlsv1_1=1", "tls_disable_tlsv1_1=0", TLS_CONN_DISABLE_TLSv1_1},
      {"tls_disable_tlsv1_2=1", "tls_disable_tlsv1_2=0", TLS_CONN_DISABLE_TLSv1_2},
      {"tls_ext_cert_check=1", "tls_ext_cert_check=0", TLS_CONN_EXT_CERT_CHECK},
  };
  // The off form can also clear a bit the caller set before, e.g. the session-ticket bit added
  // under the workaround is dropped again by "tls_disable_session_ticket=0".
  for (const auto& t : toggles) {
    if (has(text, t.on)) flags |= t.flag;
    if (has(text, t.off)) flags &= ~t.flag;
  }
  return flags;
}

void fail(eap_method_result* ret) {
  ret->methodState = EAP_METHOD_DONE;
  ret->decision = EAP_DECISION_FAIL;
}

// Forgets both the partial message and its announced length, so the next fragment starts a fresh
// message.
void resetInput(eap_tls_common_data* data) {
  data->tls_in_left = 0;
  wpa_bytebuf_release(data->tls_in);
  data->tls_in = nullptr;
}

// Drops the pending output together with its send position, so a later fragment never reads past a
// freed buffer.
void resetOutput(eap_tls_common_data* data) {
  wpa_bytebuf_release(data->tls_out);
  data->tls_out = nullptr;
  data->tls_out_pos = 0;
}

}  // namespace

// A null or non-blob name returns 0 unchanged and stays a file name. On a match the name is nulled
// so the blob's bytes are used instead, and *data points into the blob held by the peer machine.
int eap_tls_common_resolve_blob(eap_peer_machine* sm, const char** name, const uint8_t** data, size_t* len) {
  static const char prefix[] = "blob://";
  if (!*name || strncmp(*name, prefix, sizeof prefix - 1) != 0) return 0;
  const wpa_config_blob* blob = eap_get_blob(sm, *name + sizeof prefix - 1);
  if (!blob) return -1;
  *name = nullptr;
  *data = blob->data;
  *len = blob->len;
  return 0;
}

int eap_tls_common_init(eap_peer_machine* sm, eap_tls_common_data* data, const eap_peer_config* config,
                        uint8_t eap_type) {
  if (!config) return -1;
  data->eap = sm;
  data->eap_type = eap_type;
  // init_phase2 is set by eap_tls_tunnel_run_phase2 only around an inner method's init, so a
  // method nested in a tunnel picks the phase-2 TLS context and the "2" settings.
  data->phase2 = sm->init_phase2;
  data->ssl_ctx = eap_peer_tls_context(sm, data->phase2);
  if (!data->ssl_ctx) return -1;

  tls_conn_settings params{};
  if (sm->workaround && eap_type != EAP_TYPE_FAST) params.flags |= TLS_CONN_DISABLE_SESSION_TICKET;
  if (!data->phase2) {
    params.ca_cert = config->ca_cert;
    params.ca_path = config->ca_path;
    params.client_cert = config->client_cert;
    params.private_key = config->private_key;
    params.private_key_passwd = config->private_key_passwd;
    params.dh_file = config->dh_file;
    params.subject_match = config->subject_match;
    params.altsubject_match = config->altsubject_match;
    params.suffix_match = config->domain_suffix_match;
    params.domain_match = config->domain_match;
    params.engine = config->engine;
    params.engine_id = config->engine_id;
    params.key_id = config->key_id;
    params.cert_id = config->cert_id;
    params.ca_cert_id = config->ca_cert_id;
    params.flags = optionFlags(config->phase1, params.flags);
    if (eap_type == EAP_TYPE_FAST) params.flags |= TLS_CONN_EAP_FAST;
  } else {
    params.ca_cert = config->ca_cert2;
    params.ca_path = config->ca_path2;
    params.client_cert = config->client_cert2;
    params.private_key = config->private_key2;
    params.private_key_passwd = config->private_key2_passwd;
    params.dh_file = config->dh_file2;
    params.subject_match = config->subject_match2;
    params.altsubject_match = config->altsubject_match2;
    params.suffix_match = config->domain_suffix_match2;
    params.domain_match = config->domain_match2;
    params.engine = config->engine2;
    params.engine_id = config->engine2_id;
    params.key_id = config->key2_id;
    params.cert_id = config->cert2_id;
    params.ca_cert_id = config->ca_cert2_id;
    params.flags = optionFlags(config->phase2, params.flags);
  }
  if (eap_tls_common_resolve_blob(sm, &params.ca_cert, &params.ca_cert_blob, &params.ca_cert_blob_len) != 0 ||
      eap_tls_common_resolve_blob(sm, &params.client_cert, &params.client_cert_blob,
                                  &params.client_cert_blob_len) != 0 ||
      eap_tls_common_resolve_blob(sm, &params.private_key, &params.private_key_blob,
                                  &params.private_key_blob_len) != 0 ||
      eap_tls_common_resolve_blob(sm, &params.dh_file, &params.dh_blob, &params.dh_blob_len) != 0) {
    return -1;
  }
  params.openssl_ciphers = config->openssl_ciphers;
  // Set or cleared on every init, so the peer's flag always follows the settings of the method now
  // starting.
  if (params.flags & TLS_CONN_EXT_CERT_CHECK) {
    sm->flags |= EAP_FLAG_EXT_CERT_CHECK;
  } else {
    sm->flags &= ~static_cast<unsigned>(EAP_FLAG_EXT_CERT_CHECK);
  }
  // Each ocsp level adds a stricter flag to the one below it; any other value requests no OCSP at
  // all.
  if (config->ocsp == 1) params.flags |= TLS_CONN_REQUEST_OCSP;
  if (config->ocsp == 2) params.flags |= TLS_CONN_REQUEST_OCSP | TLS_CONN_REQUIRE_OCSP;
  if (config->ocsp == 3) params.flags |= TLS_CONN_REQUEST_OCSP | TLS_CONN_REQUIRE_OCSP | TLS_CONN_REQUIRE_OCSP_ALL;

  data->conn = tls_conn_create(data->ssl_ctx);
  if (!data->conn) return -1;
  const int res = tls_conn_apply_settings(data->ssl_ctx, data->conn, &params);
  // On a settings failure the connection is freed and nulled, so eap_tls_common_free later sees no
  // half-configured connection.
  if (res != 0) {
    if (res == -3) sm->ignore = 1;
    tls_conn_free(data->ssl_ctx, data->conn);
    data->conn = nullptr;
    return -1;
  }
  // A limit of 0 would send empty fragments for ever: it means the default.
  data->tls_out_limit = config->fragment_size > 0 ? static_cast<size_t>(config->fragment_size)
                                                  : static_cast<size_t>(EAP_TLS_DEFAULT_FRAGMENT);
  // Inside a tunnel the fragment shrinks by 100 bytes, e.g. the default 1398 becomes 1298; a limit
  // of 100 or less is kept as it is.
  if (data->phase2 && data->tls_out_limit > 100) data->tls_out_limit -= 100;
  // Read from the phase1 text even for a phase-2 connection.
  data->include_tls_length = has(config->phase1, "include_tls_length=1");
  return 0;
}

void eap_tls_common_free(eap_peer_machine*, eap_tls_common_data* data) {
  tls_conn_free(data->ssl_ctx, data->conn);
  data->conn = nullptr;
  resetInput(data);
  resetOutput(data);
}

int eap_tls_common_reauth(eap_peer_machine*, eap_tls_common_data* data) {
  resetInput(data);
  resetOutput(data);
  return tls_conn_shutdown(data->ssl_ctx, data->conn);
}

const uint8_t* eap_tls_common_parse_header(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type,
                                           eap_method_result* ret, const wpa_bytebuf* req, size_t* len,
                                           uint8_t* flags) {
  // While the TLS library still reports errors, the request is ignored rather than processed.
  if (tls_get_errors(data->ssl_ctx) > 0) {
    ret->ignore = 1;
    return nullptr;
  }
  size_t left = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_IETF, eap_type, req, &left);
  if (!pos) {
    ret->ignore = 1;
    return nullptr;
  }
  if (left == 0) {
    // Some servers acknowledge with an empty packet.
    if (!sm->workaround) {
      ret->ignore = 1;
      return nullptr;
    }
    *flags = 0;
  } else {
    *flags = *pos++;
    left--;
    // The announced length is four big-endian bytes, e.g. 00 00 0B B8 announces 3000 bytes.
    if (*flags & EAP_TLS_FLAGS_LENGTH_INCLUDED) {
      if (left < 4) {
        ret->ignore = 1;
        return nullptr;
      }
      const size_t message_len = static_cast<size_t>(pos[0]) << 24 | static_cast<size_t>(pos[1]) << 16 |
                                 static_cast<size_t>(pos[2]) << 8 | pos[3];
      // Only the first fragment of a message sets the length and drops any old partial input;
      // later fragments repeating the length leave the reassembly alone.
      if (data->tls_in_left == 0) {
        data->tls_in_left = message_len;
        wpa_bytebuf_release(data->tls_in);
        data->tls_in = nullptr;
      }
      pos += 4;
      left -= 4;
      // A fragment that is larger than the whole announced message is ignored.
      if (left > message_len) {
        ret->ignore = 1;
        return nullptr;
      }
    }
  }
  // The default outcome is may-continue with a fail decision, so the method fails unless a later
  // step decides success.
  ret->ignore = 0;
  ret->methodState = EAP_METHOD_MAY_CONT;
  ret->decision = EAP_DECISION_FAIL;
  ret->allowNotifications = 1;
  *len = left;
  return pos;
}

wpa_bytebuf* eap_tls_common_take_request(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type,
                                         eap_method_result* ret, const wpa_bytebuf* req, eap_tls_request* r) {
  size_t left = 0;
  r->flags = 0;
  const uint8_t* pos = eap_tls_common_parse_header(sm, data, eap_type, ret, req, &left, &r->flags);
  if (!pos) return nullptr;
  r->id = eap_get_identifier(req);
  r->start_data = nullptr;
  r->start_len = 0;
  // A start request carries no TLS, so its payload is kept aside and the TLS buffer stays empty.
  if (r->flags & EAP_TLS_FLAGS_START) {
    r->start_data = pos;
    r->start_len = left;
    left = 0;
  }
  wpa_bytebuf* in = wpa_bytebuf_from_data(pos, left);
  // The buffer can only be missing after an allocation failure, and then the request is ignored.
  if (!in) ret->ignore = 1;
  return in;
}

void eap_tls_common_drop_input(eap_tls_common_data* data) { resetInput(data); }

// Ownership of the held message passes to the caller, and the held slot is emptied.
wpa_bytebuf* eap_tls_common_take_held(eap_tls_common_data* data, wpa_bytebuf** held) {
  wpa_bytebuf* msg = *held;
  if (!msg) return nullptr;
  *held = nullptr;
  resetInput(data);
  return msg;
}

wpa_bytebuf* eap_tls_common_reassemble(eap_tls_common_data* data, const wpa_bytebuf* in_data, int* need_more) {
  *need_more = 0;
  const size_t len = wpa_bytebuf_len(in_data);
  // Fast path: nothing collected yet and this fragment covers the whole announced length, or no
  // length was announced (tls_in_left 0), so a copy is the whole message. For 3000 announced with
  // a limit of 1398, the fragments 1398, 1398 and 204 leave 1602 and then 204 bytes outstanding
  // before the third returns the buffer.
  if (!data->tls_in && len >= data->tls_in_left) {
    data->tls_in_left = 0;
    return wpa_bytebuf_clone(in_data);
  }
  // Reached only while a length is announced: an empty fragment with nothing collected yields no
  // message.
  if (len == 0 && !data->tls_in) {
    resetInput(data);
    return nullptr;
  }
  // Growth beyond 65536 bytes or beyond the announced length is refused; need_more stays 0, so the
  // caller treats it as a failure.
  if (wpa_bytebuf_len(data->tls_in) + len > EAP_TLS_MAX_MESSAGE || len > data->tls_in_left) {
    resetInput(data);
    return nullptr;
  }
  // Creates tls_in on the first fragment or enlarges it for this one.
  if (wpa_bytebuf_reserve(&data->tls_in, len) != 0) {
    resetInput(data);
    return nullptr;
  }
  if (len) wpa_bytebuf_append_data(data->tls_in, wpa_bytebuf_head(in_data), len);
  data->tls_in_left -= len;
  if (data->tls_in_left > 0) {
    *need_more = 1;
    return nullptr;
  }
  // The collected buffer goes to the caller; tls_in_left is already 0 here.
  wpa_bytebuf* whole = data->tls_in;
  data->tls_in = nullptr;
  return whole;
}

int eap_tls_common_ext_cert_check(eap_peer_machine* sm, wpa_bytebuf** held, eap_method_result* ret,
                                  wpa_bytebuf** resp) {
  *resp = nullptr;
  const eap_peer_config* config = eap_get_network_settings(sm);
  // Returns 0 unless a check is pending and a response is held.
  if (!(sm->flags & EAP_FLAG_EXT_CERT_PENDING) || !*held || !config) return 0;
  if (config->cert_check_state == 2) {
    sm->flags &= ~static_cast<unsigned>(EAP_FLAG_EXT_CERT_PENDING);
    *resp = *held;
    *held = nullptr;
  } else if (config->cert_check_state == 3) {
    // The held response stays in *held after a bad verdict; the method's deinit releases it.
    sm->flags &= ~static_cast<unsigned>(EAP_FLAG_EXT_CERT_PENDING);
    fail(ret);
  } else {
    // Any other state leaves the flag set and the response held, and the request is dropped
    // unanswered.
    ret->ignore = 1;
  }
  return 1;
}

// An acknowledgement is a response holding only the flags octet, with the PEAP version in its low
// bits and no fragment flags.
wpa_bytebuf* eap_tls_common_build_ack(uint8_t id, uint8_t eap_type, int peap_version) {
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, eap_type, 1, EAP_CODE_RESPONSE, id);
  if (resp) eap_put_u8(resp, static_cast<uint8_t>(peap_version));
  return resp;
}

wpa_bytebuf* eap_tls_common_answer(int res, wpa_bytebuf* resp, uint8_t id, uint8_t eap_type, int peap_version) {
  if (res != 1) return resp;
  wpa_bytebuf_release(resp);
  return eap_tls_common_build_ack(id, eap_type, peap_version);
}

int eap_tls_common_fragment(eap_tls_common_data* data, uint8_t eap_type, int peap_version, uint8_t id, int ret,
                            wpa_bytebuf** out) {
  const size_t total = wpa_bytebuf_len(data->tls_out);
  const size_t left = total - data->tls_out_pos;
  const size_t len = left < data->tls_out_limit ? left : data->tls_out_limit;
  // The length goes only into the first fragment, and only when the message needs more than one
  // fragment or the settings ask for it. For 3000 bytes with a limit of 1398, the fragments carry
  // LENGTH_INCLUDED and MORE plus 1398 bytes, then MORE plus 1398 bytes, then the last 204 bytes
  // with no flags.
  bool with_length = data->tls_out_pos == 0 && (total > data->tls_out_limit || data->include_tls_length);
  // PEAP version 0 always announces the length during the handshake, on every fragment.
  if (!with_length && eap_type == EAP_TYPE_PEAP && peap_version == 0 &&
      !tls_conn_is_established(data->ssl_ctx, data->conn)) {
    with_length = true;
  }
  wpa_bytebuf* resp =
      eap_build_packet(EAP_VENDOR_IETF, eap_type, 1 + (with_length ? 4 : 0) + len, EAP_CODE_RESPONSE, id);
  if (!resp) return -1;
  uint8_t flags = static_cast<uint8_t>(peap_version);
  if (len < left) flags |= EAP_TLS_FLAGS_MORE_FRAGMENTS;
  if (with_length) flags |= EAP_TLS_FLAGS_LENGTH_INCLUDED;
  eap_put_u8(resp, flags);
  if (with_length) eap_put_be32(resp, static_cast<uint32_t>(total));
  wpa_bytebuf_append_data(resp, wpa_bytebuf_head(data->tls_out) + data->tls_out_pos, len);
  data->tls_out_pos += len;
  // After the last fragment the output is released, so the next request goes back to the
  // handshake.
  if (data->tls_out_pos == total) resetOutput(data);
  *out = resp;
  // ret is passed through, so a failing caller can still send an alert fragment and report -1.
  return ret;
}

int eap_tls_common_process(eap_peer_machine*, eap_tls_common_data* data, uint8_t eap_type, int peap_version,
                           uint8_t id, const wpa_bytebuf* in_data, wpa_bytebuf** out) {
  *out = nullptr;
  if (data->tls_out && wpa_bytebuf_len(data->tls_out) > 0 && wpa_bytebuf_len(in_data) > 0) {
    // Between our fragments only acknowledgements are expected.
    return -1;
  }
  // New input reaches the handshake only when no output is pending; otherwise the request was an
  // acknowledgement and the next fragment goes out.
  if (!data->tls_out || wpa_bytebuf_len(data->tls_out) == 0) {
    int need_more = 0;
    wpa_bytebuf* msg = eap_tls_common_reassemble(data, in_data, &need_more);
    // Still collecting fragments: returning 1 makes the caller acknowledge this one.
    if (need_more) return 1;
    if (!msg) return -1;
    wpa_bytebuf* appl = nullptr;
    wpa_bytebuf_release(data->tls_out);
    // The handshake's output replaces tls_out from its start, and appl receives any application
    // data decrypted in the same step.
    data->tls_out = tls_conn_handshake(data->ssl_ctx, data->conn, msg, &appl);
    data->tls_out_pos = 0;
    wpa_bytebuf_release(msg);
    resetInput(data);
    // Application data counts only once the connection stands with no failures; the handshake
    // output is then dropped and the data returned instead.
    if (appl && tls_conn_is_established(data->ssl_ctx, data->conn) &&
        tls_conn_fail_count(data->ssl_ctx, data->conn) == 0) {
      resetOutput(data);
      *out = appl;
      return 2;
    }
    wpa_bytebuf_release_clear(appl);
  }
  if (!data->tls_out) return -1;
  // After a TLS failure, a non-empty output (an alert) still goes out as a fragment, yet the step
  // reports -1.
  if (tls_conn_fail_count(data->ssl_ctx, data->conn) > 0) {
    if (wpa_bytebuf_len(data->tls_out) == 0) {
      resetOutput(data);
      return -1;
    }
    eap_tls_common_fragment(data, eap_type, peap_version, id, -1, out);
    return -1;
  }
  // An empty handshake output means there is nothing to send, so 1 asks for an acknowledgement.
  if (wpa_bytebuf_len(data->tls_out) == 0) {
    resetOutput(data);
    return 1;
  }
  return eap_tls_common_fragment(data, eap_type, peap_version, id, 0, out);
}

int eap_tls_common_decrypt(eap_peer_machine*, eap_tls_common_data* data, const wpa_bytebuf* in_data,
                           wpa_bytebuf** out) {
  *out = nullptr;
  int need_more = 0;
  wpa_bytebuf* msg = eap_tls_common_reassemble(data, in_data, &need_more);
  // A partial tunnelled record returns 1, so the caller acknowledges it.
  if (need_more) return 1;
  if (!msg) return -1;
  *out = tls_conn_decrypt(data->ssl_ctx, data->conn, msg);
  wpa_bytebuf_release(msg);
  resetInput(data);
  return *out ? 0 : -1;
}

int eap_tls_common_encrypt(eap_peer_machine*, eap_tls_common_data* data, uint8_t eap_type, int peap_version,
                           uint8_t id, const wpa_bytebuf* plain, wpa_bytebuf** out) {
  *out = nullptr;
  // New plain text replaces whatever output was pending; with no plain text the pending output is
  // sent on.
  if (plain) {
    resetOutput(data);
    data->tls_out = tls_conn_encrypt(data->ssl_ctx, data->conn, plain);
    if (!data->tls_out) return -1;
  }
  if (!data->tls_out) return -1;
  return eap_tls_common_fragment(data, eap_type, peap_version, id, 0, out);
}

void eap_tls_common_send_plain(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type, int peap_version,
                               uint8_t id, wpa_bytebuf* plain, wpa_bytebuf** out) {
  // The result is not passed on: on failure *out stays null, and the plain text is cleared and
  // freed either way.
  eap_tls_common_encrypt(sm, data, eap_type, peap_version, id, plain, out);
  wpa_bytebuf_release_clear(plain);
}

uint8_t* eap_tls_common_derive_key(eap_peer_machine*, eap_tls_common_data* data, const char* label, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(malloc(len));
  if (!out) return nullptr;
  // On export failure the block is cleared before it is freed.
  if (tls_conn_export_key(data->ssl_ctx, data->conn, label, out, len) != 0) {
    wpa_clear_free(out, len);
    return nullptr;
  }
  return out;
}

uint8_t* eap_tls_common_session_id(eap_peer_machine*, eap_tls_common_data* data, uint8_t eap_type, size_t* len) {
  tls_random keys;
  if (tls_conn_get_randoms(data->ssl_ctx, data->conn, &keys) != 0 || !keys.client_random ||
      !keys.server_random) {
    return nullptr;
  }
  *len = 1 + keys.client_random_len + keys.server_random_len;
  uint8_t* id = static_cast<uint8_t*>(malloc(*len));
  if (!id) return nullptr;
  id[0] = eap_type;
  memcpy(id + 1, keys.client_random, keys.client_random_len);
  memcpy(id + 1 + keys.client_random_len, keys.server_random, keys.server_random_len);
  return id;
}

int eap_tls_common_status_text(eap_peer_machine*, eap_tls_common_data* data, char* buf, size_t size) {
  char version[20] = "";
  char cipher[128] = "";
  // A failed lookup prints an empty name instead of failing the call.
  if (tls_conn_version_name(data->ssl_ctx, data->conn, version, sizeof version) != 0) version[0] = '\0';
  if (tls_conn_cipher_name(data->ssl_ctx, data->conn, cipher, sizeof cipher) != 0) cipher[0] = '\0';
  const int n = snprintf(buf, size, "eap_tls_version=%s\nEAP TLS cipher=%s\ntls_session_reused=%d\n", version, cipher,
                         tls_conn_is_resumed(data->ssl_ctx, data->conn));
  // A truncated or failed write returns 0, not a partial length.
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  return n;
}

int eap_tls_common_parse_methods(const eap_peer_config* config, const char* prefix, eap_method_type** types,
                                 size_t* count) {
  *types = nullptr;
  *count = 0;
  const size_t prefix_len = strlen(prefix);
  const char* text = config ? config->phase2 : nullptr;
  eap_method_type* list = nullptr;
  size_t n = 0;
  for (const char* pos = text; pos && (pos = strstr(pos, prefix)) != nullptr; pos += prefix_len) {
    // A prefix counts only at the text's start or after a space, e.g. "xauth=MD5" is skipped for
    // the prefix "auth="; the name then runs to the next space.
    if (pos != text && pos[-1] != ' ') continue;
    const char* name = pos + prefix_len;
    const size_t name_len = strcspn(name, " ");
    char* copy = strndup(name, name_len);
    if (!copy) break;
    int vendor = EAP_VENDOR_IETF;
    const int type = eap_method_type_by_name(copy, &vendor);
    free(copy);
    // Vendor methods, unknown names and the tunnel methods themselves fail the whole list, and
    // whatever was collected is freed.
    if (vendor != EAP_VENDOR_IETF || type == EAP_TYPE_NONE || type == EAP_TYPE_TTLS || type == EAP_TYPE_PEAP ||
        type == EAP_TYPE_FAST) {
      free(list);
      return -1;
    }
    auto* grown = static_cast<eap_method_type*>(wpa_realloc_array(list, n + 1, sizeof(eap_method_type)));
    if (!grown) {
      free(list);
      return -1;
    }
    list = grown;
    list[n].vendor = vendor;
    list[n].method = static_cast<uint32_t>(type);
    n++;
  }
  // When no method is named, the list of types allowed in phase 2 is used instead.
  if (n == 0) {
    list = eap_phase2_allowed_types(config, &n);
    if (!list) return -1;
  }
  *types = list;
  *count = n;
  return 0;
}

int eap_tls_common_build_nak(const eap_method_type* types, size_t count, uint8_t id, wpa_bytebuf** out) {
  size_t listed = 0;
  // Only IETF types below 256 fit the one-octet Nak entries, so they are counted first to size the
  // packet; others are left out, and an empty list gives a Nak with no types.
  for (size_t i = 0; i < count; i++) listed += types[i].vendor == EAP_VENDOR_IETF && types[i].method < 256;
  *out = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_NAK, listed, EAP_CODE_RESPONSE, id);
  if (!*out) return -1;
  for (size_t i = 0; i < count; i++) {
    if (types[i].vendor == EAP_VENDOR_IETF && types[i].method < 256) {
      eap_put_u8(*out, static_cast<uint8_t>(types[i].method));
    }
  }
  return 0;
}

int eap_tls_tunnel_run_phase2(eap_peer_machine* sm, eap_tls_tunnel* t, const wpa_bytebuf* inner,
                              eap_method_result* ret, eap_method_result* iret, wpa_bytebuf** resp) {
  *resp = nullptr;
  const uint8_t id = eap_get_identifier(inner);
  const uint8_t type = eap_get_type(inner);
  // The inner type is chosen only while none is set, from the first request whose type is in the
  // allowed list.
  if (t->phase2_type.vendor == EAP_VENDOR_IETF && t->phase2_type.method == EAP_TYPE_NONE) {
    for (size_t i = 0; i < t->num_phase2_types; i++) {
      if (t->phase2_types[i].vendor == EAP_VENDOR_IETF && t->phase2_types[i].method == type) {
        t->phase2_type = t->phase2_types[i];
        break;
      }
    }
  }
  // EAP_TYPE_NONE, or any type other than the chosen one, gets a Nak; so does every request while
  // nothing in the list has matched.
  if (type == EAP_TYPE_NONE || type != t->phase2_type.method) {
    eap_tls_common_build_nak(t->phase2_types, t->num_phase2_types, id, resp);
    return 0;
  }
  // The inner method is created only once; a failed init leaves phase2_priv null, so the next
  // request tries again.
  if (!t->phase2_priv) {
    t->phase2_method = eap_find_method(EAP_VENDOR_IETF, type);
    if (t->phase2_method && t->phase2_method->init) {
      sm->init_phase2 = 1;
      t->phase2_priv = t->phase2_method->init(sm);
      sm->init_phase2 = 0;
    }
  }
  if (!t->phase2_method || !t->phase2_priv || !t->phase2_method->process) {
    fail(ret);
    return -1;
  }
  *iret = eap_method_result{};
  *resp = t->phase2_method->process(sm, t->phase2_priv, iret, inner);
  return 1;
}

bool eap_tls_result_success(const eap_method_result* r) {
  return (r->methodState == EAP_METHOD_MAY_CONT || r->methodState == EAP_METHOD_DONE) &&
         (r->decision == EAP_DECISION_COND_SUCC || r->decision == EAP_DECISION_UNCOND_SUCC);
}

uint8_t* eap_tls_common_copy(const uint8_t* bytes, size_t n, size_t* len) {
  uint8_t* out = static_cast<uint8_t*>(malloc(n));
  if (!out) return nullptr;
  memcpy(out, bytes, n);
  *len = n;
  return out;
}

void eap_tls_tunnel_free_keys(eap_tls_tunnel* t) {
  if (t->key_data) wpa_clear_free(t->key_data, t->key_len);
  t->key_data = nullptr;
  free(t->session_id);
  t->session_id = nullptr;
  t->id_len = 0;
}

void eap_tls_tunnel_deinit_for_reauth(eap_tls_tunnel* t) {
  wpa_bytebuf_release_clear(t->pending_phase2_req);
  t->pending_phase2_req = nullptr;
  wpa_bytebuf_release(t->pending_resp);
  t->pending_resp = nullptr;
}

void eap_tls_tunnel_free(eap_peer_machine* sm, eap_tls_tunnel* t) {
  // The inner method is ended only when both its description and its record exist.
  if (t->phase2_priv && t->phase2_method) t->phase2_method->deinit(sm, t->phase2_priv);
  t->phase2_priv = nullptr;
  free(t->phase2_types);
  t->phase2_types = nullptr;
  t->num_phase2_types = 0;
  eap_tls_common_free(sm, &t->ssl);
  eap_tls_tunnel_free_keys(t);
  eap_tls_tunnel_deinit_for_reauth(t);
}

int eap_tls_tunnel_reauth(eap_peer_machine* sm, eap_tls_tunnel* t) {
  eap_tls_tunnel_free_keys(t);
  if (eap_tls_common_reauth(sm, &t->ssl) != 0) return -1;
  // The inner record is replaced by what init_for_reauth returns.
  if (t->phase2_priv && t->phase2_method && t->phase2_method->init_for_reauth) {
    t->phase2_priv = t->phase2_method->init_for_reauth(sm, t->phase2_priv);
  }
  t->phase2_success = 0;
  // resuming stays set until eap_tls_tunnel_handshake sees the connection established again.
  t->resuming = 1;
  t->reauth = 1;
  return 0;
}

int eap_tls_tunnel_has_reauth_data(const eap_tls_tunnel* t) {
  return tls_conn_is_established(t->ssl.ssl_ctx, t->ssl.conn) && t->phase2_success;
}

int eap_tls_tunnel_key_available(const eap_tls_tunnel* t) { return t->key_data && t->phase2_success; }

uint8_t* eap_tls_tunnel_session_id(const eap_tls_tunnel* t, size_t* len) {
  if (!t->session_id || !t->phase2_success) return nullptr;
  return eap_tls_common_copy(t->session_id, t->id_len, len);
}

int eap_tls_tunnel_handshake(eap_peer_machine* sm, eap_tls_tunnel* t, uint8_t eap_type, int version, uint8_t id,
                             const wpa_bytebuf* in, const char* label, eap_method_result* ret, wpa_bytebuf** out) {
  *out = nullptr;
  // A held response is dealt with before the request's data is touched.
  if (eap_tls_common_ext_cert_check(sm, &t->pending_resp, ret, out)) return EAP_TLS_TUNNEL_RELEASED;
  const int res = eap_tls_common_process(sm, &t->ssl, eap_type, version, id, in, out);
  if (res < 0) {
    fail(ret);
    return -1;
  }
  // Keys and session id are exported again on each step while the connection stands, with the old
  // ones freed first.
  if (tls_conn_is_established(t->ssl.ssl_ctx, t->ssl.conn)) {
    eap_tls_tunnel_free_keys(t);
    t->key_data = eap_tls_common_derive_key(sm, &t->ssl, label, t->key_len);
    t->session_id = eap_tls_common_session_id(sm, &t->ssl, eap_type, &t->id_len);
    t->resuming = 0;
  }
  // The application data becomes the pending phase-2 request in place of any older one, and *out
  // is emptied so this step sends nothing itself.
  if (res == 2) {
    wpa_bytebuf_release_clear(t->pending_phase2_req);
    t->pending_phase2_req = *out;
    *out = nullptr;
  }
  return res;
}
