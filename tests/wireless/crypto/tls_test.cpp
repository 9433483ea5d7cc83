// The TLS interface against a server the test runs with OpenSSL in the same process: records
// travel through the interface's buffers and the server's memory buffers. Certificates and keys
// are made once with openssl(1) in a temporary folder.
#include "crypto/tls.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/tls_cert_rules.h"
#include "tls_fixture.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::hexOf;
using supptest::pki;
using supptest::fixture;
using supptest::fileBytes;
using supptest::sha256HexOfDer;
using supptest::Server;
using supptest::ServerConn;
using supptest::ServerOptions;

// ---------------------------------------------------------------------------------------------
// The client side

struct Event {
  // -1 stays for every field the event type does not fill. A depth of -1 never equals find()'s
  // wildcard -2.
  int type = -1;
  int depth = -1;
  int reason = -1;
  std::string subject, text, alertType, alertDesc;
  bool local = false;
  // Records only whether a certificate pointer came with the event.
  bool hasCert = false;
  std::string hash;
  std::vector<std::string> alt;
};

// The callback given to tls_context_create, with ctx being the Client's events vector set as
// cb_ctx. Only failure, peer-certificate and alert events have fields copied. Any other type, such
// as TLS_CERT_CHAIN_SUCCESS, is stored with its type alone. The strings are copied into the Event,
// so they remain after the call returns.
void recordEvent(void* ctx, int type, const tls_event_data* data) {
  Event e;
  e.type = type;
  if (type == TLS_CERT_CHAIN_FAILURE) {
    e.depth = data->cert_fail.depth;
    e.subject = data->cert_fail.subject;
    e.reason = data->cert_fail.reason;
    e.text = data->cert_fail.reason_txt;
    e.hasCert = data->cert_fail.cert != nullptr;
  } else if (type == TLS_PEER_CERTIFICATE) {
    e.depth = data->peer_cert.depth;
    e.subject = data->peer_cert.subject;
    e.hasCert = data->peer_cert.cert != nullptr;
    if (data->peer_cert.hash) e.hash = hexOf(data->peer_cert.hash, data->peer_cert.hash_len);
    // Keeps the library's order of altsubject entries; num_altsubject gives how many there are.
    for (int i = 0; i < data->peer_cert.num_altsubject; i++) e.alt.push_back(data->peer_cert.altsubject[i]);
  } else if (type == TLS_ALERT) {
    e.local = data->alert.is_local != 0;
    e.alertType = data->alert.type;
    e.alertDesc = data->alert.description;
  }
  static_cast<std::vector<Event>*>(ctx)->push_back(e);
}

// events is declared first, so it already exists when its address becomes cb_ctx in the
// constructor.
struct Client {
  std::vector<Event> events;
  tls_ctx_handle* ctx = nullptr;
  tls_conn* conn = nullptr;

  // A non-zero cert_in_cb asks for the certificate to be attached to peer-certificate events, as
  // CertificateAttachedOnRequest checks.
  explicit Client(int cert_in_cb = 0) {
    tls_init_settings init{};
    init.event_cb = recordEvent;
    init.cb_ctx = &events;
    init.cert_in_cb = cert_in_cb;
    ctx = tls_context_create(&init);
    conn = tls_conn_create(ctx);
  }
  ~Client() {
    // The connection is freed before the context it was made from.
    tls_conn_free(ctx, conn);
    tls_context_free(ctx);
  }
  // Returns the first match in arrival order. Passing -2 matches any depth; for example
  // find(TLS_PEER_CERTIFICATE, 0) picks the server's own certificate.
  const Event* find(int type, int depth = -2) const {
    for (const Event& e : events) {
      if (e.type == type && (depth == -2 || e.depth == depth)) return &e;
    }
    return nullptr;
  }
};

tls_conn_settings withCa() {
  tls_conn_settings s{};
  // fixture() returns a pointer that outlives the call, so copies of the returned struct stay
  // usable.
  s.ca_cert = fixture("ca.pem");
  return s;
}

struct Outcome {
  bool established = false;
  bool failed = false;
  // Holds the client's last output, whether empty or not. Failing cases check its first byte for
  // an alert record.
  Bytes lastClientRecords;
};

// Steps both sides until the client has finished (and the server too), or either failed.
Outcome runHandshake(Client& c, ServerConn& s, wpa_bytebuf** appl_data = nullptr) {
  Outcome o;
  wpa_bytebuf* fromServer = nullptr;
  // 20 rounds bounds a handshake that never settles. Each round feeds the client the server's
  // previous output, starting with none, which produces the ClientHello.
  for (int round = 0; round < 20; round++) {
    wpa_bytebuf* toServer = tls_conn_handshake(c.ctx, c.conn, fromServer, appl_data);
    wpa_bytebuf_release(fromServer);
    fromServer = nullptr;
    if (!toServer) {
      o.failed = true;
      break;
    }
    o.lastClientRecords.assign(toServer->data, toServer->data + toServer->used);
    s.put(toServer);
    wpa_bytebuf_release(toServer);
    const int r = SSL_do_handshake(s.ssl);
    // WANT_READ only means the server waits for more client records; any other error counts as a
    // failure.
    if (r != 1 && SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_READ) o.failed = true;
    fromServer = s.take();
    if (tls_conn_fail_count(c.ctx, c.conn) > 0) o.failed = true;
    // After a failure, stepping continues while the server still has bytes for the client, so for
    // example a server alert reaches the client and gets reported.
    if (o.failed && wpa_bytebuf_len(fromServer) == 0) break;
    // Success needs both sides finished and no server bytes left unread. Leftover bytes force one
    // more round.
    if (tls_conn_is_established(c.ctx, c.conn) && SSL_is_init_finished(s.ssl) && wpa_bytebuf_len(fromServer) == 0) {
      o.established = true;
      break;
    }
  }
  wpa_bytebuf_release(fromServer);
  // Errors left by a failed handshake are cleared so they do not remain on this thread's error
  // queue, where RefusedSettings checks ERR_peek_error.
  ERR_clear_error();
  return o;
}

