/*
 * Implements the TLS client interface over OpenSSL, moving records through memory buffers instead
 * of sockets. tls_context_create makes an SSL_CTX tied to a tls_global_data that holds the event
 * callback. Each connection reads server records from ssl_in and collects outgoing records in
 * ssl_out. tls_conn_apply_settings runs before the handshake: it loads trust anchors, client
 * certificate, key and DH parameters and installs tls_verify_cb, which applies the probe, hash and
 * match rules. The caller then feeds received bytes to tls_conn_handshake until the connection is
 * established, uses encrypt and decrypt for application data, and derives keys through export or
 * the key block.
 */
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/opensslv.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/tls.h"
#include "crypto/tls_cert_rules.h"
#include "utils/os.h"

namespace {

// What a context's callbacks need; the first one made also serves the whole process.
struct tls_global_data {
  // Receives every event from connections built on this context; a null value silences sendEvent.
  tls_event_fn event_cb;
  // Passed back unchanged as the callback's first argument.
  void* cb_ctx;
  // When nonzero, peer certificate events carry the DER encoding and its SHA-256 hash.
  int cert_in_cb;
};

// Holds the first live context's data. That data outlives its context until tls_use_count returns
// to zero.
tls_global_data* tls_global = nullptr;
// Number of live contexts, kept by tls_context_create and tls_context_free.
int tls_use_count = 0;
int tls_session_ex_index = -1;

enum : uint8_t {
  // When set, chain errors are reported and fail the handshake. It is cleared when no trust
  // anchors are configured and in probe mode.
  CONN_VERIFY_PEER = 0x01,
  CONN_SERVER_CERT_PROBE = 0x02,
  CONN_SERVER_CERT_BY_HASH = 0x04,
  // Set by tls_message_cb. Once set, handshake and decrypt output is thrown away.
  CONN_HEARTBEAT_ATTACK = 0x08,
};

// Bytes read from the library at one go (a TLS record's plain text at most).
constexpr int READ_CHUNK = 16384;

}  // namespace

struct tls_ctx_handle {
  // Shared by every connection from this handle, so a trust store or OCSP callback set through one
  // connection affects them all.
  SSL_CTX* ssl_ctx;
  unsigned tls_session_lifetime;
};

struct tls_conn {
  // Taken from the context's app data at creation. The connection does not own it, so
  // tls_conn_free leaves it alone.
  tls_global_data* data;
  SSL_CTX* ssl_ctx;
  SSL* ssl;
  BIO* ssl_in;   // records received from the server
  BIO* ssl_out;  // records to send
  // The four match rules are private copies. Each tls_conn_apply_settings replaces them, and they
  // are freed with the connection.
  char* subject_match;
  char* altsubject_match;
  char* suffix_match;
  char* domain_match;
  // Counts handshake steps that ended in an error other than want-read or want-write.
  int failed;
  tls_ticket_hook ticket_hook;
  void* ticket_hook_ctx;
  // Ticket data saved by tls_ticket_ext_cb and consumed by tls_session_secret_cb.
  uint8_t* session_ticket;
  size_t session_ticket_len;
  uint8_t conn_flags;
  uint8_t srv_cert_hash[32];
  // The TLS_CONN_* flags from the last successful tls_conn_apply_settings. The verify and OCSP
  // callbacks read them.
  unsigned flags;
  // Certificates seen by tls_verify_cb at depths 0, 1 and 2, kept for the OCSP check. They are
  // stored without taking a reference.
  X509* peer_cert;
  X509* peer_issuer;
  X509* peer_issuer_issuer;
  // Storage that tls_conn_get_randoms points its output at, so the caller's pointers stay valid
  // while the connection lives.
  uint8_t client_random[SSL3_RANDOM_SIZE];
  uint8_t server_random[SSL3_RANDOM_SIZE];
};

