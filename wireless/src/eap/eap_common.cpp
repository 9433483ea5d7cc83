// What the EAP peer and its methods share: the network's settings and credentials, credential
// requests, the TLS contexts and their events, and the packet helpers.
#include "eap/eap_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "crypto/tls.h"
#include "utils/bytebuf.h"
#include "utils/message.h"
#include "utils/os.h"

// Bytes below 0x20 and 0x7F become '_': server text shown to the operator stays one line of
// printable characters.
void eap_underscore_controls(char* text, size_t len) {
  // Example: "a\tb" becomes "a_b". Bytes at 0x80 and above are left as they are.
  for (size_t i = 0; i < len; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) text[i] = '_';
  }
}

namespace {

// With no callbacks, or no param_needed callback, this does nothing.
void paramNeeded(eap_peer_machine* sm, int field, const char* text) {
  if (sm->eapol_cb && sm->eapol_cb->param_needed) sm->eapol_cb->param_needed(sm->eapol_ctx, field, text);
}

}  // namespace

void eap_status_notice(eap_peer_machine* sm, const char* status, const char* parameter) {
  if (sm->eapol_cb && sm->eapol_cb->status) sm->eapol_cb->status(sm->eapol_ctx, status, parameter);
}

// Only the identity, password, OTP and new-password requests count here; pending PIN and
// passphrase marks do not.
int eap_credential_pending(const eap_peer_config* config) {
  return config && (config->pending_req_identity || config->pending_req_password || config->pending_req_otp ||
                    config->pending_req_new_password);
}

// Each context is created once, on first need, and kept in sm. The settings are rebuilt on every
// call but are used only when a context is created. The inner context is tried only once the outer
// one exists.
tls_ctx_handle* eap_peer_tls_context(eap_peer_machine* sm, int phase2) {
  tls_init_settings tls;
  memset(&tls, 0, sizeof(tls));
  tls.openssl_ciphers = sm->tls_ciphers;
  tls.cert_in_cb = sm->tls_cert_in_cb;
  tls.event_cb = eap_tls_event;
  tls.cb_ctx = sm;
  if (!sm->ssl_ctx) sm->ssl_ctx = tls_context_create(&tls);
  if (phase2 && sm->ssl_ctx && !sm->ssl_ctx2) sm->ssl_ctx2 = tls_context_create(&tls);
  // Without a context of its own phase 2 shares the outer one.
  return phase2 && sm->ssl_ctx2 ? sm->ssl_ctx2 : sm->ssl_ctx;
}

// ---- for methods ----

eap_peer_config* eap_get_network_settings(eap_peer_machine* sm) {
  // Null when there are no callbacks or no get_network, and every getter below then returns null.
  return sm->eapol_cb && sm->eapol_cb->get_network ? sm->eapol_cb->get_network(sm->eapol_ctx) : nullptr;
}

const uint8_t* eap_get_identity(eap_peer_machine* sm, size_t* len) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return nullptr;
  *len = config->identity_len;
  return config->identity;
}

const uint8_t* eap_get_password_hashflag(eap_peer_machine* sm, size_t* len, int* hash) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return nullptr;
  // An external reference would be looked up in a password store; this system has none.
  if (config->password_flags & EAP_PASSWORD_EXTERNAL) return nullptr;
  // The hash flag is optional; eap_get_password passes null for it.
  if (hash) *hash = (config->password_flags & EAP_PASSWORD_HASH) ? 1 : 0;
  *len = config->password_len;
  return config->password;
}

const uint8_t* eap_get_password(eap_peer_machine* sm, size_t* len) { return eap_get_password_hashflag(sm, len, nullptr); }

const uint8_t* eap_get_new_password(eap_peer_machine* sm, size_t* len) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return nullptr;
  *len = config->new_password_len;
  return config->new_password;
}

const uint8_t* eap_get_otp(eap_peer_machine* sm, size_t* len) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  // Unlike the other getters, a missing OTP returns null.
  if (!config || !config->otp) return nullptr;
  *len = config->otp_len;
  return config->otp;
}

void eap_clear_otp(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return;
  // The OTP is wiped before it is freed, and the fields are reset so it cannot be used twice.
  wpa_clear_free(config->otp, config->otp_len);
  config->otp = nullptr;
  config->otp_len = 0;
}

const char* eap_get_phase1(eap_peer_machine* sm) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  return config ? config->phase1 : nullptr;
}

int eap_get_fragment_size(eap_peer_machine* sm) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  return config ? config->fragment_size : -1;
}

int eap_allow_canned_success(eap_peer_machine* sm) {
  const char* phase1 = eap_get_phase1(sm);
  // A substring search anywhere in the phase1 text.
  return phase1 && strstr(phase1, "allow_canned_success=1") ? 1 : 0;
}

