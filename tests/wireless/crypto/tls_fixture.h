/*
 * Builds the TLS tests' shared certificates once and runs the server half of each connection
 * inside the test. pki() runs a fixed list of openssl commands on first use, and every later
 * lookup (Server, fixture, sha256HexOfDer) goes through its path() into the same folder. A Server
 * holds one SSL_CTX from which each ServerConn makes an SSL whose two sides are memory BIOs. A
 * test moves records by hand: put() the client's bytes, let OpenSSL consume them
 * (SSL_do_handshake, SSL_read), then take() what the server wrote back.
 */
#pragma once
// The TLS tests' fixture: a CA, server and client certificates and keys made once per test
// program with openssl(1) in a temporary folder (removed at exit), and a TLS server run with
// OpenSSL in the same process over memory buffers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <string>

#include "support/files.h"
#include "support/netns.h"
#include "utils/bytebuf.h"
#include "wireless/hex_bytes.h"

namespace supptest {

// ---------------------------------------------------------------------------------------------
// Fixture files

struct Pki {
  // Declared before dir on purpose: members initialise in declaration order, and dir reads the
  // folder's path from temp.
  const pmxtest::TempDir temp{"tls_test."};
  const std::string dir = temp.path();
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Runs in the fixture folder so the relative names in args read and write there. A non-zero exit
// adds a non-fatal gtest failure carrying the command and its captured text, and returns false so
// the caller can stop.
inline bool openssl(const std::string& dir, const std::string& args) {
  std::string out;
  const int rc = pmxtest::sh("cd '" + dir + "' && openssl " + args, &out);
  if (rc != 0) ADD_FAILURE() << "openssl " << args << "\n" << out;
  return rc == 0;
}

// A CA, a second CA, the server's certificate (DNS radius.example.org and more), an expired and a
// not-yet-valid server certificate, a server certificate without alternative subjects, the
// client's pair (also encrypted with "whatever" and as DER), DH and DSA parameters.
inline const Pki& pki() {
  // Function-local statics are built once, on the first call, and live until program exit, so
  // every test shares one folder.
  static const Pki made;
  // The lambda exists only to run the generation once, as a static's initialiser. It yields true
  // even when a step fails; such a failure shows up through openssl()'s ADD_FAILURE and later as
  // missing files.
  [[maybe_unused]] static const bool filesMade = [] {
    const std::string d = made.dir;
    pmxtest::spill(d + "/server.ext",
                   "subjectAltName=DNS:radius.example.org,DNS:odd;x.example.org,email:admin@example.org,"
                   "URI:urn:radius\nextendedKeyUsage=serverAuth\n");
    pmxtest::spill(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
    // The config, index and serial file exist only for the single `ca` step below, which takes
    // explicit -startdate/-enddate. Its policy asks only for a commonName.
    pmxtest::spill(d + "/ca.cnf",
                   "[ca]\ndefault_ca=c\n[c]\ndatabase=db/index.txt\nnew_certs_dir=db\nserial=db/serial\n"
                   "default_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
    pmxtest::spill(d + "/db/index.txt", "");
    pmxtest::spill(d + "/db/serial", "10\n");
    // Order matters: each step reads files that earlier steps wrote, such as ca.pem/ca.key and
    // server.csr. Serials 2 to 5 keep the certificates apart, and -days -1 makes
    // server_expired.pem already past its end.
    const char* steps[] = {
        "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Test-CA -days 30",
        "x509 -in ca.pem -outform DER -out ca.der",
        "req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -subj /CN=Other-CA -days 30",
        "req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /O=Example/CN=radius.example.org",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -extfile server.ext -out server.pem",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 30 -out server_nosan.pem",
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 4 -days -1 -out server_expired.pem",
        "ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -notext -out server_future.pem "
        "-startdate 20990101000000Z -enddate 20991231000000Z",
        "req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=user@example.org",
        "x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 5 -days 30 -extfile client.ext -out client.pem",
        "x509 -in client.pem -outform DER -out client.der",
        "rsa -in client.key -outform DER -traditional -out client_key.der",
        "pkcs8 -topk8 -in client.key -passout pass:whatever -out client_enc.key",
        "genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem",
        "genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.pem",
    };
    for (const char* s : steps) {
      // Later steps depend on earlier outputs, so the first failure ends the run.
      if (!openssl(d, s)) break;
    }
    return true;
  }();
  return made;
}

inline std::string fileBytes(const std::string& path) { return pmxtest::slurp(path); }

// Returns null when the file cannot be opened or holds no PEM certificate. Otherwise the caller
// owns the certificate and must X509_free it.
inline X509* loadCert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

inline std::string sha256HexOfDer(const std::string& pemPath) {
  X509* cert = loadCert(pemPath);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length, which is why it is
  // released with OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  uint8_t hash[32];
  unsigned n = 0;
  EVP_Digest(der, static_cast<size_t>(len), hash, &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  return supptest::hexOf(hash, sizeof hash);
}

// ---------------------------------------------------------------------------------------------
// The server side

struct ServerOptions {
  // A name inside the fixture folder, resolved through pki().path. Tests swap in
  // server_expired.pem, server_future.pem and the like.
  std::string cert = "server.pem";
  int max_version = TLS1_3_VERSION;
  bool require_client_cert = false;
  // Null keeps the library's default list. Otherwise it is an OpenSSL cipher string, for example
  // "ADH-AES128-SHA:@SECLEVEL=0".
  const char* ciphers = nullptr;
};

// Sessions cached in this one context are what let a second ServerConn from the same Server
// resume, as ResumesAfterShutdown does.
struct Server {
  SSL_CTX* ctx = nullptr;

  // The checks are EXPECT, not ASSERT, so a bad file is reported but construction still finishes.
  explicit Server(const ServerOptions& o = ServerOptions()) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx, o.max_version);
    EXPECT_EQ(1, SSL_CTX_use_certificate_chain_file(ctx, pki().path(o.cert).c_str()));
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, pki().path("server.key").c_str(), SSL_FILETYPE_PEM));
    SSL_CTX_set_dh_auto(ctx, 1);
    // With SSL_VERIFY_PEER set, OpenSSL refuses to resume a session that lacks an id context, so
    // one is set for every server.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("t"), 1);
    if (o.ciphers) {
      EXPECT_EQ(1, SSL_CTX_set_cipher_list(ctx, o.ciphers));
    }
    // FAIL_IF_NO_PEER_CERT makes a client that sends no certificate end with the server's fatal
    // alert, which RemoteAlertReported relies on.
    if (o.require_client_cert) {
      EXPECT_EQ(1, SSL_CTX_load_verify_file(ctx, pki().path("ca.pem").c_str()));
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  ~Server() { SSL_CTX_free(ctx); }
};

// One server connection over two memory buffers.
struct ServerConn {
  SSL* ssl;
  BIO* in;
  BIO* out;

  // SSL_set_bio hands both BIOs to ssl, so SSL_free in the destructor frees them too. Accept state
  // makes the first SSL call act as the server.
  explicit ServerConn(Server& server) : ssl(SSL_new(server.ctx)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~ServerConn() { SSL_free(ssl); }

  // An empty buffer is skipped. The bytes wait in the read BIO until the next SSL call consumes
  // them.
  void put(const wpa_bytebuf* records) {
    if (wpa_bytebuf_len(records)) BIO_write(in, wpa_bytebuf_head(records), static_cast<int>(records->used));
  }
  // Drains everything pending in the write BIO into a new buffer, which is empty when nothing is
  // pending. The caller releases it.
  wpa_bytebuf* take() {
    const size_t n = BIO_ctrl_pending(out);
    wpa_bytebuf* buf = wpa_bytebuf_create(n);
    if (n) BIO_read(out, wpa_bytebuf_extend(buf, n), static_cast<int>(n));
    return buf;
  }
  void write(const std::string& data) {
    // ASSERT in a void helper returns only from write, not from the calling test.
    ASSERT_EQ(static_cast<int>(data.size()), SSL_write(ssl, data.data(), static_cast<int>(data.size())));
  }
  // With a memory BIO, SSL_read returns <= 0 once the buffered records are used up, so this
  // returns everything delivered so far.
  std::string readAll() {
    std::string got;
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // The server's side of the keying-material export, with no context value, compared against the
  // client's export of the same label and length.
  Bytes exportKey(const char* label, size_t n) {
    Bytes key(n);
    EXPECT_EQ(1, SSL_export_keying_material(ssl, key.data(), n, label, strlen(label), nullptr, 0, 0));
    return key;
  }
};

// A fixture path that lives as long as the test program.
inline const char* fixture(const std::string& name) {
  // emplace_back on a deque never moves existing elements, so earlier returned pointers stay
  // valid. Each call adds a new string, even for a name already asked for.
  static std::deque<std::string> paths;
  return paths.emplace_back(pki().path(name)).c_str();
}

}  // namespace supptest