namespace {

// Called after most library calls here so that failures leave no stale entries for later error
// checks.
void clearErrors() { ERR_clear_error(); }

void sendEvent(const tls_conn* conn, int type, const tls_event_data* ev) {
  // Events are dropped when the context has no callback.
  if (conn->data && conn->data->event_cb) conn->data->event_cb(conn->data->cb_ctx, type, ev);
}

wpa_bytebuf* derOf(X509* cert) {
  // Encodes in two passes: first to learn the DER length, then into a buffer of exactly that size.
  // i2d_X509 advances p past what it writes.
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return nullptr;
  wpa_bytebuf* buf = wpa_bytebuf_create(static_cast<size_t>(len));
  if (!buf) return nullptr;
  uint8_t* p = wpa_bytebuf_extend(buf, static_cast<size_t>(len));
  // A length that differs from the first pass counts as a failure.
  if (i2d_X509(cert, &p) != len) {
    wpa_bytebuf_release(buf);
    return nullptr;
  }
  return buf;
}

void certFailEvent(tls_conn* conn, X509* cert, int depth, const char* subject, int reason, const char* text) {
  // When DER encoding fails, the event is still sent, just without the certificate bytes.
  wpa_bytebuf* der = derOf(cert);
  tls_event_data ev{};
  ev.cert_fail.depth = depth;
  ev.cert_fail.subject = subject;
  ev.cert_fail.reason = reason;
  ev.cert_fail.reason_txt = text;
  ev.cert_fail.cert = der;
  sendEvent(conn, TLS_CERT_CHAIN_FAILURE, &ev);
  wpa_bytebuf_release(der);
}

void peerCertEvent(tls_conn* conn, X509* cert, int depth, const char* subject) {
  // Nothing is built when no callback is listening.
  if (!conn->data || !conn->data->event_cb) return;
  tls_event_data ev{};
  ev.peer_cert.depth = depth;
  ev.peer_cert.subject = subject;
  wpa_bytebuf* der = nullptr;
  uint8_t hash[SHA256_LEN];
  // DER and hash are attached only in probe mode, for external certificate checks, or when the
  // context asked for them.
  if ((conn->conn_flags & CONN_SERVER_CERT_PROBE) || (conn->flags & TLS_CONN_EXT_CERT_CHECK) ||
      conn->data->cert_in_cb) {
    der = derOf(cert);
    ev.peer_cert.cert = der;
    if (der) {
      const uint8_t* addr = wpa_bytebuf_head(der);
      const size_t len = wpa_bytebuf_len(der);
      if (crypto_sha256_vector(1, &addr, &len, hash) == 0) {
        // The hash and the alt-subject texts live only while the event callback runs, so receivers
        // must copy them.
        ev.peer_cert.hash = hash;
        ev.peer_cert.hash_len = sizeof hash;
      }
    }
  }
  char* alt[TLS_MAX_ALT_SUBJECT];
  // The texts come from tls_cert_altsubject_texts and are freed right after the event, whatever
  // the receiver did.
  const int count = tls_cert_altsubject_texts(cert, alt, TLS_MAX_ALT_SUBJECT);
  for (int i = 0; i < count; i++) ev.peer_cert.altsubject[i] = alt[i];
  ev.peer_cert.num_altsubject = count;
  sendEvent(conn, TLS_PEER_CERTIFICATE, &ev);
  for (int i = 0; i < count; i++) free(alt[i]);
  wpa_bytebuf_release(der);
}

int tls_verify_cb(int preverify_ok, X509_STORE_CTX* x509_ctx) {
  X509* cert = X509_STORE_CTX_get_current_cert(x509_ctx);
  // Rejects when the certificate, or the connection behind the store context, cannot be found.
  if (!cert) return 0;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x509_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  tls_conn* conn = ssl ? static_cast<tls_conn*>(SSL_get_app_data(ssl)) : nullptr;
  if (!conn) return 0;
  int err = X509_STORE_CTX_get_error(x509_ctx);
  const int depth = X509_STORE_CTX_get_error_depth(x509_ctx);
  // Depths 0, 1 and 2 are remembered for the OCSP status callback; deeper certificates are not.
  if (depth == 0) {
    conn->peer_cert = cert;
  } else if (depth == 1) {
    conn->peer_issuer = cert;
  } else if (depth == 2) {
    conn->peer_issuer_issuer = cert;
  }
  char subject[256];
  // The one-line subject is cut to 256 bytes. It is also the text that subject_match searches.
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  const char* err_str = X509_verify_cert_error_string(err);

  // Overrides apply in this order: no peer verification, then hash mode above depth 0, then expiry
  // and not-yet-valid errors when time checks are disabled.
  if (!preverify_ok && !(conn->conn_flags & CONN_VERIFY_PEER)) preverify_ok = 1;
  if (!preverify_ok && depth > 0 && (conn->conn_flags & CONN_SERVER_CERT_BY_HASH)) preverify_ok = 1;
  if (!preverify_ok && (conn->flags & TLS_CONN_DISABLE_TIME_CHECKS) &&
      (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)) {
    preverify_ok = 1;
  }
  // In hash mode the leaf's verdict comes only from the hash. A match accepts even after a chain
  // error, and a mismatch rejects even a valid chain.
  if (depth == 0 && (conn->conn_flags & CONN_SERVER_CERT_BY_HASH)) {
    wpa_bytebuf* der = derOf(cert);
    uint8_t hash[SHA256_LEN];
    const uint8_t* addr = der ? wpa_bytebuf_head(der) : nullptr;
    const size_t len = wpa_bytebuf_len(der);
    if (!der || crypto_sha256_vector(1, &addr, &len, hash) != 0 ||
        memcmp(hash, conn->srv_cert_hash, sizeof hash) != 0) {
      preverify_ok = 0;
      // The mismatch is recorded under this verify error, which tls_verify_error_reason then maps
      // to a failure reason; the library also sees the store context as failed.
      err = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
      err_str = "Server certificate mismatch";
      X509_STORE_CTX_set_error(x509_ctx, err);
    } else {
      preverify_ok = 1;
    }
    wpa_bytebuf_release(der);
  }
  // Any failure still left produces a chain-failure event with the mapped reason and aborts
  // verification.
  if (!preverify_ok) {
    certFailEvent(conn, cert, depth, subject, tls_verify_error_reason(err), err_str);
    return 0;
  }
  // The subject, alt-subject, suffix and domain rules apply only to the leaf, and only after the
  // chain check has passed.
  if (depth == 0) {
    const char* text = nullptr;
    const int reason = tls_check_server_rules(cert, subject, conn->subject_match, conn->altsubject_match,
                                              conn->suffix_match, conn->domain_match, &text);
    if (reason) {
      certFailEvent(conn, cert, depth, subject, reason, text);
      return 0;
    }
  }
  // Every accepted certificate, at any depth, is reported before the probe and success decisions.
  peerCertEvent(conn, cert, depth, subject);
  // Probe mode reports the chain and then fails at the leaf, so no session is set up.
  if (depth == 0 && (conn->conn_flags & CONN_SERVER_CERT_PROBE)) {
    certFailEvent(conn, cert, depth, subject, TLS_FAIL_SERVER_CHAIN_PROBE, "Server certificate chain probe");
    return 0;
  }
  // Success is announced once, when the leaf passes.
  if (depth == 0) sendEvent(conn, TLS_CERT_CHAIN_SUCCESS, nullptr);
  return 1;
}

void tls_info_cb(const SSL* ssl, int where, int ret) {
  // Only alert notifications matter; loop states and other handshake states are ignored.
  if (!(where & SSL_CB_ALERT) || (where & SSL_CB_LOOP)) return;
  const tls_conn* conn = static_cast<const tls_conn*>(SSL_get_app_data(ssl));
  if (!conn) return;
  tls_event_data ev{};
  // SSL_CB_WRITE means this side sent the alert.
  ev.alert.is_local = (where & SSL_CB_WRITE) ? 1 : 0;
  ev.alert.type = SSL_alert_type_string_long(ret);
  ev.alert.description = SSL_alert_desc_string_long(ret);
  sendEvent(conn, TLS_ALERT, &ev);
}

int tls_key_password_cb(char* buf, int size, int, void* password) {
  // Returning 0 tells the library that no password is available.
  if (!password || size <= 0) return 0;
  const size_t len = strlen(static_cast<const char*>(password));
  // The password and its terminator must both fit. With size 5, "abcd" is copied and 4 is
  // returned, while "abcde" gives 0.
  if (len >= static_cast<size_t>(size)) return 0;
  memcpy(buf, password, len + 1);
  return static_cast<int>(len);
}

int tls_ocsp_status_cb(SSL* ssl, void* arg) {
  tls_conn* conn = static_cast<tls_conn*>(arg);
  // Returning 1 accepts the handshake; returning 0 aborts it.
  const bool required = (conn->flags & TLS_CONN_REQUIRE_OCSP) != 0;
  const unsigned char* p = nullptr;
  const long len = SSL_get_tlsext_status_ocsp_resp(ssl, &p);
  // When no response is stapled, the handshake is accepted unless the settings require OCSP.
  if (!p || len <= 0) return required ? 0 : 1;
  OCSP_RESPONSE* rsp = d2i_OCSP_RESPONSE(nullptr, &p, len);
  if (!rsp) return 0;
  int result = 0;
  OCSP_BASICRESP* basic = nullptr;
  STACK_OF(X509)* certs = nullptr;
  OCSP_CERTID* id = nullptr;
  X509_STORE* store = SSL_CTX_get_cert_store(conn->ssl_ctx);
  int status = 0;
  int reason = 0;
  ASN1_GENERALIZEDTIME* produced = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  if (OCSP_response_status(rsp) != OCSP_RESPONSE_STATUS_SUCCESSFUL) goto done;
  basic = OCSP_response_get1_basic(rsp);
  if (!basic || !conn->peer_cert || !conn->peer_issuer) goto done;
  // The issuer is added to the context's trust store and stays there after this call.
  X509_STORE_add_cert(store, conn->peer_issuer);
  certs = sk_X509_new_null();
  if (!certs) goto done;
  // The issuer and, if known, its own issuer are passed as candidate signers. OCSP_TRUSTOTHER lets
  // a signer found among them count as trusted.
  sk_X509_push(certs, X509_dup(conn->peer_issuer));
  if (conn->peer_issuer_issuer) sk_X509_push(certs, X509_dup(conn->peer_issuer_issuer));
  if (OCSP_basic_verify(basic, certs, store, OCSP_TRUSTOTHER) <= 0) goto done;
  id = OCSP_cert_to_id(nullptr, conn->peer_cert, conn->peer_issuer);
  if (!id) goto done;
  // A response that says nothing about this certificate is treated like an unknown status.
  if (!OCSP_resp_find_status(basic, id, &status, &reason, &produced, &this_update, &next_update)) {
    result = required ? 0 : 1;
    goto done;
  }
  // Allows 300 seconds of clock skew and no maximum age. A response outside its validity window is
  // rejected.
  if (!OCSP_check_validity(this_update, next_update, 300, -1)) goto done;
  // A revoked status leaves result at 0.
  if (status == V_OCSP_CERTSTATUS_GOOD) {
    result = 1;
  } else if (status == V_OCSP_CERTSTATUS_UNKNOWN) {
    result = required ? 0 : 1;
  }
done:
  OCSP_CERTID_free(id);
  sk_X509_pop_free(certs, X509_free);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(rsp);
  // Errors from parsing and verification are cleared so they cannot leak into later calls.
  clearErrors();
  return result;
}

int tls_ticket_ext_cb(SSL*, const unsigned char* data, int len, void* arg) {
  tls_conn* conn = static_cast<tls_conn*>(arg);
  // Returns 0 when no ticket hook is set.
  if (!conn->ticket_hook) return 0;
  // Each call replaces the previously saved ticket. Empty data leaves no ticket saved.
  free(conn->session_ticket);
  conn->session_ticket = nullptr;
  conn->session_ticket_len = 0;
  if (data && len > 0) {
    conn->session_ticket = static_cast<uint8_t*>(malloc(static_cast<size_t>(len)));
    // An allocation failure returns 0 and keeps no ticket.
    if (!conn->session_ticket) return 0;
    memcpy(conn->session_ticket, data, static_cast<size_t>(len));
    conn->session_ticket_len = static_cast<size_t>(len);
  }
  return 1;
}

int tls_session_secret_cb(SSL* ssl, void* secret, int* secret_len, STACK_OF(SSL_CIPHER) *, const SSL_CIPHER**,
                          void* arg) {
  tls_conn* conn = static_cast<tls_conn*>(arg);
  // Returns 0 without touching the secret when no hook is set.
  if (!conn || !conn->ticket_hook) return 0;
  uint8_t client_random[SSL3_RANDOM_SIZE];
  uint8_t server_random[SSL3_RANDOM_SIZE];
  SSL_get_client_random(ssl, client_random, sizeof client_random);
  SSL_get_server_random(ssl, server_random, sizeof server_random);
  // The hook writes the master secret into secret from the saved ticket and both randoms. A
  // positive return claims it as 48 bytes.
  const int ret = conn->ticket_hook(conn->ticket_hook_ctx, conn->session_ticket, conn->session_ticket_len,
                                    client_random, server_random, static_cast<uint8_t*>(secret));
  // The ticket is consumed whether or not the hook succeeded.
  free(conn->session_ticket);
  conn->session_ticket = nullptr;
  conn->session_ticket_len = 0;
  if (ret <= 0) return 0;
  *secret_len = 48;
  return 1;
}

char* copyText(const char* text) { return text ? strdup(text) : nullptr; }

void replaceText(char** field, const char* text) {
  // A null text leaves the field null, which disables that match rule.
  free(*field);
  *field = copyText(text);
}

// A null text never matches.
bool startsWith(const char* text, const char* prefix) { return text && strncmp(text, prefix, strlen(prefix)) == 0; }

// Reads everything pending in a memory buffer into a new buffer of exactly that size.
wpa_bytebuf* drain(BIO* bio) {
  const size_t pending = BIO_ctrl_pending(bio);
  wpa_bytebuf* out = wpa_bytebuf_create(pending);
  if (!out) return nullptr;
  if (pending > 0) {
    const int n = BIO_read(bio, wpa_bytebuf_extend(out, pending), static_cast<int>(pending));
    // A short read returns null rather than partial records.
    if (n < 0 || static_cast<size_t>(n) != pending) {
      wpa_bytebuf_release(out);
      return nullptr;
    }
  }
  return out;
}

bool feed(BIO* bio, const wpa_bytebuf* in) {
  // Absent or empty input counts as success with nothing written.
  if (!in || wpa_bytebuf_len(in) == 0) return true;
  // BIO_write takes an int length, so larger input is refused.
  if (wpa_bytebuf_len(in) > INT32_MAX) return false;
  const int n = BIO_write(bio, wpa_bytebuf_head(in), static_cast<int>(wpa_bytebuf_len(in)));
  return n == static_cast<int>(wpa_bytebuf_len(in));
}

// Application data until the library wants more input (each read gives one record at most).
// Null on a failed read.
wpa_bytebuf* readAll(SSL* ssl) {
  wpa_bytebuf* out = wpa_bytebuf_create(0);
  if (!out) return nullptr;
  for (;;) {
    // Reserving may move the buffer, so the write target is read from out again on each pass.
    if (wpa_bytebuf_reserve(&out, READ_CHUNK) != 0) break;
    const int n = SSL_read(ssl, out->data + out->used, READ_CHUNK);
    if (n > 0) {
      wpa_bytebuf_extend(out, static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    // Want-read, want-write and a clean close end the loop normally and return what was read,
    // which may be empty.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_ZERO_RETURN) return out;
    break;
  }
  // On any other error, the partial plaintext is wiped before it is released.
  wpa_bytebuf_release_clear(out);
  clearErrors();
  return nullptr;
}

int loadCaCertificates(tls_conn* conn, const tls_conn_settings* params) {
  // Every call puts a new store into the shared context, which drops trust anchors from earlier
  // settings for all of its connections.
  X509_STORE* store = X509_STORE_new();
  if (!store) return -1;
  SSL_CTX_set_cert_store(conn->ssl_ctx, store);
  SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, tls_verify_cb);
  conn->conn_flags |= CONN_VERIFY_PEER;
  // Starts from "verify, with no probe or hash mode". The trust setting then picks one of five
  // cases, in order: probe, hash, DER blob, none, files.
  conn->conn_flags &= static_cast<uint8_t>(~(CONN_SERVER_CERT_PROBE | CONN_SERVER_CERT_BY_HASH));
  const char* ca_cert = params->ca_cert;
  if (startsWith(ca_cert, "probe://")) {
    conn->conn_flags &= static_cast<uint8_t>(~CONN_VERIFY_PEER);
    conn->conn_flags |= CONN_SERVER_CERT_PROBE;
    return 0;
  }
  if (startsWith(ca_cert, "hash://")) {
    // A malformed hash rule fails the settings instead of falling back to another mode.
    if (tls_parse_hash_rule(ca_cert, conn->srv_cert_hash) != 0) return -1;
    conn->conn_flags |= CONN_SERVER_CERT_BY_HASH;
    return 0;
  }
  if (params->ca_cert_blob) {
    const unsigned char* p = params->ca_cert_blob;
    // The blob is a single DER certificate. The store holds its own reference, so the local one is
    // freed.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(params->ca_cert_blob_len));
    if (!cert) return -1;
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    // A certificate already present in the store is not treated as an error.
    if (!ok && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return -1;
    clearErrors();
    return 0;
  }
  // With no trust anchors at all, peer verification is switched off.
  if (!ca_cert && !params->ca_path) {
    conn->conn_flags &= static_cast<uint8_t>(~CONN_VERIFY_PEER);
    return 0;
  }
  bool ok = true;
  if (ca_cert && !SSL_CTX_load_verify_file(conn->ssl_ctx, ca_cert)) {
    // Not PEM: the file may hold one DER certificate.
    clearErrors();
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (!lookup || !X509_LOOKUP_load_file(lookup, ca_cert, X509_FILETYPE_ASN1)) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) ok = false;
    }
  }
  // The directory is tried only if the file step succeeded.
  if (ok && params->ca_path && !SSL_CTX_load_verify_dir(conn->ssl_ctx, params->ca_path)) ok = false;
  clearErrors();
  return ok ? 0 : -1;
}

int loadClientCertificate(tls_conn* conn, const tls_conn_settings* params) {
  if (params->client_cert_blob) {
    const unsigned char* p = params->client_cert_blob;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(params->client_cert_blob_len));
    // If the blob fails, loading falls back to the client_cert file when one is given.
    const bool ok = cert && SSL_use_certificate(conn->ssl, cert) == 1;
    X509_free(cert);
    clearErrors();
    if (ok) return 0;
  }
  // With no file, the result is success only when no blob was given. A failed blob then fails the
  // settings.
  if (!params->client_cert) return params->client_cert_blob ? -1 : 0;
  // DER is tried before PEM, and the first attempt's errors are cleared before the second.
  if (SSL_use_certificate_file(conn->ssl, params->client_cert, SSL_FILETYPE_ASN1) == 1 ||
      (clearErrors(), SSL_use_certificate_file(conn->ssl, params->client_cert, SSL_FILETYPE_PEM) == 1)) {
    clearErrors();
    return 0;
  }
  clearErrors();
  return -1;
}

