// EAP-TLS and the TLS methods' common layer: the EAP peer over a stub 802.1X side against a test
// authenticator that carries an OpenSSL server's records in EAP-TLS packets (fragments with the
// length in the first, acknowledgements), and the common layer's framing on its own.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap_methods/eap_peap.h"
#include "eap_methods/eap_tls_common.h"
#include "eap_methods/eap_ttls.h"
#include "eap_methods/methods.h"
#include "eap_methods/mschap.h"
#include "eap_peer/eap_peer.h"
#include "tls_authenticator.h"
#include "wireless/crypto/tls_fixture.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Authenticator;
using supptest::Bytes;
using supptest::EapolStub;
using supptest::fixture;
using supptest::eapPacket;
using supptest::hexOf;
using supptest::Server;
using supptest::ServerConn;
using supptest::ServerOptions;

class EapTls : public ::testing::Test {
 protected:
  std::string identity = "user@example.org";
  eap_peer_config config{};

  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    config.identity = reinterpret_cast<uint8_t*>(identity.data());
    config.identity_len = identity.size();
    config.ca_cert = const_cast<char*>(fixture("ca.pem"));
    config.client_cert = const_cast<char*>(fixture("client.pem"));
    config.private_key = const_cast<char*>(fixture("client.key"));
  }
  void TearDown() override { eap_methods_unregister_all(); }

  static std::string status(EapolStub& eapol) {
    char text[1024];
    eap_get_status_text(eapol.sm, text, sizeof text, 1);
    return text;
  }
};

ServerOptions clientCertServer() {
  ServerOptions o;
  o.require_client_cert = true;
  return o;
}

// A whole login in fragments of several sizes: the MSK is the server's export, the session id
// the type and both randoms, the status shows TLS 1.2.
TEST_F(EapTls, LoginKeysAndSessionId) {
  struct Case {
    int fragment_size;
    const char* phase1;
    size_t limit;
  } cases[] = {{0, nullptr, 1398}, {1398, nullptr, 1398}, {300, "include_tls_length=1", 300}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fragment_size);
    config.fragment_size = k.fragment_size;
    std::string phase1 = k.phase1 ? k.phase1 : "";
    config.phase1 = k.phase1 ? phase1.data() : nullptr;
    Server server(clientCertServer());
    ServerConn s(server);
    EapolStub eapol(&config);
    Authenticator auth(eapol, s);
    auth.limit = 1000;
    ASSERT_EQ(eapPacket(EAP_CODE_RESPONSE, 1, 1, Bytes(identity.begin(), identity.end())),
              eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {})));
    ASSERT_TRUE(auth.handshake());
    EXPECT_TRUE(auth.success().empty());
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol.sm->state);
    for (size_t n : auth.peerFragmentSizes) EXPECT_LE(n, k.limit);
    // The client hello carries the length only where asked to.
    ASSERT_FALSE(auth.peerFirstFlags.empty());
    EXPECT_EQ(k.phase1 != nullptr, (auth.peerFirstFlags[0] & EAP_TLS_FLAGS_LENGTH_INCLUDED) != 0);

    size_t len = 0;
    const uint8_t* msk = eap_get_key_data(eapol.sm, &len);
    ASSERT_NE(nullptr, msk);
    ASSERT_EQ(64u, len);
    const Bytes exported = s.exportKey("client EAP encryption", 128);
    EXPECT_EQ(hexOf(exported.data(), 64), hexOf(msk, 64));
    const uint8_t* sessionId = eap_get_session_id(eapol.sm, &len);
    ASSERT_NE(nullptr, sessionId);
    uint8_t randoms[64];
    SSL_get_client_random(s.ssl, randoms, 32);
    SSL_get_server_random(s.ssl, randoms + 32, 32);
    EXPECT_EQ("0d" + hexOf(randoms, 64), hexOf(sessionId, len));
    const std::string text = status(eapol);
    EXPECT_NE(std::string::npos, text.find("selectedMethod=13 (EAP-TLS)")) << text;
    EXPECT_NE(std::string::npos, text.find("eap_tls_version=TLSv1.2\n")) << text;
    EXPECT_NE(std::string::npos, text.find("tls_session_reused=0\n")) << text;
  }
}

// Re-authentication of a logged-in peer resumes the TLS session, with new keys.
TEST_F(EapTls, ReauthenticationResumes) {
  Server server(clientCertServer());
  EapolStub eapol(&config);
  eap_set_fast_reauth(eapol.sm, 1);
  Bytes first;
  {
    ServerConn s(server);
    Authenticator auth(eapol, s);
    eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    ASSERT_TRUE(auth.handshake());
    auth.success();
    size_t len = 0;
    const uint8_t* msk = eap_get_key_data(eapol.sm, &len);
    ASSERT_NE(nullptr, msk);
    first.assign(msk, msk + len);
  }
  ServerConn s(server);
  Authenticator auth(eapol, s);
  auth.id = 20;
  eapol.restart();
  eapol.deliver(eapPacket(EAP_CODE_REQUEST, 20, 1, {}));
  ASSERT_TRUE(auth.handshake());
  auth.success();
  EXPECT_EQ(EAP_STATE_SUCCESS, eapol.sm->state);
  EXPECT_EQ(1, SSL_session_reused(s.ssl));
  EXPECT_NE(std::string::npos, status(eapol).find("tls_session_reused=1\n"));
  size_t len = 0;
  const uint8_t* msk = eap_get_key_data(eapol.sm, &len);
  ASSERT_NE(nullptr, msk);
  EXPECT_EQ(hexOf(s.exportKey("client EAP encryption", 64)), hexOf(msk, len));
  EXPECT_NE(first, Bytes(msk, msk + len));
}

// A file's first certificate or its key in DER, as a configuration blob holds it.
wpa_config_blob* derBlob(const char* name, const char* pemFile, bool key) {
  FILE* f = fopen(pemFile, "r");
  if (!f) return nullptr;
  unsigned char* der = nullptr;
  int len = -1;
  if (key) {
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    if (pkey) len = i2d_PrivateKey(pkey, &der);
    EVP_PKEY_free(pkey);
  } else {
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (cert) len = i2d_X509(cert, &der);
    X509_free(cert);
  }
  fclose(f);
  if (len <= 0) return nullptr;
  auto* blob = static_cast<wpa_config_blob*>(calloc(1, sizeof(wpa_config_blob)));
  blob->name = strdup(name);
  blob->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(len)));
  memcpy(blob->data, der, static_cast<size_t>(len));
  blob->len = static_cast<size_t>(len);
  OPENSSL_free(der);
  return blob;
}