int eap_method_allowed(eap_peer_machine* sm, int vendor, uint32_t method) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  // No method list allows every method. The list ends at an entry whose vendor and method are both
  // 0.
  if (!config || !config->eap_methods) return 1;
  for (const eap_method_type* t = config->eap_methods; t->vendor != 0 || t->method != 0; t++) {
    if (t->vendor == static_cast<uint32_t>(vendor) && t->method == method) return 1;
  }
  return 0;
}

void eap_set_blob(eap_peer_machine* sm, wpa_config_blob* blob) {
  if (sm->eapol_cb && sm->eapol_cb->set_blob) sm->eapol_cb->set_blob(sm->eapol_ctx, blob);
}

const wpa_config_blob* eap_get_blob(eap_peer_machine* sm, const char* name) {
  return sm->eapol_cb && sm->eapol_cb->get_blob ? sm->eapol_cb->get_blob(sm->eapol_ctx, name) : nullptr;
}

wpa_bytebuf* eap_build_identity_response(eap_peer_machine* sm, int id, int encrypted) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return nullptr;
  const uint8_t* identity = nullptr;
  size_t len = 0;
  // The identity is chosen in this order: the running method's own, then the anonymous identity
  // when the response goes out unencrypted, then the real identity.
  if (sm->m && sm->m->get_identity && sm->eap_method_priv) {
    identity = sm->m->get_identity(sm, sm->eap_method_priv, &len);
  } else if (!encrypted && config->anonymous_identity) {
    identity = config->anonymous_identity;
    len = config->anonymous_identity_len;
  } else {
    identity = config->identity;
    len = config->identity_len;
  }
  if (config->pcsc) return nullptr;  // no smart card reader in this system
  if (!identity) {
    // With no identity, the operator is asked for one and no response is built for now.
    eap_request_identity(sm);
    return nullptr;
  }
  // Example: a 4-byte identity gives 4 + 1 + 4 = 9 bytes; eap_build_packet writes the 5-byte
  // header and the identity is appended after it.
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_IDENTITY, len, EAP_CODE_RESPONSE, id);
  if (resp) wpa_bytebuf_append_data(resp, identity, len);
  return resp;
}

// ---- credential requests ----

namespace {

// The network's pending mark of a credential the operator is asked for without a prompt; null
// for the others.
int* pendingMark(eap_peer_config* config, int type) {
  // Only the credentials asked for without a prompt have a mark; the OTP, SIM and
  // certificate-check requests have none.
  switch (type) {
    case EAP_CRED_IDENTITY:
      return &config->pending_req_identity;
    case EAP_CRED_PASSWORD:
      return &config->pending_req_password;
    case EAP_CRED_NEW_PASSWORD:
      return &config->pending_req_new_password;
    case EAP_CRED_PIN:
      return &config->pending_req_pin;
    case EAP_CRED_PASSPHRASE:
      return &config->pending_req_passphrase;
    default:
      return nullptr;
  }
}

}  // namespace

void eap_request_credential(eap_peer_machine* sm, int type, const char* text, size_t len) {
  eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return;
  if (int* mark = pendingMark(config, type)) {
    (*mark)++;
    paramNeeded(sm, type, nullptr);
    return;
  }
  switch (type) {
    case EAP_CRED_OTP:
      // Example: the 5-character challenge "otp 5" is stored as "[otp 5]" with length 7; the
      // stored length leaves out the terminator. Control bytes in the challenge become '_'.
      if (text) {
        char* prompt = static_cast<char*>(malloc(len + 3));
        if (!prompt) return;
        prompt[0] = '[';
        memcpy(prompt + 1, text, len);
        eap_underscore_controls(prompt + 1, len);
        prompt[len + 1] = ']';
        prompt[len + 2] = 0;
        free(config->pending_req_otp);
        config->pending_req_otp = prompt;
        config->pending_req_otp_len = len + 2;
      } else if (!config->pending_req_otp) {
        return;
      }
      paramNeeded(sm, type, config->pending_req_otp);
      return;
    case EAP_CRED_SIM: {
      // The SIM text goes out as a NUL-terminated temporary copy, or an empty string when there is
      // none, and is freed after the callback.
      char* copy = static_cast<char*>(malloc(len + 1));
      if (!copy) return;
      if (text) memcpy(copy, text, len);
      copy[text ? len : 0] = 0;
      paramNeeded(sm, type, copy);
      free(copy);
      return;
    }
    case EAP_CRED_EXT_CERT_CHECK:
      paramNeeded(sm, type, nullptr);
      return;
    default:
      return;
  }
}