int loadPrivateKey(tls_conn* conn, const tls_conn_settings* params) {
  if (!params->private_key && !params->private_key_blob) return 0;
  // A private copy of the password, wiped after loading.
  char* password = copyText(params->private_key_passwd);
  // Always our callback: the library's own would ask on the terminal.
  SSL_set_default_passwd_cb(conn->ssl, tls_key_password_cb);
  SSL_set_default_passwd_cb_userdata(conn->ssl, password);
  bool ok = false;
  // A blob longer than INT32_MAX is skipped rather than truncated, so only the file path remains.
  if (params->private_key_blob && params->private_key_blob_len <= INT32_MAX) {
    // RSA, DSA or EC, PKCS#8 or the algorithm's own structure.
    const unsigned char* p = params->private_key_blob;
    EVP_PKEY* pkey =
        d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(params->private_key_blob_len), crypto_lib_ctx(), nullptr);
    ok = pkey && SSL_use_PrivateKey(conn->ssl, pkey) == 1;
    EVP_PKEY_free(pkey);
    clearErrors();
  }
  if (!ok && params->private_key) {
    ok = SSL_use_PrivateKey_file(conn->ssl, params->private_key, SSL_FILETYPE_ASN1) == 1 ||
         (clearErrors(), SSL_use_PrivateKey_file(conn->ssl, params->private_key, SSL_FILETYPE_PEM) == 1);
  }
  // The callback and its pointer are removed before the copy is wiped, so nothing keeps a
  // reference to the freed password.
  SSL_set_default_passwd_cb(conn->ssl, nullptr);
  SSL_set_default_passwd_cb_userdata(conn->ssl, nullptr);
  if (password) wpa_clear_free_string(password);
  // Checks that the key matches the certificate loaded before it.
  if (ok && SSL_check_private_key(conn->ssl) != 1) ok = false;
  clearErrors();
  return ok ? 0 : -1;
}