Bytes exportClient(Client& c, const char* label, size_t n) {
  Bytes key(n);
  // Both sides of a comparison use the same label and length, e.g. "client EAP encryption" with 64
  // bytes.
  EXPECT_EQ(0, tls_conn_export_key(c.ctx, c.conn, label, key.data(), n));
  return key;
}

std::string versionOf(Client& c) {
  char buf[32];
  EXPECT_EQ(0, tls_conn_version_name(c.ctx, c.conn, buf, sizeof buf));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Handshakes and keys

// A server that allows TLS 1.3 still gets 1.2: the methods key as 1.2 does. The exported key is
// the server's, the randoms are the handshake's, and the events report the chain.
TEST(TlsHandshake, TwelveAgainstServersOfferingTwelveOrThirteen) {
  // The loop runs with the server capped at 1.2 and then at 1.3; in both cases the client must end
  // at TLSv1.2.
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    ServerOptions o;
    o.max_version = max;
    Server server(o);
    ServerConn s(server);
    Client c;
    tls_conn_settings settings = withCa();
    ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    ASSERT_TRUE(runHandshake(c, s).established) << max;
    EXPECT_EQ("TLSv1.2", versionOf(c));
    EXPECT_EQ(0, tls_conn_is_resumed(c.ctx, c.conn));
    char cipher[128];
    ASSERT_EQ(0, tls_conn_cipher_name(c.ctx, c.conn, cipher, sizeof cipher));
    EXPECT_STREQ(SSL_get_cipher_name(s.ssl), cipher);
    // Equal bytes on both sides show that the client exports from the same master secret the
    // server uses.
    EXPECT_EQ(s.exportKey("client EAP encryption", 64), exportClient(c, "client EAP encryption", 64));

    tls_random r;
    ASSERT_EQ(0, tls_conn_get_randoms(c.ctx, c.conn, &r));
    uint8_t cr[32], sr[32];
    SSL_get_client_random(s.ssl, cr, sizeof cr);
    SSL_get_server_random(s.ssl, sr, sizeof sr);
    // Each random is 32 bytes, so the lengths the interface reports must be 32 as well for the hex
    // strings to match.
    EXPECT_EQ(hexOf(cr, 32), hexOf(r.client_random, r.client_random_len));
    EXPECT_EQ(hexOf(sr, 32), hexOf(r.server_random, r.server_random_len));

    // Peer-certificate events for the CA (depth 1) and the server, then the chain's success.
    ASSERT_EQ(3u, c.events.size());
    EXPECT_EQ(TLS_PEER_CERTIFICATE, c.events[0].type);
    EXPECT_EQ(1, c.events[0].depth);
    EXPECT_EQ(TLS_PEER_CERTIFICATE, c.events[1].type);
    EXPECT_EQ("/O=Example/CN=radius.example.org", c.events[1].subject);
    // No certificate is attached, because cert_in_cb is 0 and no external check was asked for.
    EXPECT_FALSE(c.events[1].hasCert);
    // These are the entries from the fixture's server.ext, in order; the email entry shows with
    // the prefix EMAIL.
    EXPECT_EQ((std::vector<std::string>{"DNS:radius.example.org", "DNS:odd;x.example.org", "EMAIL:admin@example.org",
                                        "URI:urn:radius"}),
              c.events[1].alt);
    EXPECT_EQ(TLS_CERT_CHAIN_SUCCESS, c.events[2].type);

    // Nothing pending is an empty buffer, not a failure.
    wpa_bytebuf* none = tls_conn_handshake(c.ctx, c.conn, nullptr, nullptr);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0u, wpa_bytebuf_len(none));
    wpa_bytebuf_release(none);
  }
}