// CA certificate, client certificate and key named "blob://NAME" come from the configuration's
// blobs; a blob name that does not exist refuses the method.
TEST_F(EapTls, BlobCertificatesAndKey) {
  config.ca_cert = const_cast<char*>("blob://ca");
  config.client_cert = const_cast<char*>("blob://cert");
  config.private_key = const_cast<char*>("blob://key");
  {
    Server server(clientCertServer());
    ServerConn s(server);
    EapolStub eapol(&config);
    for (wpa_config_blob* blob : {derBlob("ca", fixture("ca.pem"), false), derBlob("cert", fixture("client.pem"), false),
                                  derBlob("key", fixture("client.key"), true)}) {
      ASSERT_NE(nullptr, blob);
      eapol.blobs.push_back(blob);
    }
    Authenticator auth(eapol, s);
    eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    ASSERT_TRUE(auth.handshake());
    auth.success();
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol.sm->state);
    EXPECT_NE(nullptr, SSL_get0_peer_certificate(s.ssl));  // the client certificate went out
  }
  config.private_key = const_cast<char*>("blob://missing");
  Server server(clientCertServer());
  ServerConn s(server);
  EapolStub eapol(&config);
  eapol.blobs.push_back(derBlob("ca", fixture("ca.pem"), false));
  eapol.blobs.push_back(derBlob("cert", fixture("client.pem"), false));
  Authenticator auth(eapol, s);
  eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
  EXPECT_FALSE(auth.handshake());
  EXPECT_NE(EAP_STATE_SUCCESS, eapol.sm->state);
}

// An encrypted key without its password asks the operator and sends nothing; with it the login
// works. No key at all refuses the method.
TEST_F(EapTls, KeyPassphraseAndMissingKey) {
  config.private_key = const_cast<char*>(fixture("client_enc.key"));
  {
    Server server(clientCertServer());
    ServerConn s(server);
    EapolStub eapol(&config);
    eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    EXPECT_TRUE(eapol.deliver(eapPacket(EAP_CODE_REQUEST, 2, EAP_TYPE_TLS, {EAP_TLS_FLAGS_START})).empty());
    ASSERT_FALSE(eapol.params.empty());
    EXPECT_EQ(EAP_CRED_PASSPHRASE, eapol.params.back().first);
  }
  std::string password = "whatever";
  config.private_key_passwd = password.data();
  {
    Server server(clientCertServer());
    ServerConn s(server);
    EapolStub eapol(&config);
    Authenticator auth(eapol, s);
    eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    ASSERT_TRUE(auth.handshake());
    auth.success();
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol.sm->state);
  }
  config.private_key = nullptr;
  config.private_key_passwd = nullptr;
  config.pending_req_passphrase = 0;
  EapolStub eapol(&config);
  eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
  const Bytes resp = eapol.deliver(eapPacket(EAP_CODE_REQUEST, 2, EAP_TYPE_TLS, {EAP_TLS_FLAGS_START}));
  // Refused at init: the peer answers with a NAK.
  ASSERT_GE(resp.size(), 5u);
  EXPECT_EQ(EAP_TYPE_NAK, resp[4]);
}

// A server whose chain ends in a CA we do not trust: the event reaches the monitors, the peer
// sends its alert and the method fails.
TEST_F(EapTls, UntrustedServerFails) {
  config.ca_cert = const_cast<char*>(fixture("ca2.pem"));
  Server server(clientCertServer());
  ServerConn s(server);
  EapolStub eapol(&config);
  Authenticator auth(eapol, s);
  eapol.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
  EXPECT_FALSE(auth.handshake());
  bool seen = false;
  for (const std::string& m : EapolStub::messages()) {
    seen |= m == "CTRL-EVENT-EAP-TLS-CERT-ERROR reason=1 depth=1 subject='/CN=Test-CA' "
                 "err='self-signed certificate in certificate chain'";
  }
  EXPECT_TRUE(seen);
  // The last answer carries the alert record.
  ASSERT_GT(auth.lastResponse.size(), 6u);
  EXPECT_EQ(0x15, auth.lastResponse[6]);
  EXPECT_EQ(EAP_METHOD_DONE, eapol.sm->methodState);
  EXPECT_EQ(EAP_DECISION_FAIL, eapol.sm->decision);
}

// ---------------------------------------------------------------------------------------------
// The common layer's framing

class EapTlsCommon : public EapTls {
 protected:
  void SetUp() override {
    EapTls::SetUp();
    eapol = new EapolStub(&config);
  }
  void TearDown() override {
    eap_tls_common_free(eapol->sm, &data);
    delete eapol;
    EapTls::TearDown();
  }
  EapolStub* eapol = nullptr;
  eap_tls_common_data data{};
};

TEST_F(EapTlsCommon, FragmentsCarryTheLengthFirst) {
  ASSERT_EQ(0, eap_tls_common_init(eapol->sm, &data, &config, EAP_TYPE_TLS));
  EXPECT_EQ(1398u, data.tls_out_limit);
  Bytes message(3000, 0x5a);
  data.tls_out = wpa_bytebuf_from_data(message.data(), message.size());
  struct Expect {
    size_t len;
    uint8_t flags;
  } expect[] = {{1398, 0xc0}, {1398, 0x40}, {204, 0x00}};
  for (const Expect& e : expect) {
    wpa_bytebuf* out = nullptr;
    ASSERT_EQ(0, eap_tls_common_fragment(&data, EAP_TYPE_TLS, 0, 7, 0, &out));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(e.flags, out->data[5]);
    const size_t header = 6 + ((e.flags & 0x80) ? 4 : 0);
    EXPECT_EQ(header + e.len, out->used);
    if (e.flags & 0x80) {
      EXPECT_EQ("00000bb8", hexOf(out->data + 6, 4));
    }
    wpa_bytebuf_release(out);
  }
  EXPECT_EQ(nullptr, data.tls_out);
}

TEST_F(EapTlsCommon, FragmentLimits) {
  struct Case {
    int fragment_size;
    int phase2;
    size_t limit;
  } cases[] = {{0, 0, 1398}, {300, 0, 300}, {1398, 1, 1298}, {100, 1, 100}, {0, 1, 1298}};
  for (const Case& k : cases) {
    eap_tls_common_data d{};
    eapol->sm->init_phase2 = k.phase2;
    config.fragment_size = k.fragment_size;
    ASSERT_EQ(0, eap_tls_common_init(eapol->sm, &d, &config, EAP_TYPE_TLS));
    eapol->sm->init_phase2 = 0;
    EXPECT_EQ(k.limit, d.tls_out_limit) << k.fragment_size << " phase2=" << k.phase2;
    eap_tls_common_free(eapol->sm, &d);
  }
}