// DSA parameters as DH parameters with the same p, q and g.
EVP_PKEY* dhFromDsa(EVP_PKEY* dsa) {
  BIGNUM* p = nullptr;
  BIGNUM* q = nullptr;
  BIGNUM* g = nullptr;
  OSSL_PARAM_BLD* bld = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* dh = nullptr;
  // If any step in the chain fails, dh stays null. Everything built so far is freed below.
  if (EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_P, &p) && EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_Q, &q) &&
      EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_G, &g) && (bld = OSSL_PARAM_BLD_new()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(crypto_lib_ctx(), "DH", nullptr)) && EVP_PKEY_fromdata_init(ctx) > 0) {
    EVP_PKEY_fromdata(ctx, &dh, EVP_PKEY_KEY_PARAMETERS, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(p);
  BN_free(q);
  BN_free(g);
  return dh;
}

int loadDhParameters(tls_conn* conn, const char* dh_file) {
  // Having no DH file configured counts as success.
  if (!dh_file) return 0;
  BIO* bio = BIO_new_file(dh_file, "r");
  if (!bio) {
    clearErrors();
    return -1;
  }
  EVP_PKEY* pkey = PEM_read_bio_Parameters_ex(bio, nullptr, crypto_lib_ctx(), nullptr);
  BIO_free(bio);
  // DSA-typed parameters are converted. The original key is freed whether or not the conversion
  // worked.
  if (pkey && EVP_PKEY_is_a(pkey, "DSA")) {
    EVP_PKEY* dh = dhFromDsa(pkey);
    EVP_PKEY_free(pkey);
    pkey = dh;
  }
  int result = -1;
  // Only DH or DHX keys are handed over. SSL_set0_tmp_dh_pkey takes ownership only on success;
  // otherwise pkey is freed below.
  if (pkey && (EVP_PKEY_is_a(pkey, "DH") || EVP_PKEY_is_a(pkey, "DHX")) && SSL_set0_tmp_dh_pkey(conn->ssl, pkey)) {
    pkey = nullptr;  // the connection owns it now
    result = 0;
  }
  EVP_PKEY_free(pkey);
  clearErrors();
  return result;
}

void applyVersionFlags(SSL* ssl, unsigned flags) {
  struct Switch {
    unsigned flag;
    uint64_t option;
  } const switches[] = {
      {TLS_CONN_DISABLE_SESSION_TICKET, SSL_OP_NO_TICKET},
      {TLS_CONN_DISABLE_TLSv1_0, SSL_OP_NO_TLSv1},
      {TLS_CONN_DISABLE_TLSv1_1, SSL_OP_NO_TLSv1_1},
      {TLS_CONN_DISABLE_TLSv1_2, SSL_OP_NO_TLSv1_2},
  };
  // Version switches are set or cleared to match flags, so applying new settings can re-enable a
  // version. The ticket switch is only ever set, never cleared.
  for (const Switch& s : switches) {
    if (flags & s.flag) {
      SSL_set_options(ssl, s.option);
    } else if (s.flag != TLS_CONN_DISABLE_SESSION_TICKET) {
      SSL_clear_options(ssl, s.option);
    }
  }
}

size_t copyBounded(char* buf, size_t size, const char* text) {
  if (!buf || size == 0) return 0;
  // A null text writes an empty string.
  return wpa_str_copy_bounded(buf, text ? text : "", size);
}

}  // namespace