// After the shutdown the next handshake offers the session and the server resumes it.
TEST(TlsHandshake, ResumesAfterShutdown) {
  // One Server for both connections, so its session cache still holds the first session when the
  // second connection starts.
  Server server;
  Client c;
  tls_conn_settings settings = withCa();
  ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
  Bytes first;
  {
    // This ServerConn ends with the block, before the shutdown; the second handshake gets a fresh
    // one.
    ServerConn s(server);
    ASSERT_TRUE(runHandshake(c, s).established);
    first = exportClient(c, "client EAP encryption", 64);
  }
  // The shutdown ends the connection but keeps the session, which the next handshake offers.
  ASSERT_EQ(0, tls_conn_shutdown(c.ctx, c.conn));
  EXPECT_EQ(0, tls_conn_is_established(c.ctx, c.conn));
  ServerConn s(server);
  ASSERT_TRUE(runHandshake(c, s).established);
  EXPECT_EQ(1, tls_conn_is_resumed(c.ctx, c.conn));
  EXPECT_EQ(1, SSL_session_reused(s.ssl));
  const Bytes second = exportClient(c, "client EAP encryption", 64);
  EXPECT_EQ(s.exportKey("client EAP encryption", 64), second);
  // A resumed handshake brings new randoms, so the exported key differs even though the master
  // secret is reused.
  EXPECT_NE(first, second);
}

// The server's application data that follows its Finished comes back whole from the step, and
// data both ways travels whole, however many records it takes.
TEST(TlsHandshake, ApplicationDataBothWaysWhole) {
  Server server;
  ServerConn s(server);
  Client c;
  tls_conn_settings settings = withCa();
  ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
  wpa_bytebuf* fromServer = nullptr;
  wpa_bytebuf* appl = nullptr;
  // Client hello, server flight; client's keys and Finished; the server's Finished plus data.
  for (int i = 0; i < 2; i++) {
    wpa_bytebuf* toServer = tls_conn_handshake(c.ctx, c.conn, fromServer, &appl);
    ASSERT_NE(nullptr, toServer);
    wpa_bytebuf_release(fromServer);
    s.put(toServer);
    wpa_bytebuf_release(toServer);
    SSL_do_handshake(s.ssl);
    fromServer = s.take();
  }
  ASSERT_TRUE(SSL_is_init_finished(s.ssl));
  // 40000 bytes exceeds one 16384-byte record, so the data spans several records.
  const std::string tunnel(40000, 'p');
  s.write(tunnel);
  wpa_bytebuf* more = s.take();
  // Joining the buffers makes the Finished and the data arrive in one buffer for a single client
  // step.
  fromServer = wpa_bytebuf_join(fromServer, more);
  wpa_bytebuf* last = tls_conn_handshake(c.ctx, c.conn, fromServer, &appl);
  wpa_bytebuf_release(fromServer);
  ASSERT_NE(nullptr, last);
  wpa_bytebuf_release(last);
  ASSERT_NE(nullptr, appl);
  // appl holds all of the data, not just its first record.
  EXPECT_EQ(tunnel, std::string(reinterpret_cast<char*>(appl->data), appl->used));
  wpa_bytebuf_release(appl);

  // 64 KiB through encryption arrive whole at the server.
  std::string big(65536, '\0');
  // i * 7 truncated to char gives a repeating byte pattern that spans all 256 values.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  wpa_bytebuf* plain = wpa_bytebuf_from_data(big.data(), big.size());
  wpa_bytebuf* records = tls_conn_encrypt(c.ctx, c.conn, plain);
  ASSERT_NE(nullptr, records);
  s.put(records);
  wpa_bytebuf_release(records);
  EXPECT_EQ(big, s.readAll());

  // Several server records decrypt in one call.
  s.write("one ");
  s.write("two ");
  s.write(std::string(20000, 'x'));
  wpa_bytebuf* in = s.take();
  wpa_bytebuf* out = tls_conn_decrypt(c.ctx, c.conn, in);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("one two " + std::string(20000, 'x'), std::string(reinterpret_cast<char*>(out->data), out->used));
  wpa_bytebuf_release(out);
  wpa_bytebuf_release(in);
  wpa_bytebuf_release(plain);
}

// The EAP-FAST key block: K, M and I as TLS 1.2 lays them out, against the server's master
// secret through the library's own TLS PRF.
TEST(TlsHandshake, FastKeyAfterTheKeyBlock) {
  // skip is twice the sum of MAC key, encryption key and IV lengths. For example, AES128-SHA gives
  // 2*(16+20+16)=104. AEAD suites have no MAC key and a 4- or 12-byte IV.
  struct Case {
    const char* cipher;
    size_t skip;
  } cases[] = {
      {"AES128-SHA", 2 * (16 + 20 + 16)},
      {"AES256-SHA256", 2 * (32 + 32 + 16)},
      {"ECDHE-RSA-AES128-GCM-SHA256", 2 * (16 + 0 + 4)},
      {"ECDHE-RSA-CHACHA20-POLY1305", 2 * (32 + 0 + 12)},
  };
  for (const Case& k : cases) {
    ServerOptions o;
    o.ciphers = k.cipher;
    Server server(o);
    ServerConn s(server);
    Client c;
    tls_conn_settings settings = withCa();
    ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    ASSERT_TRUE(runHandshake(c, s).established) << k.cipher;
    uint8_t master[48];
    ASSERT_EQ(48u, SSL_SESSION_get_master_key(SSL_get_session(s.ssl), master, sizeof master));
    // Key expansion takes the server random first, then the client random; swapping them changes
    // every derived byte.
    uint8_t seed[64];
    SSL_get_server_random(s.ssl, seed, 32);
    SSL_get_client_random(s.ssl, seed + 32, 32);
    Bytes block(k.skip + 72);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The parameter constructors take non-const buffers, hence arrays instead of literals.
    char md[] = "SHA256";
    char label[] = "key expansion";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label, strlen(label)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
        OSSL_PARAM_construct_end(),
    };
    ASSERT_EQ(1, EVP_KDF_derive(kctx, block.data(), block.size(), params));
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    Bytes key(72);
    ASSERT_EQ(0, tls_conn_derive_fast_key(c.ctx, c.conn, key.data(), key.size()));
    // Only the 72 bytes after the key block are compared; the first skip bytes belong to the
    // record keys.
    EXPECT_EQ(Bytes(block.begin() + static_cast<long>(k.skip), block.end()), key) << k.cipher;
  }
}