TEST_F(EapTlsCommon, ReassemblyAndItsBounds) {
  ASSERT_EQ(0, eap_tls_common_init(eapol->sm, &data, &config, EAP_TYPE_TLS));
  int needMore = 0;
  // 70000 bytes announced: refused once more than 65536 have arrived.
  data.tls_in_left = 70000;
  Bytes chunk(1398, 1);
  wpa_bytebuf* piece = wpa_bytebuf_from_data(chunk.data(), chunk.size());
  size_t got = 0;
  wpa_bytebuf* whole = nullptr;
  for (;;) {
    whole = eap_tls_common_reassemble(&data, piece, &needMore);
    if (!needMore) break;
    got += chunk.size();
  }
  EXPECT_EQ(nullptr, whole);
  EXPECT_LE(got, 65536u);
  EXPECT_GT(got + chunk.size(), 65536u);
  EXPECT_EQ(nullptr, data.tls_in);
  // A fragment longer than what is still expected resets the input.
  data.tls_in_left = 2000;
  EXPECT_EQ(nullptr, eap_tls_common_reassemble(&data, piece, &needMore));
  EXPECT_TRUE(needMore);
  EXPECT_EQ(nullptr, eap_tls_common_reassemble(&data, piece, &needMore));
  EXPECT_FALSE(needMore);
  EXPECT_EQ(0u, data.tls_in_left);
  wpa_bytebuf_release(piece);

  // A request with data while our fragments are pending ends the step.
  Bytes pending(3000, 2);
  data.tls_out = wpa_bytebuf_from_data(pending.data(), pending.size());
  wpa_bytebuf* in = wpa_bytebuf_from_data("x", 1);
  wpa_bytebuf* out = nullptr;
  EXPECT_EQ(-1, eap_tls_common_process(eapol->sm, &data, EAP_TYPE_TLS, 0, 3, in, &out));
  EXPECT_EQ(nullptr, out);
  wpa_bytebuf_release(in);
}

TEST_F(EapTlsCommon, HeaderParsing) {
  ASSERT_EQ(0, eap_tls_common_init(eapol->sm, &data, &config, EAP_TYPE_TLS));
  struct Case {
    const char* name;
    Bytes packet;
    bool accepted;
    size_t len;
  } cases[] = {
      {"start", eapPacket(1, 5, 13, {0x20}), true, 0},
      {"data", eapPacket(1, 5, 13, {0x00, 1, 2, 3}), true, 3},
      {"length and data", eapPacket(1, 5, 13, {0x80, 0, 0, 0, 3, 1, 2, 3}), true, 3},
      {"length cut short", eapPacket(1, 5, 13, {0x80, 0, 0}), false, 0},
      {"more than announced", eapPacket(1, 5, 13, {0x80, 0, 0, 0, 2, 1, 2, 3}), false, 0},
      {"empty payload", eapPacket(1, 5, 13, {}), false, 0},
      {"other type", eapPacket(1, 5, 25, {0x20}), false, 0},
  };
  for (const Case& k : cases) {
    eap_method_result ret{};
    wpa_bytebuf* req = wpa_bytebuf_from_data(k.packet.data(), k.packet.size());
    size_t len = 99;
    uint8_t flags = 0;
    const uint8_t* pos = eap_tls_common_parse_header(eapol->sm, &data, EAP_TYPE_TLS, &ret, req, &len, &flags);
    EXPECT_EQ(k.accepted, pos != nullptr) << k.name;
    EXPECT_EQ(!k.accepted, ret.ignore != 0) << k.name;
    if (pos) {
      EXPECT_EQ(k.len, len) << k.name;
    }
    data.tls_in_left = 0;
    wpa_bytebuf_release(req);
  }
}

TEST_F(EapTlsCommon, PhaseTwoMethodLists) {
  struct Case {
    const char* phase2;
    const char* prefix;
    int result;
    std::vector<uint32_t> types;
  } cases[] = {
      {"auth=MD5", "auth=", 0, {4}},
      {"autheap=MD5 autheap=GTC", "autheap=", 0, {4, 6}},
      {"autheap=PEAP", "autheap=", -1, {}},
      {"auth=PAP", "auth=", -1, {}},
      {"auth=", "auth=", -1, {}},
      {"xauth=MD5", "auth=", 0, {4, 26, 6, 5, 17}},  // not at the start or after a blank: every phase-2 method
  };
  for (const Case& k : cases) {
    std::string text = k.phase2;
    config.phase2 = text.data();
    eap_method_type* types = nullptr;
    size_t count = 0;
    ASSERT_EQ(k.result, eap_tls_common_parse_methods(&config, k.prefix, &types, &count)) << k.phase2;
    std::vector<uint32_t> got;
    for (size_t i = 0; i < count; i++) got.push_back(types[i].method);
    free(types);
    if (k.result == 0) {
      EXPECT_EQ(k.types, got) << k.phase2;
    }
    config.phase2 = nullptr;
  }
  const eap_method_type list[] = {{0, 26}, {0, 6}, {0x372a, 1}, {0, 300}};
  wpa_bytebuf* nak = nullptr;
  ASSERT_EQ(0, eap_tls_common_build_nak(list, 4, 9, &nak));
  EXPECT_EQ("0209000703" "1a06", hexOf(nak->data, nak->used));
  wpa_bytebuf_release(nak);
}

// ---------------------------------------------------------------------------------------------
// PEAP

Bytes hmacSha1(const Bytes& key, const Bytes& data) {
  unsigned char out[20];
  unsigned n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return Bytes(out, out + n);
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// PRF+ as the test computes it: Ti = HMAC-SHA1(key, T(i-1) | label | seed | tail).
Bytes prfPlus(int version, const Bytes& key, const std::string& label, const Bytes& seed, size_t n) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < n; i++) {
    const Bytes tail = version == 0 ? Bytes{i, 0, 0} : Bytes{static_cast<uint8_t>(n), i};
    t = hmacSha1(key, cat(cat(cat(t, text(label)), seed), tail));
    out = cat(out, t);
  }
  out.resize(n);
  return out;
}

TEST(PeapPrfPlus, BothTailsAgainstTheTestsChain) {
  const Bytes key(40, 0x42);
  const Bytes seed = text("some seed bytes");
  for (int version : {0, 1}) {
    for (size_t n : {20, 60, 128}) {
      Bytes out(n);
      ASSERT_EQ(0, eap_peap_prf_plus(version, key.data(), key.size(), "Inner Methods Compound Keys", seed.data(),
                                     seed.size(), out.data(), n));
      EXPECT_EQ(hexOf(prfPlus(version, key, "Inner Methods Compound Keys", seed, n)), hexOf(out))
          << "version " << version << " length " << n;
    }
  }
}

// The binding keys of the test: CMK and IPMK from the tunnel key and the inner key.
struct BindingKeys {
  Bytes ipmk, cmk;
  BindingKeys(int version, const Bytes& tunnelKey, Bytes isk) {
    isk.resize(32, 0);
    const Bytes imck =
        prfPlus(version, Bytes(tunnelKey.begin(), tunnelKey.begin() + 40), "Inner Methods Compound Keys", isk, 60);
    ipmk.assign(imck.begin(), imck.begin() + 40);
    cmk.assign(imck.begin() + 40, imck.end());
  }
};

Bytes bindingTlv(const BindingKeys& keys, uint8_t version, uint8_t subType, const Bytes& nonce) {
  Bytes tlv = {0x00, 0x0c, 0x00, 0x38, 0x00, version, version, subType};
  tlv = cat(cat(tlv, nonce), Bytes(20, 0));
  const Bytes mac = hmacSha1(keys.cmk, cat(tlv, {EAP_TYPE_PEAP}));
  std::copy(mac.begin(), mac.end(), tlv.begin() + 40);
  return tlv;
}

Bytes innerRequest(int id, int type, const Bytes& data) { return eapPacket(EAP_CODE_REQUEST, id, type, data); }