tls_ctx_handle* tls_context_create(const tls_init_settings* settings) {
  tls_global_data* data = static_cast<tls_global_data*>(calloc(1, sizeof(tls_global_data)));
  if (!data) return nullptr;
  if (settings) {
    data->event_cb = settings->event_cb;
    data->cb_ctx = settings->cb_ctx;
    data->cert_in_cb = settings->cert_in_cb;
  }
  const bool first = tls_use_count == 0;
  // The first context's data becomes the process-wide data.
  if (first) tls_global = data;
  tls_use_count++;

  tls_ctx_handle* handle = static_cast<tls_ctx_handle*>(calloc(1, sizeof(tls_ctx_handle)));
  // When the handle allocation fails, no SSL_CTX is attempted, which leads into the rollback
  // below.
  SSL_CTX* ssl = handle ? SSL_CTX_new_ex(crypto_lib_ctx(), nullptr, TLS_client_method()) : nullptr;
  const char* ciphers = settings && settings->openssl_ciphers ? settings->openssl_ciphers : "DEFAULT:!EXP:!LOW";
  bool ok = ssl != nullptr;
  if (ok) {
    SSL_CTX_set_options(ssl, SSL_OP_NO_SSLv3);
    SSL_CTX_set_info_callback(ssl, tls_info_cb);
    SSL_CTX_set_app_data(ssl, data);
    // Resumption works on the connection's own session, not through a cache.
    SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_OFF);
    // The session index is allocated once per process; a failure aborts creation.
    if (tls_session_ex_index < 0) {
      tls_session_ex_index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
      ok = tls_session_ex_index >= 0;
    }
    ok = ok && SSL_CTX_set_cipher_list(ssl, ciphers) == 1;
  }
  // The rollback restores the use count and the global pointer, so a failed creation leaves no
  // trace.
  if (!ok) {
    clearErrors();
    SSL_CTX_free(ssl);
    free(handle);
    tls_use_count--;
    if (tls_global == data) tls_global = nullptr;
    free(data);
    return nullptr;
  }
  handle->ssl_ctx = ssl;
  handle->tls_session_lifetime = settings ? settings->tls_session_lifetime : 0;
  return handle;
}

void tls_context_free(tls_ctx_handle* tls_ctx) {
  if (!tls_ctx) return;
  tls_global_data* data = static_cast<tls_global_data*>(SSL_CTX_get_app_data(tls_ctx->ssl_ctx));
  SSL_CTX_free(tls_ctx->ssl_ctx);
  free(tls_ctx);
  tls_use_count--;
  // The data of a non-first context goes with it. The global data survives until the last context
  // is freed.
  if (data != tls_global) free(data);
  if (tls_use_count == 0) {
    free(tls_global);
    tls_global = nullptr;
  }
}

