#pragma once
// A FAST server for the tests, written from the protocol's RFCs over OpenSSL's server side and
// sharing no code with the supplicant: the start with the A-ID, the TLS handshake (anonymous
// ADH-AES128-SHA at security level 0, the DHE-RSA suites with the fixture's server certificate, or
// a PAC login whose master secret it derives from the PAC-Key found in the PAC-Opaque the client
// hello carries as its session ticket), then the tunnel's TLVs: the inner EAP-MSCHAPv2 server
// (using the key block's challenges during anonymous provisioning) or EAP-GTC, the crypto binding,
// the results and the PAC TLV with a PAC-Opaque sealed with the server's own key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tls_authenticator.h"
#include "wireless/crypto/tls_fixture.h"

namespace supptest {
namespace fast {

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }
inline Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }
inline Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

inline Bytes hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  unsigned char out[64];
  unsigned n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return Bytes(out, out + n);
}

inline Bytes digest(const char* name, const Bytes& data, OSSL_LIB_CTX* ctx = nullptr) {
  EVP_MD* md = EVP_MD_fetch(ctx, name, nullptr);
  unsigned char out[64];
  unsigned n = 0;
  EXPECT_EQ(1, md ? EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) : 0) << name;
  EVP_MD_free(md);
  return Bytes(out, out + n);
}

// RFC 4851's T-PRF: T1 = HMAC-SHA1(key, S | L | 1), Ti = HMAC-SHA1(key, T(i-1) | S | L | i), S the
// label with its zero and the seed, L the output length in two bytes.
inline Bytes tprf(const Bytes& key, const std::string& label, const Bytes& seed, size_t n) {
  const Bytes s = cat(cat(text(label), {0}), seed);
  Bytes out, t;
  for (uint8_t i = 1; out.size() < n; i++) {
    t = hmac(EVP_sha1(), key, cat(cat(cat(t, s), be16(n)), {i}));
    out = cat(out, t);
  }
  out.resize(n);
  return out;
}

// The TLS 1.2 PRF with SHA-256.
inline Bytes tls12Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  const Bytes fullSeed = cat(text(label), seed);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(fullSeed.data()), fullSeed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(1, EVP_KDF_derive(kctx, out.data(), n, params));
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

inline Bytes tlv(uint16_t type, const Bytes& value) { return cat(cat(be16(type), be16(value.size())), value); }

// The TLVs of a message (type without its two top bits, value); a TLV running past the end stops
// the list with type 0xffff.
inline std::vector<std::pair<uint16_t, Bytes>> tlvs(const Bytes& m) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (size_t at = 0; at + 4 <= m.size();) {
    const size_t len = static_cast<size_t>(m[at + 2]) << 8 | m[at + 3];
    if (at + 4 + len > m.size()) {
      out.emplace_back(0xffff, Bytes());
      break;
    }
    out.emplace_back(static_cast<uint16_t>((m[at] << 8 | m[at + 1]) & 0x3fff), slice(m, at + 4, len));
    at += 4 + len;
  }
  return out;
}

inline const Bytes* find(const std::vector<std::pair<uint16_t, Bytes>>& list, uint16_t type) {
  for (const auto& t : list) {
    if (t.first == type) return &t.second;
  }
  return nullptr;
}

constexpr uint16_t RESULT = 3, NAK = 4, EAP_PAYLOAD = 9, IRESULT = 10, PAC = 11, BINDING = 12, REQUEST_ACTION = 19;
constexpr uint16_t M = 0x8000;  // the mandatory bit

// ---------------------------------------------------------------------------------------------
// MS-CHAPv2's server computations (RFC 2759, RFC 3079) with MD4 and DES from the legacy provider.

inline OSSL_LIB_CTX* legacyCtx() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "default");
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  return ctx;
}

inline Bytes ntHash(const std::string& password) {
  Bytes ucs2;
  for (char c : password) ucs2.insert(ucs2.end(), {static_cast<uint8_t>(c), 0});
  return digest("MD4", ucs2, legacyCtx());
}