// The EAP-FAST suite list: {4} runs at security level 0 and gets the anonymous suite; an unknown
// code fails; RC4 is offered only while the library context can fetch it.
TEST(TlsHandshake, FastCipherLists) {
  {
    ServerOptions o;
    // SECLEVEL=0 is needed because the anonymous suite is refused at the default level.
    o.ciphers = "ADH-AES128-SHA:@SECLEVEL=0";
    Server server(o);
    ServerConn s(server);
    Client c;
    tls_conn_settings settings{};
    ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    // The list ends with a zero.
    const uint8_t adh[] = {4, 0};
    ASSERT_EQ(0, tls_conn_set_fast_ciphers(c.ctx, c.conn, adh));
    ASSERT_TRUE(runHandshake(c, s).established);
    char cipher[64];
    ASSERT_EQ(0, tls_conn_cipher_name(c.ctx, c.conn, cipher, sizeof cipher));
    EXPECT_STREQ("ADH-AES128-SHA", cipher);
    // No certificate: nothing to verify, nothing reported.
    EXPECT_TRUE(c.events.empty());
  }
  Client c;
  // The unknown code 7 fails the whole list, even though code 2 comes before it.
  const uint8_t unknown[] = {2, 7, 0};
  EXPECT_EQ(-1, tls_conn_set_fast_ciphers(c.ctx, c.conn, unknown));
  // RC4-SHA needs the legacy provider, a security level below 2 and a library that still has
  // the suite (Debian's has not): a list of it alone is refused, beside others it drops out.
  const uint8_t rc4[] = {1, 0};
  const uint8_t rc4AndAes[] = {1, 2, 0};
  EXPECT_EQ(-1, tls_conn_set_fast_ciphers(c.ctx, c.conn, rc4));
  EXPECT_EQ(0, tls_conn_set_fast_ciphers(c.ctx, c.conn, rc4AndAes));
}

// ---------------------------------------------------------------------------------------------
// Server certificate checks

struct VerifyCase {
  const char* name;
  const char* serverCert;
  const char* ca;  // file in the fixture, or a literal ("hash://..." / "probe://"), or null
  const char* subject = nullptr;
  const char* altsubject = nullptr;
  const char* suffix = nullptr;
  const char* domain = nullptr;
  // Raw flag bits; the cases use 0x002 to switch off the time checks.
  unsigned flags = 0;
  int reason = -1;  // -1: success
  const char* text = nullptr;
};