tls_conn* tls_conn_create(tls_ctx_handle* tls_ctx) {
  if (!tls_ctx) return nullptr;
  tls_conn* conn = static_cast<tls_conn*>(calloc(1, sizeof(tls_conn)));
  if (!conn) return nullptr;
  conn->ssl_ctx = tls_ctx->ssl_ctx;
  // Shares the context's data, so events go to the callback given at context creation.
  conn->data = static_cast<tls_global_data*>(SSL_CTX_get_app_data(tls_ctx->ssl_ctx));
  conn->ssl = SSL_new(tls_ctx->ssl_ctx);
  conn->ssl_in = BIO_new(BIO_s_mem());
  conn->ssl_out = BIO_new(BIO_s_mem());
  if (!conn->ssl || !conn->ssl_in || !conn->ssl_out) {
    BIO_free(conn->ssl_in);
    BIO_free(conn->ssl_out);
    SSL_free(conn->ssl);
    free(conn);
    clearErrors();
    return nullptr;
  }
  // App data lets the verify and info callbacks find this connection from the SSL object.
  SSL_set_app_data(conn->ssl, conn);
  SSL_set_msg_callback(conn->ssl, tls_message_cb);
  SSL_set_msg_callback_arg(conn->ssl, conn);
  // Servers without the renegotiation extension stay reachable; renegotiation itself is refused.
  SSL_set_options(conn->ssl, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_LEGACY_SERVER_CONNECT);
  // Every method keys as TLS 1.2 does (export at the handshake's end, key block, session
  // secret): a server that allows 1.3 must not get it.
  SSL_set_max_proto_version(conn->ssl, TLS1_2_VERSION);
  // Sets the client role.
  SSL_set_connect_state(conn->ssl);
  // The SSL object takes ownership of both buffers, and freeing it frees them.
  SSL_set_bio(conn->ssl, conn->ssl_in, conn->ssl_out);
  return conn;
}

void tls_conn_free(tls_ctx_handle*, tls_conn* conn) {
  if (!conn) return;
  SSL_free(conn->ssl);  // with both memory buffers
  free(conn->subject_match);
  free(conn->altsubject_match);
  free(conn->suffix_match);
  free(conn->domain_match);
  free(conn->session_ticket);
  // Wipes the whole struct, including the server hash and randoms, before freeing it.
  wpa_wipe(conn, sizeof *conn);
  free(conn);
}

int tls_conn_apply_settings(tls_ctx_handle*, tls_conn* conn, const tls_conn_settings* params) {
  // Requiring OCSP for the whole chain is not supported and fails at once.
  if (!conn || !params || (params->flags & TLS_CONN_REQUIRE_OCSP_ALL)) return -1;

  // Items held in an engine or a PKCS#11 token are not supported.
  const char* engine_id = params->engine ? params->engine_id : nullptr;
  const char* key_id = params->key_id;
  const char* cert_id = params->cert_id;
  const char* ca_cert_id = params->ca_cert_id;
  // Without an engine, or with the pkcs11 engine, "pkcs11:" URIs in the path fields become ids.
  // Any such id turns on the pkcs11 engine.
  if (!engine_id || strcmp(engine_id, "pkcs11") == 0) {
    bool pkcs11 = false;
    if (startsWith(params->private_key, "pkcs11:") && !key_id) key_id = params->private_key, pkcs11 = true;
    if (startsWith(params->client_cert, "pkcs11:") && !cert_id) cert_id = params->client_cert, pkcs11 = true;
    if (startsWith(params->ca_cert, "pkcs11:") && !ca_cert_id) ca_cert_id = params->ca_cert, pkcs11 = true;
    if (pkcs11) engine_id = "pkcs11";
  }

  clearErrors();
  // Match rules are replaced before loading starts, so they stay in effect even if a later step
  // fails.
  replaceText(&conn->subject_match, params->subject_match);
  replaceText(&conn->altsubject_match, params->altsubject_match);
  replaceText(&conn->suffix_match, params->suffix_match);
  replaceText(&conn->domain_match, params->domain_match);

  // -3 marks an item held by an engine. Each check sits right before its loader, so earlier items
  // are already loaded when it returns.
  if (engine_id && ca_cert_id) return -3;
  if (loadCaCertificates(conn, params) != 0) return -1;
  if (engine_id && cert_id) return -3;
  if (loadClientCertificate(conn, params) != 0) return -1;
  if (engine_id && key_id) return -3;
  if (loadPrivateKey(conn, params) != 0) return -1;
  if (loadDhParameters(conn, params->dh_file) != 0) return -1;
  // The per-connection cipher list overrides the context default.
  if (params->openssl_ciphers && SSL_set_cipher_list(conn->ssl, params->openssl_ciphers) != 1) {
    clearErrors();
    return -1;
  }
  applyVersionFlags(conn->ssl, params->flags);
  if (params->flags & TLS_CONN_REQUEST_OCSP) {
    SSL_set_tlsext_status_type(conn->ssl, TLSEXT_STATUSTYPE_ocsp);
    // The status callback and its argument belong to the shared context, so it sees the connection
    // that last requested OCSP.
    SSL_CTX_set_tlsext_status_cb(conn->ssl_ctx, tls_ocsp_status_cb);
    SSL_CTX_set_tlsext_status_arg(conn->ssl_ctx, conn);
  }
  // Flags are stored only after every step has succeeded.
  conn->flags = params->flags;
  clearErrors();
  return 0;
}

wpa_bytebuf* tls_conn_handshake(tls_ctx_handle*, tls_conn* conn, const wpa_bytebuf* in_data, wpa_bytebuf** appl_data) {
  if (appl_data) *appl_data = nullptr;
  if (!conn) return nullptr;
  // Received bytes are appended to the input buffer before the handshake step runs.
  if (!feed(conn->ssl_in, in_data)) {
    clearErrors();
    return nullptr;
  }
  const int res = SSL_do_handshake(conn->ssl);
  if (res != 1) {
    const int err = SSL_get_error(conn->ssl, res);
    // Want-read and want-write only mean more records are needed. Any other error counts as a
    // failure, but pending output such as an alert is still returned.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      conn->failed++;
      clearErrors();
    }
  }
  // Output records are drained even after a failure.
  wpa_bytebuf* out = drain(conn->ssl_out);
  if (!out) {
    BIO_reset(conn->ssl_out);
    clearErrors();
    return nullptr;
  }
  // Application data is read only once the handshake is done and new input has arrived; it may
  // come in the same flight as the final handshake records.
  if (!(conn->conn_flags & CONN_HEARTBEAT_ATTACK) && SSL_is_init_finished(conn->ssl) && appl_data && in_data &&
      wpa_bytebuf_len(in_data) > 0) {
    wpa_bytebuf* data = readAll(conn->ssl);
    if (!data) {
      wpa_bytebuf_release(out);
      return nullptr;
    }
    if (wpa_bytebuf_len(data) > 0) {
      *appl_data = data;
    } else {
      wpa_bytebuf_release(data);
    }
  }
  // With the heartbeat flag set, both outputs are discarded (plaintext is wiped first) and null is
  // returned.
  if (conn->conn_flags & CONN_HEARTBEAT_ATTACK) {
    if (appl_data) {
      wpa_bytebuf_release_clear(*appl_data);
      *appl_data = nullptr;
    }
    wpa_bytebuf_release(out);
    return nullptr;
  }
  return out;
}