void eap_request_identity(eap_peer_machine* sm) { eap_request_credential(sm, EAP_CRED_IDENTITY, nullptr, 0); }
void eap_request_password(eap_peer_machine* sm) { eap_request_credential(sm, EAP_CRED_PASSWORD, nullptr, 0); }
void eap_request_new_password(eap_peer_machine* sm) {
  eap_request_credential(sm, EAP_CRED_NEW_PASSWORD, nullptr, 0);
}
void eap_request_pin(eap_peer_machine* sm) { eap_request_credential(sm, EAP_CRED_PIN, nullptr, 0); }
void eap_request_otp(eap_peer_machine* sm, const char* challenge, size_t len) {
  eap_request_credential(sm, EAP_CRED_OTP, challenge, len);
}
void eap_request_passphrase(eap_peer_machine* sm) { eap_request_credential(sm, EAP_CRED_PASSPHRASE, nullptr, 0); }

// Sends again every request still outstanding. OTP uses its stored prompt; every other type in
// this list has a mark, so pendingMark never returns null here.
void eap_resend_pending_requests(eap_peer_machine* sm) {
  if (!sm) return;
  eap_peer_config* config = eap_get_network_settings(sm);
  if (!config) return;
  for (int type : {EAP_CRED_IDENTITY, EAP_CRED_PASSWORD, EAP_CRED_NEW_PASSWORD, EAP_CRED_OTP, EAP_CRED_PIN,
                   EAP_CRED_PASSPHRASE}) {
    if (type == EAP_CRED_OTP) {
      if (config->pending_req_otp) paramNeeded(sm, type, config->pending_req_otp);
    } else if (*pendingMark(config, type)) {
      paramNeeded(sm, type, nullptr);
    }
  }
}

// ---- TLS events ----

void eap_tls_event(void* ctx, int type, const tls_event_data* data) {
  auto* sm = static_cast<eap_peer_machine*>(ctx);
  if (!sm) return;
  switch (type) {
    case TLS_CERT_CHAIN_SUCCESS:
      eap_status_notice(sm, "remote certificate verification", "success");
      // With external checking enabled, a verified chain is marked pending and the operator is
      // asked to confirm it.
      if (sm->flags & EAP_FLAG_EXT_CERT_CHECK) {
        sm->flags |= EAP_FLAG_EXT_CERT_PENDING;
        eap_request_credential(sm, EAP_CRED_EXT_CERT_CHECK, nullptr, 0);
      }
      break;
    case TLS_CERT_CHAIN_FAILURE:
      // Events without data are dropped.
      if (!data) return;
      wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-TLS-CERT-ERROR reason=%d depth=%d subject='%s' err='%s'",
                  data->cert_fail.reason, data->cert_fail.depth,
                  data->cert_fail.subject ? data->cert_fail.subject : "",
                  data->cert_fail.reason_txt ? data->cert_fail.reason_txt : "");
      eap_status_notice(sm, "remote certificate verification",
                   data->cert_fail.reason_txt ? data->cert_fail.reason_txt : "");
      break;
    case TLS_PEER_CERTIFICATE: {
      if (!data || !sm->eapol_cb || !sm->eapol_cb->peer_cert) return;
      char hash[2 * 64 + 1];
      const char* hashText = nullptr;
      // A hash of up to 64 bytes becomes lowercase hex; a 32-byte hash gives 64 characters. A
      // longer or missing hash is passed as null.
      if (data->peer_cert.hash && data->peer_cert.hash_len <= 64) {
        for (size_t i = 0; i < data->peer_cert.hash_len; i++)
          snprintf(hash + 2 * i, 3, "%02x", data->peer_cert.hash[i]);
        hash[2 * data->peer_cert.hash_len] = 0;
        hashText = hash;
      }
      sm->eapol_cb->peer_cert(sm->eapol_ctx, data->peer_cert.depth, data->peer_cert.subject,
                              data->peer_cert.altsubject, data->peer_cert.num_altsubject, hashText,
                              data->peer_cert.cert);
      break;
    }
    case TLS_ALERT:
      if (!data) return;
      eap_status_notice(sm, data->alert.is_local ? "local TLS alert" : "remote TLS alert",
                   data->alert.description ? data->alert.description : "");
      break;
    default:
      break;
  }
}

// ---- packet helpers ----

size_t eap_length_field(const wpa_bytebuf* buf) {
  // The big-endian length in bytes 2 and 3; the caller must make sure they are there. Example:
  // 0x00 0x09 gives 9.
  const uint8_t* p = wpa_bytebuf_head(buf);
  return (static_cast<size_t>(p[2]) << 8) | p[3];
}