TEST(TlsVerify, RulesAndChainTable) {
  // Names the real server certificate by hash, so the "hash with another CA" case can pass with no
  // CA file.
  const std::string hash = "hash://server/sha256/" + sha256HexOfDer(pki().path("server.pem"));
  std::string wrongHash = hash;
  // Flips the last digit between '0' and '1', or sets it to '0', so the hash always differs in
  // exactly one digit.
  wrongHash.back() = wrongHash.back() == '0' ? '1' : '0';
  const VerifyCase cases[] = {
      {"our CA", "server.pem", "ca.pem"},
      {"CA as DER", "server.pem", "ca.der"},
      {"other CA", "server.pem", "ca2.pem", nullptr, nullptr, nullptr, nullptr, 0, 1},
      {"no CA: not verified", "server.pem", nullptr},
      {"hash with another CA", "server.pem", hash.c_str()},
      {"hash, one digit changed", "server.pem", wrongHash.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 1,
       "Server certificate mismatch"},
      {"subject", "server.pem", "ca.pem", "radius", nullptr, nullptr, nullptr, 0},
      {"subject nope", "server.pem", "ca.pem", "nope", nullptr, nullptr, nullptr, 0, 5, "Subject mismatch"},
      {"altsubject", "server.pem", "ca.pem", nullptr, "DNS:radius.example.org"},
      {"altsubject other", "server.pem", "ca.pem", nullptr, "DNS:other", nullptr, nullptr, 0, 6, "AltSubject mismatch"},
      {"suffix", "server.pem", "ca.pem", nullptr, nullptr, "example.org"},
      {"suffix inside a label", "server.pem", "ca.pem", nullptr, nullptr, "ample.org", nullptr, 0, 9,
       "Domain suffix mismatch"},
      {"domain", "server.pem", "ca.pem", nullptr, nullptr, nullptr, "radius.example.org"},
      {"domain is no suffix", "server.pem", "ca.pem", nullptr, nullptr, nullptr, "example.org", 0, 10,
       "Domain mismatch"},
      {"expired", "server_expired.pem", "ca.pem", nullptr, nullptr, nullptr, nullptr, 0, 4},
      {"not yet valid", "server_future.pem", "ca.pem", nullptr, nullptr, nullptr, nullptr, 0, 3},
      {"expired, time checks off", "server_expired.pem", "ca.pem", nullptr, nullptr, nullptr, nullptr, 0x002},
      {"not yet valid, time checks off", "server_future.pem", "ca.pem", nullptr, nullptr, nullptr, nullptr, 0x002},
      {"probe", "server.pem", "probe://", nullptr, nullptr, nullptr, nullptr, 0, 8, "Server certificate chain probe"},
  };
  for (const VerifyCase& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.cert = k.serverCert;
    Server server(o);
    ServerConn s(server);
    Client c;
    tls_conn_settings settings{};
    std::string ca;
    // Values containing "://" are passed unchanged; every other name is resolved inside the
    // fixture folder.
    if (k.ca) ca = strstr(k.ca, "://") ? k.ca : pki().path(k.ca);
    // A null CA leaves ca_cert unset, which the "no CA" case expects to be established without
    // verification.
    settings.ca_cert = k.ca ? ca.c_str() : nullptr;
    settings.subject_match = k.subject;
    settings.altsubject_match = k.altsubject;
    settings.suffix_match = k.suffix;
    settings.domain_match = k.domain;
    settings.flags = k.flags;
    ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    const Outcome out = runHandshake(c, s);
    if (k.reason < 0) {
      EXPECT_TRUE(out.established);
      EXPECT_EQ(nullptr, c.find(TLS_CERT_CHAIN_FAILURE));
      EXPECT_NE(nullptr, c.find(TLS_CERT_CHAIN_SUCCESS));
      continue;
    }
    EXPECT_FALSE(out.established);
    EXPECT_GT(tls_conn_fail_count(c.ctx, c.conn), 0);
    const Event* fail = c.find(TLS_CERT_CHAIN_FAILURE);
    ASSERT_NE(nullptr, fail);
    EXPECT_EQ(k.reason, fail->reason);
    // In every failing case the failure is reported at depth 0, for the server's own certificate,
    // and carries it.
    EXPECT_EQ(0, fail->depth);
    EXPECT_TRUE(fail->hasCert);
    if (k.text) {
      EXPECT_EQ(k.text, fail->text);
    }
    // We told the server with an alert, and the records carried it.
    const Event* alert = c.find(TLS_ALERT);
    ASSERT_NE(nullptr, alert);
    EXPECT_TRUE(alert->local);
    EXPECT_EQ("fatal", alert->alertType);
    ASSERT_FALSE(out.lastClientRecords.empty());
    // 0x15 is the TLS alert content type, which shows that the client's last records carried the
    // alert.
    EXPECT_EQ(0x15, out.lastClientRecords[0]);
    // The probe (reason 8) still reports the leaf with its hash, which matches the fixture's own
    // digest of server.pem.
    if (k.reason == 8) {
      const Event* peer = c.find(TLS_PEER_CERTIFICATE, 0);
      ASSERT_NE(nullptr, peer);
      EXPECT_TRUE(peer->hasCert);
      EXPECT_EQ(hash.substr(strlen("hash://server/sha256/")), peer->hash);
    }
  }
}

// With the external check or the certificate-in-callback flag the peer-certificate events carry
// the certificate and its hash.
TEST(TlsVerify, CertificateAttachedOnRequest) {
  // Variant 0 sets cert_in_cb; variant 1 sets TLS_CONN_EXT_CERT_CHECK instead. Each should attach
  // the certificate.
  for (int variant = 0; variant < 2; variant++) {
    Server server;
    ServerConn s(server);
    Client c(variant == 0 ? 1 : 0);
    tls_conn_settings settings = withCa();
    if (variant == 1) settings.flags = TLS_CONN_EXT_CERT_CHECK;
    ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    ASSERT_TRUE(runHandshake(c, s).established);
    const Event* peer = c.find(TLS_PEER_CERTIFICATE, 0);
    ASSERT_NE(nullptr, peer);
    EXPECT_TRUE(peer->hasCert);
    EXPECT_EQ(sha256HexOfDer(pki().path("server.pem")), peer->hash);
  }
}