wpa_bytebuf* tls_conn_encrypt(tls_ctx_handle*, tls_conn* conn, const wpa_bytebuf* in_data) {
  if (!conn || !in_data || wpa_bytebuf_len(in_data) > INT32_MAX) return nullptr;
  // Resetting discards unread input and unsent output, so callers must have consumed earlier
  // results first.
  BIO_reset(conn->ssl_in);
  BIO_reset(conn->ssl_out);
  const int len = static_cast<int>(wpa_bytebuf_len(in_data));
  // Through memory buffers, a write of the whole input either succeeds or fails at once.
  // Zero-length input gives an empty output buffer.
  if (len > 0 && SSL_write(conn->ssl, wpa_bytebuf_head(in_data), len) != len) {
    clearErrors();
    return nullptr;
  }
  wpa_bytebuf* out = drain(conn->ssl_out);
  if (!out) clearErrors();
  return out;
}

wpa_bytebuf* tls_conn_decrypt(tls_ctx_handle*, tls_conn* conn, const wpa_bytebuf* in_data) {
  if (!conn || !feed(conn->ssl_in, in_data)) {
    clearErrors();
    return nullptr;
  }
  // Records the library writes while reading are discarded.
  BIO_reset(conn->ssl_out);
  wpa_bytebuf* out = readAll(conn->ssl);
  // Decrypted data is wiped and dropped once a heartbeat request has overrun its message.
  if (out && (conn->conn_flags & CONN_HEARTBEAT_ATTACK)) {
    wpa_bytebuf_release_clear(out);
    return nullptr;
  }
  return out;
}

int tls_conn_is_established(tls_ctx_handle*, tls_conn* conn) { return conn && SSL_is_init_finished(conn->ssl) ? 1 : 0; }

int tls_conn_shutdown(tls_ctx_handle*, tls_conn* conn) {
  if (!conn) return -1;
  // The shut-down mark keeps the session: a connection cleared without it loses the session and
  // the next handshake offers none.
  SSL_set_quiet_shutdown(conn->ssl, 1);
  SSL_shutdown(conn->ssl);
  // SSL_clear readies the object for a new handshake. The buffers are then reset and the client
  // role is set again.
  const int ok = SSL_clear(conn->ssl);
  BIO_reset(conn->ssl_in);
  BIO_reset(conn->ssl_out);
  SSL_set_connect_state(conn->ssl);
  clearErrors();
  return ok == 1 ? 0 : -1;
}

int tls_conn_is_resumed(tls_ctx_handle*, tls_conn* conn) { return conn && SSL_session_reused(conn->ssl) ? 1 : 0; }

int tls_conn_get_randoms(tls_ctx_handle*, tls_conn* conn, tls_random* out) {
  if (!conn || !out) return -1;
  // Zeroes the fields of out that are not set below.
  memset(out, 0, sizeof *out);
  // The randoms are copied into the connection, and out points at those copies.
  SSL_get_client_random(conn->ssl, conn->client_random, sizeof conn->client_random);
  SSL_get_server_random(conn->ssl, conn->server_random, sizeof conn->server_random);
  out->client_random = conn->client_random;
  out->client_random_len = sizeof conn->client_random;
  out->server_random = conn->server_random;
  out->server_random_len = sizeof conn->server_random;
  return 0;
}

int tls_conn_export_key(tls_ctx_handle*, tls_conn* conn, const char* label, uint8_t* out, size_t out_len) {
  if (!conn || !label ||
      SSL_export_keying_material(conn->ssl, out, out_len, label, strlen(label), nullptr, 0, 0) != 1) {
    clearErrors();
    return -1;
  }
  return 0;
}

int tls_conn_derive_fast_key(tls_ctx_handle*, tls_conn* conn, uint8_t* out, size_t out_len) {
  if (!conn) return -1;
  const SSL_CIPHER* suite = SSL_get_current_cipher(conn->ssl);
  const SSL_SESSION* session = SSL_get_session(conn->ssl);
  if (!suite || !session) return -1;
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite));
  if (!cipher) return -1;
  // The key block as TLS 1.2 lays it out: MAC keys, encryption keys, then IVs (for an AEAD suite
  // no MAC key, and the fixed IV: 4 bytes for GCM and CCM, 12 for ChaCha20-Poly1305).
  const size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  size_t mac_len = 0;
  size_t iv_len = 0;
  if (SSL_CIPHER_is_aead(suite)) {
    iv_len = SSL_CIPHER_get_cipher_nid(suite) == NID_chacha20_poly1305 ? 12 : 4;
  } else {
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    if (!md) return -1;
    mac_len = static_cast<size_t>(EVP_MD_get_size(md));
    iv_len = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
  }
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  const size_t master_len = SSL_SESSION_get_master_key(session, master, sizeof master);
  // The key-expansion seed is the server random followed by the client random.
  uint8_t seed[2 * SSL3_RANDOM_SIZE];
  SSL_get_server_random(conn->ssl, seed, SSL3_RANDOM_SIZE);
  SSL_get_client_random(conn->ssl, seed + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE);
  // The output starts after both directions' keys, MAC keys and IVs. Example for AES128-SHA: a
  // 16-byte key, 20-byte MAC and 16-byte IV give skip 2*(16+20+16)=104, so out gets key-block
  // bytes 104 onward.
  const size_t skip = 2 * (key_len + mac_len + iv_len);
  uint8_t* block = static_cast<uint8_t*>(malloc(skip + out_len));
  int result = -1;
  // A session without a master secret leaves result at -1.
  if (block && master_len > 0) {
    // TLS 1.2 uses the SHA-256 PRF; older versions use the MD5/SHA-1 PRF.
    const bool tls12 = strcmp(SSL_get_version(conn->ssl), "TLSv1.2") == 0;
    result =
        tls12 ? crypto_tls12_prf_sha256(master, master_len, "key expansion", seed, sizeof seed, block, skip + out_len)
              : crypto_tls_prf_md5_sha1(master, master_len, "key expansion", seed, sizeof seed, block, skip + out_len);
    if (result == 0) memcpy(out, block + skip, out_len);
  }
  wpa_wipe(master, sizeof master);
  // The master secret and the block are wiped before returning.
  if (block) wpa_clear_free(block, skip + out_len);
  clearErrors();
  return result;
}

