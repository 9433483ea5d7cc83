#pragma once
// The TLS interface of the supplicant: contexts the EAP peer makes when it starts (one for the
// outer authentication, one for an inner one inside a tunnel), their settings and the events
// they report to the peer.
#include <cstddef>
#include <cstdint>

struct wpa_bytebuf;
struct tls_ctx_handle;

// Events a context reports to its owner's callback.
enum tls_event_type {
  TLS_CERT_CHAIN_SUCCESS = 0,
  TLS_CERT_CHAIN_FAILURE = 1,
  TLS_PEER_CERTIFICATE = 2,
  TLS_ALERT = 3,
};

// Reasons of TLS_CERT_CHAIN_FAILURE.
enum tls_fail_reason {
  TLS_FAIL_UNSPECIFIED = 0,
  TLS_FAIL_UNTRUSTED = 1,
  TLS_FAIL_REVOKED = 2,
  TLS_FAIL_NOT_YET_VALID = 3,
  TLS_FAIL_EXPIRED = 4,
  TLS_FAIL_SUBJECT_MISMATCH = 5,
  TLS_FAIL_ALTSUBJECT_MISMATCH = 6,
  TLS_FAIL_BAD_CERTIFICATE = 7,
  TLS_FAIL_SERVER_CHAIN_PROBE = 8,
  TLS_FAIL_DOMAIN_SUFFIX_MISMATCH = 9,
  TLS_FAIL_DOMAIN_MISMATCH = 10,
};

enum { TLS_MAX_ALT_SUBJECT = 10 };

// The record of one event; which member is meant follows from the event's type.
union tls_event_data {
  struct {
    int depth;
    const char* subject;
    int reason;
    const char* reason_txt;
    const wpa_bytebuf* cert;
  } cert_fail;
  struct {
    int depth;
    const char* subject;
    const wpa_bytebuf* cert;  // only when the certificate is attached
    const uint8_t* hash;      // SHA-256 of the certificate, when computed
    size_t hash_len;
    const char* altsubject[TLS_MAX_ALT_SUBJECT];
    int num_altsubject;
  } peer_cert;
  struct {
    int is_local;  // 1: sent by us
    const char* type;
    const char* description;
  } alert;
};

typedef void (*tls_event_fn)(void* ctx, int type, const tls_event_data* data);

struct tls_init_settings {
  const char* opensc_engine_path;  // carried, not used
  const char* pkcs11_engine_path;  // carried, not used
  const char* pkcs11_module_path;  // carried, not used
  int cert_in_cb;
  const char* openssl_ciphers;  // null: "DEFAULT:!EXP:!LOW"
  unsigned tls_session_lifetime;  // the EAP peer passes 0
  tls_event_fn event_cb;
  void* cb_ctx;
};

// A new context, or null on failure. Settings may be null.
tls_ctx_handle* tls_context_create(const tls_init_settings* settings);
void tls_context_free(tls_ctx_handle* handle);