// A server that wants a client certificate and gets none ends with its alert, reported as remote.
TEST(TlsVerify, RemoteAlertReported) {
  ServerOptions o;
  o.require_client_cert = true;
  Server server(o);
  ServerConn s(server);
  Client c;
  tls_conn_settings settings = withCa();
  ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
  // The client gives no certificate, so the server's FAIL_IF_NO_PEER_CERT ends the handshake from
  // the far side.
  EXPECT_FALSE(runHandshake(c, s).established);
  const Event* alert = c.find(TLS_ALERT);
  ASSERT_NE(nullptr, alert);
  EXPECT_FALSE(alert->local);
  EXPECT_EQ("fatal", alert->alertType);
  EXPECT_GT(tls_conn_fail_count(c.ctx, c.conn), 0);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(TlsSettings, ClientCertificatesAndKeys) {
  // The strings keep the DER bytes alive while the settings hold raw pointers into them.
  const std::string certDer = fileBytes(pki().path("client.der"));
  const std::string keyDer = fileBytes(pki().path("client_key.der"));
  const std::string caDer = fileBytes(pki().path("ca.der"));
  const std::string cert = pki().path("client.pem");
  const std::string key = pki().path("client.key");
  const std::string encKey = pki().path("client_enc.key");
  const std::string serverKey = pki().path("server.key");
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    const char* password;
    bool blobs;
    int result;
  } cases[] = {
      {"PEM files", cert.c_str(), key.c_str(), nullptr, false, 0},
      {"DER certificate and PKCS#1 key blobs", nullptr, nullptr, nullptr, true, 0},
      {"encrypted key with its password", cert.c_str(), encKey.c_str(), "whatever", false, 0},
      {"encrypted key without a password", cert.c_str(), encKey.c_str(), nullptr, false, -1},
      {"encrypted key with a wrong password", cert.c_str(), encKey.c_str(), "wrong", false, -1},
      {"key of another certificate", cert.c_str(), serverKey.c_str(), nullptr, false, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.require_client_cert = true;
    Server server(o);
    ServerConn s(server);
    Client c;
    tls_conn_settings settings{};
    // The CA is given as a DER blob instead of a path, in every case.
    settings.ca_cert_blob = reinterpret_cast<const uint8_t*>(caDer.data());
    settings.ca_cert_blob_len = caDer.size();
    settings.client_cert = k.cert;
    settings.private_key = k.key;
    settings.private_key_passwd = k.password;
    if (k.blobs) {
      settings.client_cert_blob = reinterpret_cast<const uint8_t*>(certDer.data());
      settings.client_cert_blob_len = certDer.size();
      settings.private_key_blob = reinterpret_cast<const uint8_t*>(keyDer.data());
      settings.private_key_blob_len = keyDer.size();
    }
    ASSERT_EQ(k.result, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    // Refused settings stop here with -1; only accepted ones are run through a handshake.
    if (k.result != 0) continue;
    ASSERT_TRUE(runHandshake(c, s).established);
    // The server's own view of the certificate shows that the client really sent the configured
    // one.
    X509* peer = SSL_get1_peer_certificate(s.ssl);
    ASSERT_NE(nullptr, peer);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
    EXPECT_STREQ("/CN=user@example.org", subject);
    X509_free(peer);
  }
}

TEST(TlsSettings, RefusedSettings) {
  // 64 hex digits; the 63- and 65-digit variants below must be refused.
  const std::string digits64(64, 'a');
  const std::string ok = "hash://server/sha256/" + digits64;
  const std::string short63 = "hash://server/sha256/" + digits64.substr(1);
  const std::string long65 = ok + "a";
  const std::string otherPath = "hash://client/sha256/" + digits64;
  const std::string missing = pki().path("missing.pem");
  const std::string garbage = pki().path("server.ext");
  const std::string dh = pki().path("dh.pem");
  const std::string dsa = pki().path("dsa.pem");
  struct Case {
    const char* name;
    std::function<void(tls_conn_settings&)> set;
    int result;
  } cases[] = {
      {"hash of 64 digits", [&](tls_conn_settings& s) { s.ca_cert = ok.c_str(); }, 0},
      {"hash of 63 digits", [&](tls_conn_settings& s) { s.ca_cert = short63.c_str(); }, -1},
      {"hash of 65 digits", [&](tls_conn_settings& s) { s.ca_cert = long65.c_str(); }, -1},
      {"hash of another path", [&](tls_conn_settings& s) { s.ca_cert = otherPath.c_str(); }, -1},
      {"missing CA file", [&](tls_conn_settings& s) { s.ca_cert = missing.c_str(); }, -1},
      {"CA file that is no certificate", [&](tls_conn_settings& s) { s.ca_cert = garbage.c_str(); }, -1},
      {"OCSP for the whole chain", [&](tls_conn_settings& s) { s.flags = TLS_CONN_REQUIRE_OCSP_ALL; }, -1},
      {"key from a PKCS#11 URI", [&](tls_conn_settings& s) { s.private_key = "pkcs11:object=key"; }, -3},
      {"CA certificate in an engine",
       [&](tls_conn_settings& s) {
         s.engine = 1;
         s.engine_id = "pkcs11";
         s.ca_cert_id = "1";
       },
       -3},
      {"engine id without the engine flag",
       [&](tls_conn_settings& s) {
         s.engine_id = "pkcs11";
         s.ca_cert_id = "1";
       },
       0},
      {"DH parameters", [&](tls_conn_settings& s) { s.dh_file = dh.c_str(); }, 0},
      {"DSA parameters as DH", [&](tls_conn_settings& s) { s.dh_file = dsa.c_str(); }, 0},
      {"DH file that holds none", [&](tls_conn_settings& s) { s.dh_file = garbage.c_str(); }, -1},
      {"rejected cipher list", [&](tls_conn_settings& s) { s.openssl_ciphers = "NO-SUCH-SUITE"; }, -1},
      {"all TLS versions off",
       [&](tls_conn_settings& s) {
         s.flags = TLS_CONN_DISABLE_TLSv1_0 | TLS_CONN_DISABLE_TLSv1_1 | TLS_CONN_DISABLE_TLSv1_2;
       },
       0},
  };
  for (const Case& k : cases) {
    Client c;
    tls_conn_settings settings{};
    k.set(settings);
    EXPECT_EQ(k.result, tls_conn_apply_settings(c.ctx, c.conn, &settings)) << k.name;
    // Accepted or refused, apply_settings must leave no error on the OpenSSL queue.
    EXPECT_EQ(0u, ERR_peek_error()) << k.name << ": the error queue stays empty";
  }
  Client c;
  tls_conn_settings none{};
  // A null connection is refused with -1.
  EXPECT_EQ(-1, tls_conn_apply_settings(c.ctx, nullptr, &none));
}

// TLS 1.2 switched off leaves only 1.0 and 1.1, which the library's security level refuses; the
// handshake fails instead of running 1.3.
TEST(TlsSettings, VersionFlagsNeverBringThirteen) {
  Server server;
  ServerConn s(server);
  Client c;
  tls_conn_settings settings = withCa();
  settings.flags = TLS_CONN_DISABLE_TLSv1_2;
  ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
  EXPECT_FALSE(runHandshake(c, s).established);
  // Whatever the failure, the server must not have negotiated 1.3.
  EXPECT_NE(TLS1_3_VERSION, SSL_version(s.ssl));
}

TEST(TlsSettings, VersionText) {
  char buf[200];
  const int n = tls_get_version_text(buf, sizeof buf);
  const std::string expected =
      std::string("OpenSSL build=") + OPENSSL_VERSION_TEXT + " run=" + OpenSSL_version(OPENSSL_VERSION);
  // The text joins the version built against and the version running, in that order.
  EXPECT_EQ(expected, buf);
  EXPECT_EQ(static_cast<int>(expected.size()), n);
  char small[10];
  // With a 10-byte buffer the text is cut to 9 characters plus the terminator, and 9 is returned,
  // not the full length.
  EXPECT_EQ(9, tls_get_version_text(small, sizeof small));
  EXPECT_STREQ("OpenSSL b", small);
}

// ---------------------------------------------------------------------------------------------
// The heartbeat guard

Bytes cat(Bytes a, const Bytes& b) {
  // a is taken by value, so it serves as the result buffer; for example cat({1,0,16}, 16 zeros)
  // gives 19 bytes.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TlsHeartbeat, OverlongRequestsMarkTheConnection) {
  struct Case {
    const char* name;
    int content_type;
    // Byte 0 is the heartbeat kind (1 request, 2 response), bytes 1–2 a big-endian claimed length.
    // A request is marked when the claim exceeds what follows the 3 header bytes: 16 claimed with
    // 0 following is marked, with 16 following it is not.
    Bytes record;
    bool attack;
  } cases[] = {
      {"request claiming 16 bytes in 3", 24, {1, 0x00, 0x10}, true},
      {"request claiming 0x4000 in 19", 24, cat({1, 0x40, 0x00}, Bytes(16, 0)), true},
      {"request that fits", 24, cat({1, 0x00, 0x10}, Bytes(16, 0)), false},
      {"response", 24, {2, 0xff, 0xff}, false},
      {"too short", 24, {1, 0xff}, false},
      {"application data", 23, {1, 0xff, 0xff}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Server server;
    ServerConn s(server);
    Client c;
    tls_conn_settings settings{};
    ASSERT_EQ(0, tls_conn_apply_settings(c.ctx, c.conn, &settings));
    ASSERT_TRUE(runHandshake(c, s).established);
    // Calls the message callback directly, as if the library had just read this record (write_p 0)
    // on this connection.
    tls_message_cb(0, TLS1_2_VERSION, k.content_type, k.record.data(), k.record.size(), nullptr, c.conn);
    s.write("tunnel");
    wpa_bytebuf* in = s.take();
    wpa_bytebuf* out = tls_conn_decrypt(c.ctx, c.conn, in);
    // Decryption returns null exactly when the connection was marked.
    EXPECT_EQ(k.attack, out == nullptr);
    wpa_bytebuf_release(out);
    // The mark stays: handshake steps with data fail too.
    wpa_bytebuf_release(in);
    s.write("more");
    in = s.take();
    wpa_bytebuf* appl = nullptr;
    wpa_bytebuf* step = tls_conn_handshake(c.ctx, c.conn, in, &appl);
    EXPECT_EQ(k.attack, step == nullptr);
    wpa_bytebuf_release(step);
    wpa_bytebuf_release(appl);
    wpa_bytebuf_release(in);
  }
}

// ---------------------------------------------------------------------------------------------
// Certificate rules on their own

X509* certWithAltNames(const std::vector<std::pair<int, std::string>>& names, const char* cn) {
  // The certificate is unsigned and has no key; it serves only as input to the rule functions.
  X509* cert = X509_new();
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  if (!names.empty()) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    for (const auto& [type, value] : names) {
      GENERAL_NAME* gen = GENERAL_NAME_new();
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      // The length is given explicitly, so NUL and control bytes are stored exactly as written.
      ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size()));
      // set0 hands ia5 to gen; freeing gens later frees it too.
      GENERAL_NAME_set0_value(gen, type, ia5);
      sk_GENERAL_NAME_push(gens, gen);
    }
    // add1 encodes the names into the certificate, so the stack can be freed right after.
    X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, 0);
    GENERAL_NAMES_free(gens);
  }
  return cert;
}