int tls_conn_set_fast_ciphers(tls_ctx_handle*, tls_conn* conn, const uint8_t* ciphers) {
  if (!conn || !ciphers) return -1;
  static const char* const names[] = {
      nullptr, "RC4-SHA", "AES128-SHA", "DHE-RSA-AES128-SHA", "ADH-AES128-SHA", "DHE-RSA-AES256-SHA", "AES256-SHA"};
  // RC4 exists only while the library context holds the legacy provider.
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(crypto_lib_ctx(), "RC4", nullptr);
  const bool have_rc4 = rc4 != nullptr;
  EVP_CIPHER_free(rc4);
  char list[500];
  size_t used = 0;
  list[0] = '\0';
  // ciphers is zero-terminated: each byte indexes names, and 0 ends the list, so names[0] is never
  // read.
  for (const uint8_t* c = ciphers; *c; c++) {
    // An index of 7 or more rejects the whole list.
    if (*c >= sizeof names / sizeof names[0]) {
      clearErrors();
      return -1;
    }
    // RC4 entries are dropped silently when that cipher is unavailable.
    if (*c == 1 && !have_rc4) continue;
    const int n = snprintf(list + used, sizeof list - used, ":%s", names[*c]);
    // On overflow, the list is cut back to the last entry that fit and building stops.
    if (n < 0 || static_cast<size_t>(n) >= sizeof list - used) {
      list[used] = '\0';
      break;
    }
    // Example: bytes {2, 3, 0} build ":AES128-SHA:DHE-RSA-AES128-SHA", and the leading ':' is
    // skipped when the list is applied.
    used += static_cast<size_t>(n);
  }
  // Anonymous DH suites need security level 0. Otherwise, a level 0 left from an earlier call is
  // raised to 1.
  if (strstr(list, ":ADH-")) {
    SSL_set_security_level(conn->ssl, 0);
  } else if (SSL_get_security_level(conn->ssl) == 0) {
    SSL_set_security_level(conn->ssl, 1);
  }
  // A suite the library lacks drops out; only a list without any known suite is refused.
  const int ok = SSL_set_cipher_list(conn->ssl, used ? list + 1 : "");
  clearErrors();
  return ok == 1 ? 0 : -1;
}

int tls_conn_version_name(tls_ctx_handle*, tls_conn* conn, char* buf, size_t size) {
  if (!conn) return -1;
  const char* name = SSL_get_version(conn->ssl);
  if (!name) return -1;
  // The name is truncated to fit size.
  copyBounded(buf, size, name);
  return 0;
}

int tls_conn_cipher_name(tls_ctx_handle*, tls_conn* conn, char* buf, size_t size) {
  if (!conn) return -1;
  const char* name = SSL_get_cipher_name(conn->ssl);
  if (!name) return -1;
  copyBounded(buf, size, name);
  return 0;
}

int tls_conn_enable_workaround(tls_ctx_handle*, tls_conn* conn) {
  // Always returns 0; a null connection just does nothing.
  if (conn) SSL_set_options(conn->ssl, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  return 0;
}

int tls_conn_set_hello_ext(tls_ctx_handle*, tls_conn* conn, int ext_type, const uint8_t* data, size_t data_len) {
  // Only extension type 35 is accepted, and its data becomes the session ticket extension. 0xffff
  // is the limit of a 16-bit extension length.
  if (!conn || ext_type != 35 || data_len > 0xffff) return -1;
  const int ok = SSL_set_session_ticket_ext(conn->ssl, const_cast<uint8_t*>(data), static_cast<int>(data_len));
  clearErrors();
  return ok == 1 ? 0 : -1;
}

int tls_conn_fail_count(tls_ctx_handle*, tls_conn* conn) { return conn ? conn->failed : -1; }

int tls_conn_set_ticket_hook(tls_ctx_handle*, tls_conn* conn, tls_ticket_hook hook, void* ctx) {
  if (!conn) return -1;
  conn->ticket_hook = hook;
  conn->ticket_hook_ctx = ctx;
  // A null hook removes both callbacks.
  const bool ok = hook ? SSL_set_session_secret_cb(conn->ssl, tls_session_secret_cb, conn) == 1 &&
                             SSL_set_session_ticket_ext_cb(conn->ssl, tls_ticket_ext_cb, conn) == 1
                       : SSL_set_session_secret_cb(conn->ssl, nullptr, nullptr) == 1 &&
                             SSL_set_session_ticket_ext_cb(conn->ssl, nullptr, nullptr) == 1;
  clearErrors();
  return ok ? 0 : -1;
}

int tls_get_errors(tls_ctx_handle*) {
  // Drains the whole error queue and returns how many entries it held.
  int count = 0;
  while (ERR_get_error() != 0) count++;
  return count;
}

int tls_get_version_text(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const int n = snprintf(buf, size, "OpenSSL build=%s run=%s", OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
  if (n < 0) return 0;
  // Returns the length written, or size - 1 when truncated. For example, size 10 with a
  // 40-character text gives 9.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

void tls_message_cb(int, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  tls_conn* conn = static_cast<tls_conn*>(arg);
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  // A heartbeat (content type 24) request: type 1, then a 16-bit payload length.
  if (!conn || content_type != 24 || len < 3 || p[0] != 1) return;
  // The payload length is big-endian, in bytes 1 and 2.
  const size_t payload = static_cast<size_t>(p[1]) << 8 | p[2];
  // A payload plus its 3-byte header that runs past the message sets the flag; for example, len 20
  // with payload 0x4000. Both sent and received messages are checked.
  if (payload + 3 > len) conn->conn_flags |= CONN_HEARTBEAT_ATTACK;
}
