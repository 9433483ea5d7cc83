#pragma once
// The supplicant's TLS interface over OpenSSL 3: client connections whose records travel through
// two memory buffers (the TLS-based EAP methods carry them inside EAP packets), server
// certificate checks with the network's matching rules, certificate and alert events for the EAP
// peer, keying-material export and the hooks EAP-FAST needs. Supplicant thread only.
// Results are 0 / -1 unless said otherwise.
#include <cstddef>
#include <cstdint>

#include "utils/bytebuf.h"

// Event types handed to the event callback.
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

union tls_event_data {
  struct {
    int depth;
    const char* subject;
    int reason;
    const char* reason_txt;
    const wpa_bytebuf* cert;  // DER
  } cert_fail;
  struct {
    int depth;
    const char* subject;
    const wpa_bytebuf* cert;  // DER, only when attached
    const uint8_t* hash;      // SHA-256 of the DER certificate, when computed
    size_t hash_len;
    // "EMAIL:", "DNS:" or "URI:" and the value, control bytes shown as '_'.
    const char* altsubject[TLS_MAX_ALT_SUBJECT];
    int num_altsubject;
  } peer_cert;
  struct {
    int is_local;  // 1 = sent by us
    const char* type;
    const char* description;
  } alert;
};

typedef void (*tls_event_fn)(void* ctx, int type, const tls_event_data* data);

// Filled by the EAP peer. The engine and module paths are carried and not used.
struct tls_init_settings {
  const char* opensc_engine_path;
  const char* pkcs11_engine_path;
  const char* pkcs11_module_path;
  unsigned tls_session_lifetime;
  int cert_in_cb;               // attach the DER certificate to every peer-certificate event
  const char* openssl_ciphers;  // null: "DEFAULT:!EXP:!LOW"
  tls_event_fn event_cb;
  void* cb_ctx;
};

// Per-connection settings flags.
enum {
  TLS_CONN_ALLOW_SIGN_RSA_MD5 = 0x001,
  TLS_CONN_DISABLE_TIME_CHECKS = 0x002,
  TLS_CONN_DISABLE_SESSION_TICKET = 0x004,
  TLS_CONN_REQUEST_OCSP = 0x008,
  TLS_CONN_REQUIRE_OCSP = 0x010,
  TLS_CONN_DISABLE_TLSv1_1 = 0x020,
  TLS_CONN_DISABLE_TLSv1_2 = 0x040,
  TLS_CONN_EAP_FAST = 0x080,
  TLS_CONN_DISABLE_TLSv1_0 = 0x100,
  TLS_CONN_EXT_CERT_CHECK = 0x200,
  TLS_CONN_REQUIRE_OCSP_ALL = 0x400,
};

// Filled per connection from the network block; not kept.
struct tls_conn_settings {
  const char* ca_cert;  // file, "probe://", "hash://server/sha256/<64 hex>" or a "pkcs11:" URI
  const uint8_t* ca_cert_blob;
  size_t ca_cert_blob_len;
  const char* ca_path;
  const char* subject_match;
  const char* altsubject_match;
  const char* suffix_match;
  const char* domain_match;
  const char* client_cert;
  const uint8_t* client_cert_blob;
  size_t client_cert_blob_len;
  const char* private_key;
  const uint8_t* private_key_blob;
  size_t private_key_blob_len;
  const char* private_key_passwd;
  const char* dh_file;
  const uint8_t* dh_blob;
  size_t dh_blob_len;
  int engine;
  const char* engine_id;
  const char* key_id;
  const char* cert_id;
  const char* ca_cert_id;
  const char* openssl_ciphers;
  unsigned flags;
};

struct tls_random {
  const uint8_t* client_random;
  size_t client_random_len;
  const uint8_t* server_random;
  size_t server_random_len;
};

// EAP-FAST: given the ticket of the server hello (or none) and both randoms, writes a 48-byte
// master secret and returns a positive value to have the library use it.
typedef int (*tls_ticket_hook)(void* ctx, const uint8_t* ticket, size_t len, const uint8_t* client_random,
                               const uint8_t* server_random, uint8_t* master_secret);

struct tls_ctx_handle;
struct tls_conn;

tls_ctx_handle* tls_context_create(const tls_init_settings* settings);
void tls_context_free(tls_ctx_handle* tls_ctx);

tls_conn* tls_conn_create(tls_ctx_handle* tls_ctx);
void tls_conn_free(tls_ctx_handle* tls_ctx, tls_conn* conn);
// -3 when an item would have to come from an engine.
int tls_conn_apply_settings(tls_ctx_handle* tls_ctx, tls_conn* conn, const tls_conn_settings* settings);

// Feeds the received records (or none), steps the handshake and returns the records to send
// (possibly empty), null on failure. With appl_data given, application data that arrived after
// the handshake's end is returned there.
wpa_bytebuf* tls_conn_handshake(tls_ctx_handle* tls_ctx, tls_conn* conn, const wpa_bytebuf* in_data,
                                wpa_bytebuf** appl_data);
wpa_bytebuf* tls_conn_encrypt(tls_ctx_handle* tls_ctx, tls_conn* conn, const wpa_bytebuf* in_data);
wpa_bytebuf* tls_conn_decrypt(tls_ctx_handle* tls_ctx, tls_conn* conn, const wpa_bytebuf* in_data);

int tls_conn_is_established(tls_ctx_handle* tls_ctx, tls_conn* conn);
// Quiet shutdown, then the connection is ready for a fresh handshake that offers the session.
int tls_conn_shutdown(tls_ctx_handle* tls_ctx, tls_conn* conn);
int tls_conn_is_resumed(tls_ctx_handle* tls_ctx, tls_conn* conn);
int tls_conn_get_randoms(tls_ctx_handle* tls_ctx, tls_conn* conn, tls_random* out);
int tls_conn_export_key(tls_ctx_handle* tls_ctx, tls_conn* conn, const char* label, uint8_t* out, size_t out_len);
int tls_conn_derive_fast_key(tls_ctx_handle* tls_ctx, tls_conn* conn, uint8_t* out, size_t out_len);
// Codes 1 "RC4-SHA", 2 "AES128-SHA", 3 "DHE-RSA-AES128-SHA", 4 "ADH-AES128-SHA",
// 5 "DHE-RSA-AES256-SHA", 6 "AES256-SHA"; the list ends with 0.
int tls_conn_set_fast_ciphers(tls_ctx_handle* tls_ctx, tls_conn* conn, const uint8_t* ciphers);
int tls_conn_version_name(tls_ctx_handle* tls_ctx, tls_conn* conn, char* buf, size_t size);
int tls_conn_cipher_name(tls_ctx_handle* tls_ctx, tls_conn* conn, char* buf, size_t size);
int tls_conn_enable_workaround(tls_ctx_handle* tls_ctx, tls_conn* conn);
int tls_conn_set_hello_ext(tls_ctx_handle* tls_ctx, tls_conn* conn, int ext_type, const uint8_t* data, size_t data_len);
int tls_conn_fail_count(tls_ctx_handle* tls_ctx, tls_conn* conn);
int tls_conn_set_ticket_hook(tls_ctx_handle* tls_ctx, tls_conn* conn, tls_ticket_hook hook, void* ctx);

// Empties the library's error queue; the number of errors it held.
int tls_get_errors(tls_ctx_handle* tls_ctx);

// "OpenSSL build=<version the program was built with> run=<version of the library in use>";
// the printed length.
int tls_get_version_text(char* buf, size_t size);