TEST(TlsCertRules, AltSubjectEntries) {
  X509* cert = certWithAltNames({{GEN_DNS, "radius.example.org"},
                                 {GEN_DNS, "odd;x.example.org"},
                                 {GEN_EMAIL, "admin@example.org"},
                                 {GEN_URI, "urn:radius"},
                                 {GEN_DNS, std::string("ctl\x01\x7f", 5)}},
                                "radius.example.org");
  struct Case {
    std::string rule;
    int match;
  } cases[] = {
      {"DNS:radius.example.org", 1},
      {"DNS:odd;x.example.org", 1},            // the ';' stays in the value
      {"DNS:odd;EMAIL:admin@example.org", 1},  // two entries, the second matches
      {"DNS:nope;EMAIL:nobody@example.org;URI:urn:radius", 1},
      {"DNS:radius.example.or", 0},                // exact length
      {"EMAIL:radius.example.org", 0},             // the kind counts
      {"IP:192.0.2.1;DNS:radius.example.org", 0},  // another prefix ends the search
      {"DNS:nope;IP:1", 0},
      {std::string("DNS:ctl\x01\x7f", 9), 1},  // raw bytes compared
      {"DNS:ctl__", 0},
  };
  for (const Case& k : cases) EXPECT_EQ(k.match, tls_match_altsubject(cert, k.rule.c_str())) << k.rule;

  char* texts[TLS_MAX_ALT_SUBJECT];
  // Returns how many texts it filled. Each is heap memory the caller frees; here all 5 entries
  // fit.
  const int n = tls_cert_altsubject_texts(cert, texts, TLS_MAX_ALT_SUBJECT);
  ASSERT_EQ(5, n);
  EXPECT_STREQ("URI:urn:radius", texts[3]);
  EXPECT_STREQ("DNS:ctl__", texts[4]);  // control bytes shown as '_'
  for (int i = 0; i < n; i++) free(texts[i]);
  // With room for 2, only 2 are filled and 2 is returned.
  EXPECT_EQ(2, tls_cert_altsubject_texts(cert, texts, 2));
  free(texts[0]);
  free(texts[1]);
  X509_free(cert);
}