wpa_bytebuf* eap_build_packet(int vendor, uint32_t type, size_t payload_len, uint8_t code, uint8_t identifier) {
  // The header is 4 bytes plus the type: 1 byte for IETF, or 8 for expanded (type byte, 3-byte
  // vendor, 4-byte type). Example: an expanded packet with a 10-byte payload is 4 + 8 + 10 = 22.
  const size_t len = 4 + (vendor == EAP_VENDOR_IETF ? 1 : 8) + payload_len;
  // The length field is 16 bits, so larger packets cannot be built.
  if (len > 0xffff) return nullptr;
  wpa_bytebuf* buf = wpa_bytebuf_create(len);
  if (!buf) return nullptr;
  eap_put_u8(buf, code);
  eap_put_u8(buf, identifier);
  // The length already counts the payload, which the caller appends later.
  eap_put_u8(buf, static_cast<uint8_t>(len >> 8));
  eap_put_u8(buf, static_cast<uint8_t>(len));
  if (vendor == EAP_VENDOR_IETF) {
    eap_put_u8(buf, static_cast<uint8_t>(type));
  } else {
    eap_put_u8(buf, EAP_TYPE_EXPANDED);
    eap_put_be24(buf, static_cast<uint32_t>(vendor));
    eap_put_be32(buf, type);
  }
  return buf;
}

// The length field must cover the header plus min_payload and may not exceed the bytes held; bytes
// after the stated length are allowed.
int eap_check_length(const wpa_bytebuf* buf, size_t min_payload) {
  const size_t have = wpa_bytebuf_len(buf);
  if (have < 4) return -1;
  const size_t len = eap_length_field(buf);
  return len >= 4 + min_payload && len <= have ? 0 : -1;
}

const uint8_t* eap_get_payload(int vendor, uint32_t type, const wpa_bytebuf* buf, size_t* len) {
  if (eap_check_length(buf, 1) != 0) return nullptr;
  const uint8_t* p = wpa_bytebuf_head(buf);
  const size_t plen = eap_length_field(buf);
  // An expanded header needs 12 bytes, so 11 or fewer fail. A length of exactly 12 gives an empty
  // payload at offset 12.
  if (p[4] == EAP_TYPE_EXPANDED) {
    if (plen <= 11) return nullptr;
    const int v = (p[5] << 16) | (p[6] << 8) | p[7];
    const uint32_t t = (static_cast<uint32_t>(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
    if (v != vendor || t != type) return nullptr;
    *len = plen - 12;
    return p + 12;
  }
  if (vendor != EAP_VENDOR_IETF || p[4] != type) return nullptr;
  *len = plen - 5;
  return p + 5;
}

// Rewrites the length field from the buffer's actual length once the payload is appended; buffers
// under 4 bytes are left alone.
void eap_fix_length(wpa_bytebuf* buf) {
  const size_t len = wpa_bytebuf_len(buf);
  if (len < 4) return;
  uint8_t* p = wpa_bytebuf_mhead(buf);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
}

uint8_t eap_get_identifier(const wpa_bytebuf* buf) {
  // A short buffer gives 0, which cannot be told apart from identifier 0.
  return wpa_bytebuf_len(buf) < 4 ? 0 : wpa_bytebuf_head(buf)[1];
}

uint8_t eap_get_type(const wpa_bytebuf* buf) { return wpa_bytebuf_len(buf) < 5 ? 0 : wpa_bytebuf_head(buf)[4]; }

void eap_put_u8(wpa_bytebuf* buf, uint8_t value) { wpa_bytebuf_put_u8(buf, value); }

void eap_put_be24(wpa_bytebuf* buf, uint32_t value) {
  uint8_t* p = wpa_bytebuf_extend(buf, 3);
  p[0] = static_cast<uint8_t>(value >> 16);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value);
}

void eap_put_be32(wpa_bytebuf* buf, uint32_t value) {
  uint8_t* p = wpa_bytebuf_extend(buf, 4);
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

namespace {
const char kWpsEnrollee[] = "WFA-SimpleConfig-Enrollee-1-0";

// The identity must equal the enrollee string exactly (without its terminator), and phase1 must
// contain the mode text somewhere.
int isWpsEnrollee(const eap_peer_config* config, const char* mode) {
  if (!config || config->identity_len != sizeof(kWpsEnrollee) - 1 || !config->identity ||
      memcmp(config->identity, kWpsEnrollee, sizeof(kWpsEnrollee) - 1) != 0 || !config->phase1)
    return 0;
  return strstr(config->phase1, mode) ? 1 : 0;
}
}  // namespace

int eap_identity_is_wps_pbc(const eap_peer_config* config) { return isWpsEnrollee(config, "pbc=1"); }
int eap_identity_is_wps_pin(const eap_peer_config* config) { return isWpsEnrollee(config, "pin="); }
