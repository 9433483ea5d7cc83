// EAP-TLS (RFC 5216): the server and the client authenticate with certificates in a TLS
// handshake carried in EAP packets; the keys come from the handshake alone.
#include <stdlib.h>
#include <string.h>

#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap_methods/methods.h"
#include "eap/eap_common.h"
#include "eap_methods/eap_tls_common.h"
#include "utils/bytebuf.h"
#include "utils/os.h"

namespace {

// tlsSuccess exports 128 bytes in one call; tlsGetKey copies out the first 64 and tlsGetEmsk the
// 64 after them.
enum { EAP_TLS_KEY_LEN = 64, EAP_EMSK_LEN = 64 };

// ssl_ctx is copied from ssl.ssl_ctx after a successful init, and the connection checks read it
// from there.
struct eap_tls_data {
  eap_tls_common_data ssl;
  uint8_t* key_data;  // MSK then EMSK
  uint8_t* session_id;
  size_t id_len;
  tls_ctx_handle* ssl_ctx;
  uint8_t eap_type;
  wpa_bytebuf* pending_resp;  // held while the external certificate check runs
};

// The key block is cleared before it is freed. Every pointer is nulled, so calling this twice is
// harmless, and tlsSuccess and reauthentication call it before keys are derived again.
void freeKeys(eap_tls_data* data) {
  if (data->key_data) wpa_clear_free(data->key_data, EAP_TLS_KEY_LEN + EAP_EMSK_LEN);
  data->key_data = nullptr;
  free(data->session_id);
  data->session_id = nullptr;
  data->id_len = 0;
}

// A null record is accepted. tlsInit also passes its own half-built record here, which is why
// every part is released whether set or not.
void tlsDeinit(eap_peer_machine* sm, void* priv) {
  auto* data = static_cast<eap_tls_data*>(priv);
  if (!data) return;
  eap_tls_common_free(sm, &data->ssl);
  freeKeys(data);
  wpa_bytebuf_release(data->pending_resp);
  free(data);
}

void* tlsInit(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return nullptr;
  // The phase-1 key (a phase-2 run inside a tunnel reads the "2" settings).
  if (!config->private_key && !config->engine) return nullptr;
  auto* data = static_cast<eap_tls_data*>(wpa_alloc_zeroed(sizeof(eap_tls_data)));
  if (!data) return nullptr;
  data->eap_type = EAP_TYPE_TLS;
  // When the TLS layer cannot be set up, the peer asks for a PIN (engine) or a passphrase (key
  // without a password) and sets ignore, so this request is dropped instead of failed.
  if (eap_tls_common_init(sm, &data->ssl, config, EAP_TYPE_TLS) != 0) {
    if (config->engine) {
      eap_request_pin(sm);
      sm->ignore = 1;
    } else if (config->private_key && !config->private_key_passwd) {
      eap_request_passphrase(sm);
      sm->ignore = 1;
    }
    tlsDeinit(sm, data);
    return nullptr;
  }
  data->ssl_ctx = data->ssl.ssl_ctx;
  return data;
}

void tlsSuccess(eap_peer_machine* sm, eap_tls_data* data, eap_method_result* ret) {
  ret->methodState = EAP_METHOD_DONE;
  // EAP-TLS has no inner phase, so the handshake's end is an unconditional success. A failed
  // export leaves key_data null, and tlsIsKeyAvailable then reports no key.
  ret->decision = EAP_DECISION_UNCOND_SUCC;
  freeKeys(data);
  data->key_data = eap_tls_common_derive_key(sm, &data->ssl, "client EAP encryption", EAP_TLS_KEY_LEN + EAP_EMSK_LEN);
  data->session_id = eap_tls_common_session_id(sm, &data->ssl, data->eap_type, &data->id_len);
}

wpa_bytebuf* tlsProcess(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<eap_tls_data*>(priv);
  wpa_bytebuf* released = nullptr;
  // While a response waits for the certificate verdict, the new request is not parsed: the
  // response is released, the method fails, or the request is ignored.
  if (eap_tls_common_ext_cert_check(sm, &data->pending_resp, ret, &released)) return released;

  eap_tls_request r;
  wpa_bytebuf* in = eap_tls_common_take_request(sm, &data->ssl, data->eap_type, ret, req, &r);
  // A null buffer means the request is ignored, and ret already says so.
  if (!in) return nullptr;
  const uint8_t id = r.id;
  wpa_bytebuf* resp = nullptr;
  // Version 0: EAP-TLS carries no version bits in the flags octet.
  const int res = eap_tls_common_process(sm, &data->ssl, data->eap_type, 0, id, in, &resp);
  wpa_bytebuf_release(in);
  if (res < 0) {
    ret->methodState = EAP_METHOD_DONE;
    ret->decision = EAP_DECISION_FAIL;
    // The alert the library produced, or else an acknowledgement.
    return resp ? resp : eap_tls_common_build_ack(id, data->eap_type, 0);
  }
  if (res == 2) {
    // No tunnel in EAP-TLS: application data is not expected; the handshake is still done.
    wpa_bytebuf_release_clear(resp);
    resp = nullptr;
  }
  // Here res is 1 or 2, and both answer with an acknowledgement.
  if (res != 0) resp = eap_tls_common_build_ack(id, data->eap_type, 0);
  if (sm->flags & EAP_FLAG_EXT_CERT_PENDING) {
    // Sent once the operator has judged the server's certificate.
    wpa_bytebuf_release(data->pending_resp);
    data->pending_resp = resp;
    return nullptr;
  }
  // Checked on every request, so the keys and session id are derived again at each step once the
  // connection stands.
  if (tls_conn_is_established(data->ssl_ctx, data->ssl.conn)) tlsSuccess(sm, data, ret);
  return resp;
}

int tlsIsKeyAvailable(eap_peer_machine*, void* priv) { return static_cast<eap_tls_data*>(priv)->key_data != nullptr; }

uint8_t* tlsGetKey(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_tls_data*>(priv);
  return data->key_data ? eap_tls_common_copy(data->key_data, EAP_TLS_KEY_LEN, len) : nullptr;
}

uint8_t* tlsGetEmsk(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_tls_data*>(priv);
  return data->key_data ? eap_tls_common_copy(data->key_data + EAP_TLS_KEY_LEN, EAP_EMSK_LEN, len) : nullptr;
}

uint8_t* tlsGetSessionId(eap_peer_machine*, void* priv, size_t* len) {
  auto* data = static_cast<eap_tls_data*>(priv);
  return data->session_id ? eap_tls_common_copy(data->session_id, data->id_len, len) : nullptr;
}

int tlsGetStatus(eap_peer_machine* sm, void* priv, char* buf, size_t size, int) {
  return eap_tls_common_status_text(sm, &static_cast<eap_tls_data*>(priv)->ssl, buf, size);
}

int tlsHasReauthData(eap_peer_machine*, void* priv) {
  auto* data = static_cast<eap_tls_data*>(priv);
  // Reauthentication is offered whenever the TLS connection still stands.
  return tls_conn_is_established(data->ssl_ctx, data->ssl.conn);
}

void tlsDeinitForReauth(eap_peer_machine*, void* priv) {
  auto* data = static_cast<eap_tls_data*>(priv);
  // Only the held response goes; the connection is kept so it can be resumed.
  wpa_bytebuf_release(data->pending_resp);
  data->pending_resp = nullptr;
}

void* tlsInitForReauth(eap_peer_machine* sm, void* priv) {
  auto* data = static_cast<eap_tls_data*>(priv);
  freeKeys(data);
  // If the shutdown fails the whole record is freed and null is returned, so the caller must not
  // use priv again.
  if (eap_tls_common_reauth(sm, &data->ssl) != 0) {
    tlsDeinit(sm, data);
    return nullptr;
  }
  return data;
}

}  // namespace

// The registry entry binding the handlers above to the IETF TLS method type.
const eap_method_desc eap_method_tls = {
    .vendor = EAP_VENDOR_IETF,
    .method = EAP_TYPE_TLS,
    .name = "TLS",
    .init = tlsInit,
    .deinit = tlsDeinit,
    .process = tlsProcess,
    .is_key_available = tlsIsKeyAvailable,
    .get_key = tlsGetKey,
    .get_status = tlsGetStatus,
    .has_reauth_data = tlsHasReauthData,
    .deinit_for_reauth = tlsDeinitForReauth,
    .init_for_reauth = tlsInitForReauth,
    .version = EAP_METHOD_VERSION,
    .get_emsk = tlsGetEmsk,
    .get_session_id = tlsGetSessionId,
};