TEST(TlsCertRules, DomainMatching) {
  // The DNS name is mixed case and the email entry comes first. The common name differs, to show
  // it is ignored.
  X509* dns = certWithAltNames({{GEN_EMAIL, "a@b"}, {GEN_DNS, "Radius.Example.org"}}, "cn.example.net");
  X509* cnOnly = certWithAltNames({}, "radius.example.org");
  // 21 bytes with a NUL inside; the name must not count as ending in example.org.
  X509* zero = certWithAltNames({{GEN_DNS, std::string("evil.org\0.example.org", 21)}}, "radius.example.org");
  struct Case {
    X509* cert;
    const char* domain;
    // full 1 asks for an exact name; 0 allows a suffix on a label boundary, so "org" matches but
    // "ample.org" does not.
    int full;
    int match;
  } cases[] = {
      {dns, "radius.example.org", 1, 1},
      {dns, "RADIUS.example.ORG", 1, 1},
      {dns, "example.org", 1, 0},
      {dns, "example.org", 0, 1},
      {dns, "radius.example.org", 0, 1},
      {dns, "ample.org", 0, 0},
      {dns, "org", 0, 1},
      {dns, "cn.example.net", 1, 0},  // common name unused beside DNS entries
      {cnOnly, "radius.example.org", 1, 1},
      {cnOnly, "example.org", 0, 1},
      {cnOnly, "xample.org", 0, 0},
      {zero, "example.org", 0, 0},
      {zero, "radius.example.org", 1, 0},  // DNS present: no common name
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.match, tls_cert_domain_match(k.cert, k.domain, k.full)) << k.domain << " full=" << k.full;
  }
  X509_free(dns);
  X509_free(cnOnly);
  X509_free(zero);
}

TEST(TlsCertRules, VerifyErrorReasons) {
  // Pairs of verify error number and expected reason; -1 is included and maps to 0.
  const std::pair<int, int> cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 1},  {4, 7},  {6, 7},  {7, 0},
                                       {8, 0},  {9, 3},  {10, 4}, {11, 3}, {12, 4}, {13, 7}, {16, 7},
                                       {17, 0}, {18, 1}, {22, 1}, {23, 2}, {24, 1}, {25, 1}, {26, 0},
                                       {27, 7}, {28, 7}, {29, 0}, {32, 0}, {33, 1}, {34, 0}, {-1, 0}};
  for (const auto& [err, reason] : cases) EXPECT_EQ(reason, tls_verify_error_reason(err)) << err;
}

}  // namespace