inline Bytes desBlock(const uint8_t* key7, const Bytes& clear) {
  uint8_t key[8];
  key[0] = key7[0];
  for (int i = 1; i < 7; i++) key[i] = static_cast<uint8_t>(key7[i - 1] << (8 - i) | key7[i] >> i);
  key[7] = static_cast<uint8_t>(key7[6] << 1);
  EVP_CIPHER* des = EVP_CIPHER_fetch(legacyCtx(), "DES-ECB", nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(16);
  int n = 0;
  EXPECT_EQ(1, des ? EVP_EncryptInit_ex(c, des, nullptr, key, nullptr) : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, clear.data(), 8);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(des);
  out.resize(8);
  return out;
}

inline Bytes ntResponse(const Bytes& authChallenge, const Bytes& peerChallenge, const std::string& user,
                        const std::string& password) {
  const Bytes challenge = slice(digest("SHA1", cat(cat(peerChallenge, authChallenge), text(user))), 0, 8);
  Bytes hash = ntHash(password);
  hash.resize(21, 0);
  return cat(cat(desBlock(hash.data(), challenge), desBlock(hash.data() + 7, challenge)),
             desBlock(hash.data() + 14, challenge));
}

inline std::string authenticatorResponse(const std::string& password, const Bytes& nt, const Bytes& peerChallenge,
                                         const Bytes& authChallenge, const std::string& user) {
  const Bytes hashHash = digest("MD4", ntHash(password), legacyCtx());
  const Bytes d1 = digest("SHA1", cat(cat(hashHash, nt), text("Magic server to client signing constant")));
  const Bytes challenge = slice(digest("SHA1", cat(cat(peerChallenge, authChallenge), text(user))), 0, 8);
  const Bytes d2 = digest("SHA1", cat(cat(d1, challenge), text("Pad to make it do more than one iteration")));
  std::string hexText = hexOf(d2);
  for (char& c : hexText) c = static_cast<char>(toupper(c));
  return "S=" + hexText;
}

// The inner key of MS-CHAPv2 for the binding: the server's send key, then its receive key.
inline Bytes mschapv2Isk(const std::string& password, const Bytes& nt) {
  const Bytes hashHash = digest("MD4", ntHash(password), legacyCtx());
  const Bytes master = slice(digest("SHA1", cat(cat(hashHash, nt), text("This is the MPPE Master Key"))), 0, 16);
  auto startKey = [&](const char* magic) {
    return slice(digest("SHA1", cat(cat(cat(master, Bytes(40, 0)), text(magic)), Bytes(40, 0xf2))), 0, 16);
  };
  return cat(startKey("On the client side, this is the receive key; on the server side, it is the send key."),
             startKey("On the client side, this is the send key; on the server side, it is the receive key."));
}

// ---------------------------------------------------------------------------------------------
// The server

struct FastServerOptions {
  Bytes aId = hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  std::string aIdInfo = "Test FAST server";
  std::string iId;
  std::string user = "user";
  std::string password = "secret";
  uint16_t pacType = 1;
};

class FastServer {
 public:
  explicit FastServer(FastServerOptions o = FastServerOptions()) : opts(std::move(o)) {
    ServerOptions so;
    so.max_version = TLS1_2_VERSION;
    so.ciphers = "ADH-AES128-SHA:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:AES256-SHA:AES128-SHA@SECLEVEL=0";
    tls = std::make_unique<Server>(so);
    SSL_CTX_set_options(tls->ctx, SSL_OP_NO_TICKET);
    sealKey.resize(32);
    RAND_bytes(sealKey.data(), 32);
  }

  FastServerOptions opts;
  std::unique_ptr<Server> tls;
  Bytes sealKey;

  // PAC-Opaque: nonce, the PAC-Key masked with HMAC-SHA256(seal key, nonce), a 16-byte tag.
  Bytes seal(const Bytes& pacKey) const {
    Bytes nonce(16);
    RAND_bytes(nonce.data(), 16);
    const Bytes mask = hmac(EVP_sha256(), sealKey, cat(text("mask"), nonce));
    Bytes masked(32);
    for (size_t i = 0; i < 32; i++) masked[i] = pacKey[i] ^ mask[i];
    const Bytes body = cat(nonce, masked);
    return cat(body, slice(hmac(EVP_sha256(), sealKey, cat(text("tag"), body)), 0, 16));
  }
  bool unseal(const Bytes& opaque, Bytes* pacKey) const {
    if (opaque.size() != 64) return false;
    const Bytes body = slice(opaque, 0, 48);
    if (slice(hmac(EVP_sha256(), sealKey, cat(text("tag"), body)), 0, 16) != slice(opaque, 48, 16)) return false;
    const Bytes mask = hmac(EVP_sha256(), sealKey, cat(text("mask"), slice(body, 0, 16)));
    pacKey->resize(32);
    for (size_t i = 0; i < 32; i++) (*pacKey)[i] = body[16 + i] ^ mask[i];
    return true;
  }

  // A new PAC as a PAC TLV; its key in *pacKey.
  Bytes pacTlv(Bytes* pacKey) const {
    pacKey->resize(32);
    RAND_bytes(pacKey->data(), 32);
    Bytes info = cat(tlv(4, opts.aId), tlv(7, text(opts.aIdInfo)));
    if (!opts.iId.empty()) info = cat(info, tlv(5, text(opts.iId)));
    info = cat(info, tlv(10, be16(opts.pacType)));
    const Bytes attrs = cat(cat(tlv(1, *pacKey), tlv(2, seal(*pacKey))), tlv(9, info));
    return tlv(M | PAC, attrs);
  }
};

// One authentication against the server: the peer behind the 802.1X stub, the server's TLS
// connection, the tunnel's keys.
class FastSession {
 public:
  FastSession(FastServer& s, EapolStub& eapol) : server(s), conn(*s.tls), auth(eapol, conn) {
    auth.type = 43;
    auth.version = 1;
    auth.startData = tlv(4, server.opts.aId);
    SSL_set_session_ticket_ext_cb(conn.ssl, ticketCb, this);
    SSL_set_session_secret_cb(conn.ssl, secretCb, this);
  }
  FastSession(const FastSession&) = delete;
  FastSession& operator=(const FastSession&) = delete;

  FastServer& server;
  ServerConn conn;
  Authenticator auth;
  Bytes ticket;  // the client hello's session ticket extension
  std::vector<std::string> offered;  // the client hello's suites
  Bytes pacKey;  // of the PAC that resumed the tunnel
  bool resumedWithPac = false;
  bool anonymous = false;
  Bytes simck, keyBlock;
  Bytes isk = Bytes(32, 0);
  int innerId = 40;

  // Start and handshake; then the tunnel's keys.
  bool handshake() {
    if (!auth.handshake()) return false;
    const SSL_CIPHER* suite = SSL_get_current_cipher(conn.ssl);
    const std::string name = SSL_CIPHER_get_name(suite);
    anonymous = name.find("ADH") != std::string::npos;
    const EVP_CIPHER* cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite));
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    const size_t skip = 2 * static_cast<size_t>(EVP_CIPHER_get_key_length(cipher) + EVP_MD_get_size(md) +
                                                EVP_CIPHER_get_iv_length(cipher));
    Bytes master(48);
    master.resize(SSL_SESSION_get_master_key(SSL_get_session(conn.ssl), master.data(), master.size()));
    Bytes randoms(64);
    SSL_get_server_random(conn.ssl, randoms.data(), 32);
    SSL_get_client_random(conn.ssl, randoms.data() + 32, 32);
    keyBlock = slice(tls12Prf(master, "key expansion", randoms, skip + 72), skip, 72);
    simck = slice(keyBlock, 0, 40);
    return true;
  }

  Bytes tunnel(const Bytes& message) { return auth.tunnel(message); }

  // One inner EAP request; the peer's inner response (empty when it sent none).
  Bytes inner(int type, const Bytes& data) {
    const Bytes answer = tunnel(tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_REQUEST, ++innerId, type, data)));
    const auto list = tlvs(answer);
    const Bytes* payload = find(list, EAP_PAYLOAD);
    return payload ? *payload : Bytes();
  }

  // Identity, then the inner method; true when the peer proved the password.
  bool innerLogin(int type) {
    const Bytes identity = inner(EAP_TYPE_IDENTITY, {});
    if (identity.size() < 5 || Bytes(identity.begin() + 5, identity.end()) != text(server.opts.user)) return false;
    if (type == EAP_TYPE_GTC) {
      const Bytes resp = inner(EAP_TYPE_GTC, text("CHALLENGE=Password:"));
      const Bytes expected = cat(cat(text("RESPONSE=" + server.opts.user), {0}), text(server.opts.password));
      return resp.size() >= 5 && Bytes(resp.begin() + 5, resp.end()) == expected;
    }
    Bytes authChallenge(16), peerChallenge;
    RAND_bytes(authChallenge.data(), 16);
    if (anonymous) authChallenge = slice(keyBlock, 40, 16);
    const uint8_t msId = static_cast<uint8_t>(innerId + 1);
    const Bytes challengeData = cat(cat(Bytes{1, msId}, be16(4 + 1 + 16 + 4)), cat(Bytes{16}, cat(authChallenge, text("fast"))));
    const Bytes resp = inner(EAP_TYPE_MSCHAPV2, challengeData);
    if (resp.size() < 5 + 54 || resp[5] != 2) return false;
    peerChallenge = anonymous ? slice(keyBlock, 56, 16) : slice(resp, 10, 16);
    const Bytes nt = slice(resp, 34, 24);
    const std::string user(resp.begin() + 59, resp.end());
    if (nt != ntResponse(authChallenge, peerChallenge, user, server.opts.password)) {
      const std::string failure = "E=691 R=0 C=" + hexOf(authChallenge) + " V=3 M=Authentication failed";
      inner(EAP_TYPE_MSCHAPV2, cat(cat(Bytes{4, msId}, be16(4 + failure.size())), text(failure)));
      return false;
    }
    const std::string success =
        authenticatorResponse(server.opts.password, nt, peerChallenge, authChallenge, user) + " M=ok";
    const Bytes ack = inner(EAP_TYPE_MSCHAPV2, cat(cat(Bytes{3, msId}, be16(4 + success.size())), text(success)));
    if (ack.size() != 6 || ack[5] != 3) return false;
    isk = mschapv2Isk(server.opts.password, nt);
    return true;
  }

  // The binding request after an inner method, with the TLVs given before it; the peer's answer,
  // whose binding is checked (nonce plus one, MAC); *ok reports that check.
  Bytes binding(const Bytes& before, bool* ok) {
    const Bytes imck = tprf(simck, "Inner Methods Compound Keys", isk, 60);
    const Bytes cmk = slice(imck, 40, 20);
    Bytes nonce(32);
    RAND_bytes(nonce.data(), 32);
    nonce[31] = 0xfe;  // a server nonce ends in a clear bit
    Bytes value = cat(cat(Bytes{0, 1, 1, 0}, nonce), Bytes(20, 0));
    const Bytes mac = hmac(EVP_sha1(), cmk, tlv(M | BINDING, value));
    std::copy(mac.begin(), mac.end(), value.begin() + 36);
    const Bytes answer = tunnel(cat(before, tlv(M | BINDING, value)));
    *ok = false;
    const auto list = tlvs(answer);
    const Bytes* got = find(list, BINDING);
    if (got && got->size() == 56) {
      Bytes zeroed = *got;
      std::fill(zeroed.begin() + 36, zeroed.end(), 0);
      Bytes next = nonce;
      next[31] = 0xff;
      *ok = (*got)[1] == 1 && (*got)[3] == 1 && slice(*got, 4, 32) == next &&
            hmac(EVP_sha1(), cmk, tlv(M | BINDING, zeroed)) == slice(*got, 36, 20);
    }
    simck = slice(imck, 0, 40);
    return answer;
  }

  Bytes msk() const { return tprf(simck, "Session Key Generating Function", {}, 64); }
  Bytes emsk() const { return tprf(simck, "Extended Session Key Generating Function", {}, 64); }

  Bytes success() { return auth.success(); }
  Bytes failure() { return auth.eapol.deliver(eapPacket(EAP_CODE_FAILURE, auth.id, -1, {})); }

 private:
  static int ticketCb(SSL*, const unsigned char* data, int len, void* arg) {
    auto* self = static_cast<FastSession*>(arg);
    self->ticket.assign(data, data + len);
    return 1;
  }
  static int secretCb(SSL* ssl, void* secret, int* secretLen, STACK_OF(SSL_CIPHER)* suites, const SSL_CIPHER**,
                      void* arg) {
    auto* self = static_cast<FastSession*>(arg);
    self->offered.clear();
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); i++) self->offered.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, i)));
    const Bytes& t = self->ticket;
    if (t.size() < 4 || t[0] != 0 || t[1] != 2 || (static_cast<size_t>(t[2]) << 8 | t[3]) != t.size() - 4) return 0;
    if (!self->server.unseal(slice(t, 4, t.size() - 4), &self->pacKey)) return 0;
    Bytes randoms(64);
    SSL_get_server_random(ssl, randoms.data(), 32);
    SSL_get_client_random(ssl, randoms.data() + 32, 32);
    const Bytes master = tprf(self->pacKey, "PAC to master secret label hash", randoms, 48);
    memcpy(secret, master.data(), 48);
    *secretLen = 48;
    self->resumedWithPac = true;
    return 1;
  }
};

}  // namespace fast
}  // namespace supptest