const Bytes kResultSuccess = {0x80, 0x03, 0x00, 0x02, 0x00, 0x01};

// A tunnel method's login with a password and no client certificate; the connection, the stub
// and the authenticator last one run.
class PasswordTunnel : public EapTls {
 protected:
  std::string password = "secret";
  std::string phase2;
  std::unique_ptr<ServerConn> conn;
  std::unique_ptr<EapolStub> eapol;
  std::unique_ptr<Authenticator> auth;

  void SetUp() override {
    EapTls::SetUp();
    config.client_cert = nullptr;
    config.private_key = nullptr;
    config.password = reinterpret_cast<uint8_t*>(password.data());
    config.password_len = password.size();
  }
  void TearDown() override {
    reset();
    EapTls::TearDown();
  }
  void reset() {
    auth.reset();
    eapol.reset();
    conn.reset();
  }
  // The server's last request delivered again: the peer's decrypted answer (empty when none).
  std::string redeliverLast() {
    const Bytes again(eapol->request->data, eapol->request->data + eapol->request->used);
    Bytes message;
    if (!auth->collect(eapol->deliver(again), &message)) return {};
    wpa_bytebuf* in = wpa_bytebuf_from_data(message.data(), message.size());
    conn->put(in);
    wpa_bytebuf_release(in);
    return conn->readAll();
  }
  // The logged-in peer's connection closed as a server keeping its session cache closes it (one
  // freed without that drops its session from the cache), then the authenticator's
  // re-authentication on a new connection through the handshake, which resumes the session.
  void reauthenticateResuming(Server& server, int type) {
    SSL_set_shutdown(conn->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    auth.reset();
    conn = std::make_unique<ServerConn>(server);
    auth = std::make_unique<Authenticator>(*eapol, *conn);
    auth->type = type;
    auth->id = 20;
    eapol->restart();
    eapol->deliver(eapPacket(EAP_CODE_REQUEST, 20, 1, {}));
    ASSERT_TRUE(auth->handshake());
    ASSERT_EQ(1, SSL_session_reused(conn->ssl));
  }
};

class Peap : public PasswordTunnel {
 protected:
  std::string phase1 = "peapver=0";
  Server server;
  Bytes firstInner;  // the first inner request, sent with the end of the handshake

  void SetUp() override {
    phase2 = "auth=GTC";
    PasswordTunnel::SetUp();
  }
  // Identity, PEAP start with the server's version, the handshake.
  bool start(uint8_t serverVersion = 0) {
    config.phase1 = phase1.data();
    config.phase2 = phase2.data();
    conn = std::make_unique<ServerConn>(server);
    eapol = std::make_unique<EapolStub>(&config);
    auth = std::make_unique<Authenticator>(*eapol, *conn);
    auth->type = EAP_TYPE_PEAP;
    auth->version = serverVersion;
    auth->firstInner = firstInner;
    eapol->deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    return auth->handshake();
  }
  Bytes tunnelKey() { return conn->exportKey("client EAP encryption", 64); }
  // Identity (whole header) and GTC (header-less) inside a version-0 tunnel.
  void innerLogin() {
    EXPECT_EQ(cat({EAP_TYPE_IDENTITY}, text(identity)), auth->tunnel(innerRequest(30, EAP_TYPE_IDENTITY, {})));
    EXPECT_EQ(cat({6}, text(password)), auth->tunnel(cat({6}, text("Password: "))));
  }
  Bytes tlvRequest(const Bytes& tlvs) { return innerRequest(32, 33, tlvs); }
};

// PEAPv0 with GTC inside: the identity whole, GTC header-less, the Result TLV with a crypto
// binding whose answer MAC the test recomputes; the MSK comes from the binding's IPMK.
TEST_F(Peap, VersionZeroWithGtcAndCryptoBinding) {
  ASSERT_TRUE(start(0));
  innerLogin();
  const BindingKeys keys(0, tunnelKey(), {});
  const Bytes nonce(32, 0x5c);
  const Bytes answer = auth->tunnel(tlvRequest(cat(kResultSuccess, bindingTlv(keys, 0, 0, nonce))));
  const Bytes expected = eapPacket(EAP_CODE_RESPONSE, 32, 33, cat(kResultSuccess, bindingTlv(keys, 0, 1, nonce)));
  EXPECT_EQ(hexOf(expected), hexOf(answer));
  auth->success();
  EXPECT_EQ(EAP_STATE_SUCCESS, eapol->sm->state);
  size_t len = 0;
  const uint8_t* msk = eap_get_key_data(eapol->sm, &len);
  ASSERT_NE(nullptr, msk);
  const Bytes csk = prfPlus(0, keys.ipmk, "Session Key Generating Function", {0}, 128);
  EXPECT_EQ(hexOf(Bytes(csk.begin(), csk.begin() + 64)), hexOf(msk, len));
  EXPECT_NE(std::string::npos, status(*eapol).find("EAP-PEAPv0 Phase2 method=GTC\n"));
}

// Without a password the header-less inner GTC request is held and the operator asked with its
// prompt; the server's request delivered again answers the held request with the password (held
// with its header, it gets no second one, which would read it as an Identity request). The next
// message, shorter than that request, is read whole although every message of this server
// announces its length.
TEST_F(Peap, HeldInnerRequestAnsweredOnceThePasswordCame) {
  config.password = nullptr;
  config.password_len = 0;
  ASSERT_TRUE(start(0));
  auth->lengthAlways = true;
  EXPECT_EQ(cat({EAP_TYPE_IDENTITY}, text(identity)), auth->tunnel(innerRequest(30, EAP_TYPE_IDENTITY, {})));
  EXPECT_TRUE(auth->tunnel(cat({6}, text("Password: "))).empty());
  ASSERT_NE(nullptr, config.pending_req_otp);
  EXPECT_STREQ("[Password: ]", config.pending_req_otp);
  free(config.pending_req_otp);
  config.pending_req_otp = nullptr;
  config.pending_req_otp_len = 0;
  config.password = reinterpret_cast<uint8_t*>(password.data());
  config.password_len = password.size();
  const std::string plain = redeliverLast();
  EXPECT_EQ(hexOf(cat({6}, text(password))), hexOf(Bytes(plain.begin(), plain.end())));
  EXPECT_EQ(hexOf(cat({6}, text(password))), hexOf(auth->tunnel(cat({6}, text("P")))));
}

// The server's first inner request may come in one message with the end of the handshake: the
// peer frames it as any later one (version 0: a header-less GTC request gets the outer header).
TEST_F(Peap, FirstInnerRequestWithTheHandshakesEnd) {
  firstInner = cat({6}, text("Password: "));
  ASSERT_TRUE(start(0));
  const std::string plain = conn->readAll();
  EXPECT_EQ(hexOf(cat({6}, text(password))), hexOf(Bytes(plain.begin(), plain.end())));
}

// A re-authentication that resumes the TLS session: with the workaround the resumed handshake
// counts as success and phase 2 is skipped, so the server's Success alone logs in; without it
// the peer still waits for phase 2 and refuses that Success.
TEST_F(Peap, ResumedSessionSkipsPhase2OnlyWithTheWorkaround) {
  // TLS 1.2: the workaround turns session tickets off, so the session resumes by its identifier.
  ServerOptions tls12;
  tls12.max_version = TLS1_2_VERSION;
  Server server(tls12);
  for (unsigned workaround : {0u, 1u}) {
    SCOPED_TRACE(workaround);
    config.phase1 = phase1.data();
    config.phase2 = phase2.data();
    eapol = std::make_unique<EapolStub>(&config);
    eap_set_fast_reauth(eapol->sm, 1);
    eap_set_workaround(eapol->sm, workaround);
    conn = std::make_unique<ServerConn>(server);
    auth = std::make_unique<Authenticator>(*eapol, *conn);
    auth->type = EAP_TYPE_PEAP;
    eapol->deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    ASSERT_TRUE(auth->handshake());
    innerLogin();
    const BindingKeys keys(0, tunnelKey(), {});
    auth->tunnel(tlvRequest(cat(kResultSuccess, bindingTlv(keys, 0, 0, Bytes(32, 0x33)))));
    auth->success();
    ASSERT_EQ(EAP_STATE_SUCCESS, eapol->sm->state);
    ASSERT_NO_FATAL_FAILURE(reauthenticateResuming(server, EAP_TYPE_PEAP));
    auth->success();
    EXPECT_EQ(workaround ? EAP_STATE_SUCCESS : EAP_STATE_FAILURE, eapol->sm->state);
    reset();
  }
}

// A forced version 1 against a server starting with version 0: the method fails without an answer.
TEST_F(Peap, ForcedVersionRefusesALowerStart) {
  phase1 = "peapver=1";
  EXPECT_FALSE(start(0));
  EXPECT_TRUE(auth->lastResponse.empty());
  EXPECT_EQ(EAP_METHOD_DONE, eapol->sm->methodState);
  EXPECT_EQ(EAP_DECISION_FAIL, eapol->sm->decision);
}

// The TLV request's answers: bad bindings get status 2, a required binding that is missing and
// an overlong TLV end the method without an answer, an unknown mandatory TLV gets a NAK.
TEST_F(Peap, TlvAnswers) {
  const Bytes nonce(32, 0x17);
  const Bytes failure = {0x80, 0x03, 0x00, 0x02, 0x00, 0x02};
  struct Case {
    const char* name;
    const char* phase1;
    int tlvs;  // 0 sub-type 1, 1 version 1, 2 no binding, 3 type 7 mandatory, 4 overlong
    Bytes answerTlvs;
  } cases[] = {
      {"binding of sub-type 1", "peapver=0", 0, failure},
      {"binding of version 1 under version 0", "peapver=0", 1, failure},
      {"required binding missing", "peapver=0 crypto_binding=2", 2, {}},
      {"unknown mandatory TLV", "peapver=0", 3, {0x80, 0x04, 0x00, 0x06, 0, 0, 0, 0, 0x00, 0x07}},
      {"TLV longer than the packet", "peapver=0", 4, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    phase1 = k.phase1;
    ASSERT_TRUE(start(0));
    innerLogin();
    const BindingKeys keys(0, tunnelKey(), {});
    Bytes tlvs;
    switch (k.tlvs) {
      case 0: tlvs = cat(kResultSuccess, bindingTlv(keys, 0, 1, nonce)); break;
      case 1: tlvs = cat(kResultSuccess, bindingTlv(keys, 1, 0, nonce)); break;
      case 2: tlvs = kResultSuccess; break;
      case 3: tlvs = cat(kResultSuccess, {0x80, 0x07, 0x00, 0x00}); break;
      default: tlvs = cat(kResultSuccess, {0x00, 0x0c, 0x00, 0x40, 1, 2}); break;
    }
    const Bytes answer = auth->tunnel(tlvRequest(tlvs));
    if (k.answerTlvs.empty()) {
      EXPECT_TRUE(answer.empty()) << hexOf(answer);
      EXPECT_EQ(EAP_DECISION_FAIL, eapol->sm->decision);
    } else {
      EXPECT_EQ(hexOf(eapPacket(EAP_CODE_RESPONSE, 32, 33, k.answerTlvs)), hexOf(answer));
    }
    reset();
  }
}

// An inner method whose key is 16 bytes (as LEAP's is): the ISK is that key and 16 zeros.
TEST_F(Peap, ShortInnerKeyPaddedWithZeros) {
  static const Bytes kInnerKey(16, 0xab);
  eap_method_desc* m = eap_method_alloc(EAP_METHOD_VERSION, EAP_VENDOR_IETF, EAP_TYPE_LEAP, "LEAP");
  m->init = [](eap_peer_machine*) -> void* { return malloc(1); };
  m->deinit = [](eap_peer_machine*, void* priv) { free(priv); };
  m->process = [](eap_peer_machine*, void*, eap_method_result* ret, const wpa_bytebuf* req) {
    ret->methodState = EAP_METHOD_DONE;
    ret->decision = EAP_DECISION_COND_SUCC;
    const uint8_t answer = 0x77;
    wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_LEAP, 1, EAP_CODE_RESPONSE, eap_get_identifier(req));
    wpa_bytebuf_append_data(resp, &answer, 1);
    return resp;
  };
  m->get_key = [](eap_peer_machine*, void*, size_t* len) {
    uint8_t* key = static_cast<uint8_t*>(malloc(kInnerKey.size()));
    memcpy(key, kInnerKey.data(), kInnerKey.size());
    *len = kInnerKey.size();
    return key;
  };
  // Only PEAP and the test's LEAP: a key of LEAP's length without LEAP's exchange.
  eap_methods_unregister_all();
  ASSERT_EQ(0, eap_method_add(&eap_method_peap));
  ASSERT_EQ(0, eap_method_register(m));
  phase2 = "auth=LEAP";
  ASSERT_TRUE(start(0));
  EXPECT_EQ(cat({EAP_TYPE_IDENTITY}, text(identity)), auth->tunnel(innerRequest(30, EAP_TYPE_IDENTITY, {})));
  EXPECT_EQ(Bytes({EAP_TYPE_LEAP, 0x77}), auth->tunnel({EAP_TYPE_LEAP, 1}));
  const BindingKeys keys(0, tunnelKey(), kInnerKey);
  const Bytes nonce(32, 0x01);
  const Bytes answer = auth->tunnel(tlvRequest(cat(kResultSuccess, bindingTlv(keys, 0, 0, nonce))));
  EXPECT_EQ(hexOf(eapPacket(EAP_CODE_RESPONSE, 32, 33, cat(kResultSuccess, bindingTlv(keys, 0, 1, nonce)))),
            hexOf(answer));
}

// ---------------------------------------------------------------------------------------------
// TTLS

// One AVP as a server writes it: mandatory flag (and the vendor flag with a vendor id), length,
// zero padding to 4.
Bytes avp(uint32_t code, uint32_t vendor, const Bytes& value, uint8_t flags = TTLS_AVP_FLAG_MANDATORY) {
  if (vendor) flags |= TTLS_AVP_FLAG_VENDOR;
  const size_t len = 8 + (vendor ? 4 : 0) + value.size();
  Bytes out = {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
               static_cast<uint8_t>(code),       flags,
               static_cast<uint8_t>(len >> 16),  static_cast<uint8_t>(len >> 8),  static_cast<uint8_t>(len)};
  if (vendor) out = cat(out, {static_cast<uint8_t>(vendor >> 24), static_cast<uint8_t>(vendor >> 16),
                              static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(vendor)});
  out = cat(out, value);
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}

// The walk: EAP-Message data joined, the MS-CHAPv2 answers, skipped and refused AVPs, lengths.
TEST(TtlsAvps, Walk) {
  const Bytes success(43, 's');
  const Bytes md5Request = eapPacket(EAP_CODE_REQUEST, 3, 4, Bytes(17, 0x10));
  struct Case {
    const char* name;
    Bytes data;
    int result;
    std::string eapData;  // hex
    bool success;
    bool error;
  } cases[] = {
      {"two EAP-Message AVPs joined, the first padded",
       cat(avp(79, 0, Bytes(md5Request.begin(), md5Request.begin() + 7)),
           avp(79, 0, Bytes(md5Request.begin() + 7, md5Request.end()))),
       0, hexOf(md5Request), false, false},
      {"mandatory Reply-Message skipped", cat(avp(18, 0, text("hello")), avp(79, 0, {1, 2, 0, 4})), 0, "01020004",
       false, false},
      {"MS-CHAP2-Success of 43 bytes", avp(26, 311, success), 0, "", true, false},
      {"MS-CHAP2-Success of 42 bytes", avp(26, 311, Bytes(42, 's')), -1, "", false, false},
      {"MS-CHAP-Error", avp(2, 311, text("E=691 R=0")), 0, "", false, true},
      {"unknown mandatory AVP", avp(77, 0, {1}), -1, "", false, false},
      {"unknown vendor AVP with the mandatory flag", avp(26, 9, success), -1, "", false, false},
      {"unknown optional AVP skipped", cat(avp(77, 0, {1}, 0), avp(79, 0, {9, 9, 0, 4})), 0, "09090004", false, false},
      {"last AVP without its padding", Bytes({0, 0, 0, 79, 0x40, 0, 0, 9, 7}), 0, "07", false, false},
      {"shorter than one header", Bytes({0, 0, 0, 79, 0x40, 0, 0}), -1, "", false, false},
      {"length below the header", Bytes({0, 0, 0, 79, 0x40, 0, 0, 7}), -1, "", false, false},
      {"length past the data", Bytes({0, 0, 0, 79, 0x40, 0, 0, 13, 1, 2, 3, 4}), -1, "", false, false},
      {"vendor flag without room for the id", Bytes({0, 0, 0, 26, 0xc0, 0, 0, 11, 0, 0, 1}), -1, "", false, false},
      {"bytes after the last AVP too few for a header", cat(avp(79, 0, {1, 2, 3, 4}), {0, 0, 0}), -1, "", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eap_ttls_avp parse;
    ASSERT_EQ(c.result, eap_ttls_parse_avps(c.data.data(), c.data.size(), &parse));
    EXPECT_EQ(c.eapData, parse.eap_data ? hexOf(parse.eap_data->data, parse.eap_data->used) : "");
    EXPECT_EQ(c.success, parse.mschapv2_success != nullptr);
    if (parse.mschapv2_success) {
      EXPECT_EQ(0, memcmp(parse.mschapv2_success, success.data(), 43));
    }
    EXPECT_EQ(c.error, parse.mschap_error != 0);
    eap_ttls_avp_free(&parse);
  }
}

// The inner kind of a phase2 text: whole values compared, one "auth=" only, none beside "autheap=".
TEST(TtlsAvps, InnerKinds) {
  const struct {
    const char* phase2;
    int kind;
  } cases[] = {
      {nullptr, TTLS_INNER_EAP},
      {"auth=PAP", TTLS_INNER_PAP},
      {"auth=CHAP", TTLS_INNER_CHAP},
      {"auth=MSCHAP", TTLS_INNER_MSCHAP},
      {"mschapv2_retry=0\tauth=MSCHAPV2", TTLS_INNER_MSCHAPV2},
      {"autheap=MD5", TTLS_INNER_EAP},
      {"auth=", -1},
      {"auth=PAPX", -1},
      {"auth=MSCHAPV", -1},
      {"auth=PAP auth=PAP", -1},
      {"auth=PAP autheap=MD5", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, eap_ttls_inner_kind(c.phase2)) << (c.phase2 ? c.phase2 : "(none)");
}

class Ttls : public PasswordTunnel {
 protected:
  Server server;

  void SetUp() override {
    password = "hello";  // five bytes: PAP pads it to 16
    PasswordTunnel::SetUp();
  }
  // Identity, the TTLS start, the handshake; the peer's first phase-2 AVPs (sent with its last
  // handshake answer), as the server reads them.
  Bytes start(bool answered = true) {
    config.phase2 = phase2.empty() ? nullptr : phase2.data();
    conn = std::make_unique<ServerConn>(server);
    eapol = std::make_unique<EapolStub>(&config);
    auth = std::make_unique<Authenticator>(*eapol, *conn);
    auth->type = EAP_TYPE_TTLS;
    eapol->deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    EXPECT_EQ(answered, auth->handshake());
    const std::string plain = conn->readAll();
    return Bytes(plain.begin(), plain.end());
  }
  Bytes userName() { return avp(1, 0, text(identity)); }
  Bytes msk() {
    size_t len = 0;
    const uint8_t* key = eap_get_key_data(eapol->sm, &len);
    return key ? Bytes(key, key + len) : Bytes();
  }
  // EAP-Success ends the login: SUCCESS, the MSK is the first half of the tunnel's keying
  // material, the status names the inner method.
  void expectSuccess(const std::string& method) {
    auth->success();
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol->sm->state);
    EXPECT_EQ(hexOf(conn->exportKey("ttls keying material", 64)), hexOf(msk()));
    EXPECT_NE(std::string::npos, status(*eapol).find("EAP-TTLSv0 Phase2 method=" + method + "\n")) << status(*eapol);
  }
};

// The non-EAP kinds: the credentials in the peer's first tunnelled message, challenges taken from
// the tunnel's "ttls challenge" keying material; MS-CHAPv2 ends with the server's MS-CHAP2-Success.
TEST_F(Ttls, PasswordKindsLogIn) {
  const Bytes user = text("user@example.org");
  const Bytes pw = text(password);
  for (const char* kind : {"PAP", "CHAP", "MSCHAP", "MSCHAPV2"}) {
    SCOPED_TRACE(kind);
    phase2 = std::string("auth=") + kind;
    const Bytes sent = start();
    Bytes expected;
    if (phase2 == "auth=PAP") {
      Bytes padded = pw;
      padded.resize(16, 0);
      expected = cat(userName(), avp(2, 0, padded));
      EXPECT_EQ(24u, expected.size() - userName().size());
    } else if (phase2 == "auth=CHAP") {
      const Bytes challenge = conn->exportKey("ttls challenge", 17);
      uint8_t md5[16];
      ASSERT_EQ(0, chap_md5(challenge[16], pw.data(), pw.size(), challenge.data(), 16, md5));
      expected = cat(cat(userName(), avp(60, 0, Bytes(challenge.begin(), challenge.begin() + 16))),
                     avp(3, 0, cat({challenge[16]}, Bytes(md5, md5 + 16))));
    } else if (phase2 == "auth=MSCHAP") {
      const Bytes challenge = conn->exportKey("ttls challenge", 9);
      uint8_t nt[24];
      ASSERT_EQ(0, mschap_nt_challenge_response(challenge.data(), pw.data(), pw.size(), nt));
      Bytes response = {challenge[8], 1};
      response = cat(cat(response, Bytes(24, 0)), Bytes(nt, nt + 24));
      expected = cat(cat(userName(), avp(11, 311, Bytes(challenge.begin(), challenge.begin() + 8))),
                     avp(1, 311, response));
    } else {
      const Bytes challenge = conn->exportKey("ttls challenge", 17);
      // The peer challenge is random: taken from what was sent, the rest recomputed.
      ASSERT_GE(sent.size(), userName().size() + 28 + 12 + 50u);
      const Bytes peer(sent.end() - 50, sent.end() - 34);  // before 8 zeros, the NT-Response, 2 bytes of padding
      uint8_t nt[24], authResponse[20], master[16];
      ASSERT_EQ(0, mschap_mschapv2_compute(user.data(), user.size(), pw.data(), pw.size(), 0, challenge.data(),
                                           peer.data(), nt, authResponse, master));
      Bytes response = {challenge[16], 0};
      response = cat(cat(cat(response, peer), Bytes(8, 0)), Bytes(nt, nt + 24));
      expected = cat(cat(userName(), avp(11, 311, Bytes(challenge.begin(), challenge.begin() + 16))),
                     avp(25, 311, response));
      // A wrong authenticator response would end the method; the right one is acknowledged.
      std::string s = "S=";
      for (uint8_t b : authResponse) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        s += two;
      }
      EXPECT_TRUE(auth->tunnel(avp(26, 311, cat({challenge[16]}, text(s)))).empty());
      EXPECT_EQ(hexOf(eapPacket(EAP_CODE_RESPONSE, auth->id, EAP_TYPE_TTLS, {0})), hexOf(auth->lastResponse));
    }
    EXPECT_EQ(hexOf(expected), hexOf(sent));
    expectSuccess(kind);
    reset();
  }
}

// Inner EAP: the identity first, a challenge split over two EAP-Message AVPs answered inside one,
// a type outside "autheap=" refused with a Nak of the allowed list.
TEST_F(Ttls, InnerEapLogsIn) {
  phase2 = "autheap=MD5";
  const Bytes sent = start();
  EXPECT_EQ(hexOf(avp(79, 0, eapPacket(EAP_CODE_RESPONSE, 0, EAP_TYPE_IDENTITY, text(identity)))), hexOf(sent));
  EXPECT_EQ(hexOf(avp(79, 0, eapPacket(EAP_CODE_RESPONSE, 4, 3, {4}))),
            hexOf(auth->tunnel(avp(79, 0, eapPacket(EAP_CODE_REQUEST, 4, 6, text("Password:"))))));
  const Bytes challenge = cat({16}, Bytes(16, 0x21));
  const Bytes md5Request = eapPacket(EAP_CODE_REQUEST, 5, 4, challenge);
  uint8_t md5[16];
  ASSERT_EQ(0, chap_md5(5, config.password, config.password_len, challenge.data() + 1, 16, md5));
  const Bytes answer = auth->tunnel(cat(avp(79, 0, Bytes(md5Request.begin(), md5Request.begin() + 6)),
                                        avp(79, 0, Bytes(md5Request.begin() + 6, md5Request.end()))));
  EXPECT_EQ(hexOf(avp(79, 0, eapPacket(EAP_CODE_RESPONSE, 5, 4, cat({16}, Bytes(md5, md5 + 16))))), hexOf(answer));
  expectSuccess("EAP-MD5");
}

// Without a password phase 2 waits: the operator is asked, nothing is sent; once the password is
// there the server's last request, delivered again, gets the credentials.
TEST_F(Ttls, MissingPasswordAskedThenSent) {
  phase2 = "auth=PAP";
  config.password = nullptr;
  config.password_len = 0;
  EXPECT_TRUE(start(false).empty());
  EXPECT_TRUE(SSL_is_init_finished(conn->ssl));
  EXPECT_TRUE(auth->lastResponse.empty());
  EXPECT_EQ(1, config.pending_req_password);
  config.password = reinterpret_cast<uint8_t*>(password.data());
  config.password_len = password.size();
  config.pending_req_password = 0;
  const std::string plain = redeliverLast();
  Bytes padded = text(password);
  padded.resize(16, 0);
  EXPECT_EQ(hexOf(cat(userName(), avp(2, 0, padded))), hexOf(Bytes(plain.begin(), plain.end())));
  expectSuccess("PAP");
}

// Inner EAP-MSCHAPv2 refused with error 691 and a retry allowed: the login fails for now and the
// operator is asked for the password; with the new one the server's failure request, delivered
// again, is answered over the failure's challenge, and the server's Success, a message shorter
// than that request, is read whole although every message of this server announces its length.
TEST_F(Ttls, InnerMschapv2RetryWithTheNewPassword) {
  phase2 = "autheap=MSCHAPV2";
  password = "wrong";
  config.password = reinterpret_cast<uint8_t*>(password.data());
  config.password_len = password.size();
  start();
  auth->lengthAlways = true;
  auto request = [](uint8_t id, uint8_t op, const Bytes& data) {
    const size_t msLen = 4 + data.size();
    return avp(79, 0, eapPacket(EAP_CODE_REQUEST, id, EAP_TYPE_MSCHAPV2,
                                cat({op, 7, static_cast<uint8_t>(msLen >> 8), static_cast<uint8_t>(msLen)}, data)));
  };
  const Bytes first = auth->tunnel(request(5, 1, cat(cat({16}, Bytes(16, 0x11)), text("server"))));
  ASSERT_GT(first.size(), 8u + 6);
  EXPECT_EQ(2, first[8 + 5]);  // a Response to the challenge
  const Bytes changed(16, 0x5a);
  EXPECT_TRUE(auth->tunnel(request(6, 4, text("E=691 R=1 C=" + hexOf(changed) + " V=3 M=Authentication rejected")))
                  .empty());
  EXPECT_EQ(EAP_STATE_FAILURE, eapol->sm->state);
  EXPECT_EQ(1, config.pending_req_password);

  std::string newPassword = "hello";
  config.password = reinterpret_cast<uint8_t*>(newPassword.data());
  config.password_len = newPassword.size();
  config.pending_req_password = 0;
  config.pending_req_identity = 0;
  eapol->restart();
  const std::string again = redeliverLast();
  const Bytes retry(again.begin(), again.end());
  ASSERT_GE(retry.size(), 8u + 58);
  const Bytes response(retry.begin() + 8, retry.end());
  EXPECT_EQ(hexOf(Bytes{EAP_CODE_RESPONSE, 6}), hexOf(Bytes(response.begin(), response.begin() + 2)));
  EXPECT_EQ(hexOf(Bytes{EAP_TYPE_MSCHAPV2, 2, 8}), hexOf(Bytes(response.begin() + 4, response.begin() + 7)));
  const Bytes peer(response.begin() + 10, response.begin() + 26);
  uint8_t nt[24], authResponse[20], master[16];
  ASSERT_EQ(0, mschap_mschapv2_compute(config.identity, config.identity_len, config.password, config.password_len, 0,
                                       changed.data(), peer.data(), nt, authResponse, master));
  EXPECT_EQ(hexOf(Bytes(nt, nt + 24)), hexOf(Bytes(response.begin() + 34, response.begin() + 58)));

  std::string s = "S=";
  for (uint8_t b : authResponse) {
    char two[3];
    snprintf(two, sizeof two, "%02X", b);
    s += two;
  }
  EXPECT_EQ(hexOf(avp(79, 0, eapPacket(EAP_CODE_RESPONSE, 7, EAP_TYPE_MSCHAPV2, {3}))),
            hexOf(auth->tunnel(request(7, 3, text(s)))));
  expectSuccess("EAP-MSCHAPV2");
}

// A re-authentication that resumes the TLS session skips phase 2: the server's empty request
// after the resumed handshake is acknowledged with success, no credentials go through the new
// tunnel, and the key is the new tunnel's.
TEST_F(Ttls, ResumedSessionSkipsPhaseTwo) {
  ServerOptions tls12;  // the session resumes by its identifier
  tls12.max_version = TLS1_2_VERSION;
  Server resuming(tls12);
  phase2 = "auth=PAP";
  config.phase2 = phase2.data();
  eapol = std::make_unique<EapolStub>(&config);
  eap_set_fast_reauth(eapol->sm, 1);
  conn = std::make_unique<ServerConn>(resuming);
  auth = std::make_unique<Authenticator>(*eapol, *conn);
  auth->type = EAP_TYPE_TTLS;
  eapol->deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
  ASSERT_TRUE(auth->handshake());
  EXPECT_FALSE(conn->readAll().empty());  // the PAP credentials
  expectSuccess("PAP");
  const Bytes first = msk();
  ASSERT_NO_FATAL_FAILURE(reauthenticateResuming(resuming, EAP_TYPE_TTLS));
  auth->send({});
  EXPECT_EQ(hexOf(eapPacket(EAP_CODE_RESPONSE, auth->id, EAP_TYPE_TTLS, {0})), hexOf(auth->lastResponse));
  EXPECT_EQ(EAP_DECISION_UNCOND_SUCC, eapol->sm->decision);
  EXPECT_TRUE(conn->readAll().empty());
  expectSuccess("PAP");
  EXPECT_NE(hexOf(first), hexOf(msk()));
}

// Phase-2 texts the method refuses: its init fails and the peer answers with a Nak.
TEST_F(Ttls, RefusedPhaseTwoTexts) {
  for (const char* text : {"auth=", "autheap=MSCHAP", "auth=PAP autheap=MD5"}) {
    SCOPED_TRACE(text);
    phase2 = text;
    config.phase2 = phase2.data();
    EapolStub stub(&config);
    stub.deliver(eapPacket(EAP_CODE_REQUEST, 1, 1, {}));
    const Bytes answer = stub.deliver(eapPacket(EAP_CODE_REQUEST, 2, EAP_TYPE_TTLS, {EAP_TLS_FLAGS_START}));
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(3, answer[4]);
  }
}

// Tunnelled messages after the credentials, through the phase-2 handling alone: the MS-CHAPv2
// answers checked against the stored identifier and authenticator response, anything after PAP
// refused, an inner packet that is not a request refused.
TEST(TtlsPhaseTwo, Messages) {
  ASSERT_EQ(0, eap_register_all_methods());
  const Bytes authResponse = supptest::hex("407A5589115FD0D6209F510FE9C04566932CDA56");
  const Bytes good = cat({7}, text("S=407A5589115FD0D6209F510FE9C04566932CDA56"));
  const Bytes wrongIdent = cat({8}, text("S=407A5589115FD0D6209F510FE9C04566932CDA56"));
  const Bytes wrongS = cat({7}, text("S=407A5589115FD0D6209F510FE9C04566932CDA57"));
  struct Case {
    const char* name;
    const char* phase2;
    Bytes message;
    int result;
    int decision;
  } cases[] = {
      {"MS-CHAP2-Success", "auth=MSCHAPV2", avp(26, 311, good), 1, EAP_DECISION_UNCOND_SUCC},
      {"MS-CHAP2-Success of another identifier", "auth=MSCHAPV2", avp(26, 311, wrongIdent), -1, EAP_DECISION_FAIL},
      {"MS-CHAP2-Success with another response", "auth=MSCHAPV2", avp(26, 311, wrongS), -1, EAP_DECISION_FAIL},
      {"MS-CHAP-Error", "auth=MSCHAPV2", avp(2, 311, text("E=691")), 1, EAP_DECISION_FAIL},
      {"Reply-Message alone", "auth=MSCHAPV2", avp(18, 0, text("hi")), -1, EAP_DECISION_FAIL},
      {"data after PAP", "auth=PAP", avp(79, 0, eapPacket(EAP_CODE_REQUEST, 1, 4, {})), -1, EAP_DECISION_FAIL},
      {"inner Success", nullptr, avp(79, 0, eapPacket(EAP_CODE_SUCCESS, 1, -1, {})), -1, EAP_DECISION_FAIL},
      {"inner length past the data", nullptr, avp(79, 0, {1, 1, 0, 9, 4}), -1, EAP_DECISION_FAIL},
  };
  std::string identity = "User", password = "clientPass";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eap_peer_config config{};
    config.identity = reinterpret_cast<uint8_t*>(identity.data());
    config.identity_len = identity.size();
    config.password = reinterpret_cast<uint8_t*>(password.data());
    config.password_len = password.size();
    std::string phase2 = c.phase2 ? c.phase2 : "";
    config.phase2 = c.phase2 ? phase2.data() : nullptr;
    EapolStub eapol(&config);
    eap_method_result ret{};
    ret.methodState = EAP_METHOD_MAY_CONT;
    wpa_bytebuf* answer = nullptr;
    EXPECT_EQ(c.result, eap_ttls_phase2_message(eapol.sm, authResponse.data(), 7, c.message.data(), c.message.size(),
                                                &ret, &answer));
    EXPECT_EQ(nullptr, answer);
    EXPECT_EQ(c.decision, ret.decision);
    EXPECT_EQ(EAP_METHOD_DONE, ret.methodState);
  }
  eap_methods_unregister_all();
}

}  // namespace
