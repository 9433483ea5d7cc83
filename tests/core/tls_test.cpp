// TLS and plain connections over the loopback interface: sessions from the settings and the
// stored pairs, handshakes, reads and writes with their results and time-outs.
#include <fcntl.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "core/utils.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/shell.h"

namespace fs = std::filesystem;

namespace {

using pmxtest::sh;

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_NE(p->set(value, -1), 0) << name << "=" << value;
}

// Key pairs made once: "generated", "imported", "small" (1024 bits).
class Tls : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The appliance's own handler only prints SIGPIPE; the library writes to sockets whose
    // peers may be gone.
    signal(SIGPIPE, SIG_IGN);
    pairs_ = pairsDir_.emplace("pmx-tlspairs.").path();
    for (auto [name, bits] : {std::pair{"generated", 2048}, {"imported", 2048}, {"small", 1024}}) {
      ASSERT_EQ(sh("openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                   " -nodes -days 30 -subj /CN=" + name + " -keyout " + pairs_ + "/" + name +
                   ".key -out " + pairs_ + "/" + name + ".crt >/dev/null 2>&1"),
                0);
    }
  }
  static void TearDownTestSuite() { pairsDir_.reset(); }

  void SetUp() override {
    fs::create_directories(root_ + "/flash");
    platform::setRoot(root_);
    ptable::build();
    setParam("security", "4");
    setParam("sslmethod", "any");
    install("generated", "cert_srv.pem", "cert_pkey.pem");
  }
  void TearDown() override {
    ptable::destroyAll();
    platform::setRoot("/");
  }

  void install(const std::string& pair, const char* cert, const char* key) {
    fs::copy_file(pairs_ + "/" + pair + ".crt", root_ + "/flash/" + cert,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(pairs_ + "/" + pair + ".key", root_ + "/flash/" + key,
                  fs::copy_options::overwrite_existing);
  }

  // A listener on a free loopback port.
  static Connection* listener() {
    auto* l = new Connection(nullptr, nullptr, -1);
    EXPECT_TRUE(l->open(AF_INET, SOCK_STREAM));
    EXPECT_TRUE(l->bindLocal(0, true, 0));
    EXPECT_TRUE(l->listen(8));
    return l;
  }
  static Connection* client(const Connection& l) {
    auto* c = new Connection(nullptr, nullptr, -1);
    EXPECT_TRUE(c->open(AF_INET, SOCK_STREAM));
    c->peerAddr.fromText("127.0.0.1");
    c->peerAddr.setPort(l.localAddr.port());
    EXPECT_TRUE(c->connect(500, false));
    return c;
  }

  static inline std::optional<pmxtest::TempDir> pairsDir_;
  static inline std::string pairs_;
  const pmxtest::TempDir temp_{"pmx-tls."};
  const std::string root_ = temp_.path();
};

// A plain connected pair: accepted side and client side.
struct Pair {
  std::unique_ptr<Connection> listen, server, client;
};

Pair plainPair() {
  Pair p;
  p.listen.reset(new Connection(nullptr, nullptr, -1));
  p.listen->open(AF_INET, SOCK_STREAM);
  p.listen->bindLocal(0, true, 0);
  p.listen->listen(8);
  p.client.reset(new Connection(nullptr, nullptr, -1));
  p.client->open(AF_INET, SOCK_STREAM);
  p.client->peerAddr.fromText("127.0.0.1");
  p.client->peerAddr.setPort(p.listen->localAddr.port());
  p.client->connect(500, false);
  p.server.reset(p.listen->accept(false));
  return p;
}

// Handshakes both sides of a plain pair with this program's own code.
bool tlsPair(Pair& p) {
  p.server->tlsPending = true;
  std::atomic<bool> accepted{false};
  std::thread t([&] { accepted = tlsAccept(p.server.get()) != nullptr; });
  const bool connected = p.client->tlsConnect(nullptr) != nullptr;
  t.join();
  return connected && accepted;
}

// A client made with the library directly, as any peer would be.
struct Peer {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Peer() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  bool handshake(int port, int version = 0, const char* ciphers = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    if (version) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    }
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string serverName() const {
    X509* x = SSL_get1_peer_certificate(ssl);
    if (!x) return {};
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    X509_free(x);
    return cn;
  }
};

// Runs tlsAccept on the next connection of the listener while the peer handshakes.
struct Served {
  std::unique_ptr<Connection> conn;
  bool accepted = false;
  bool openAfterFailure = false;
};
template <typename PeerFn>
Served serve(Connection& l, PeerFn peer) {
  Served s;
  std::thread t([&] {
    s.conn.reset(l.accept(true));
    s.accepted = s.conn && s.conn->tlsPending && tlsAccept(s.conn.get()) != nullptr;
    if (s.conn && !s.accepted) {
      // A failed handshake leaves the connection to its holder, which ends it.
      s.openAfterFailure = s.conn->fd >= 0 && fcntl(s.conn->fd, F_GETFD) != -1;
      s.conn->close();
    }
  });
  peer();
  t.join();
  return s;
}

std::set<std::string> cipherNames(SSL* s, bool tls13) {
  std::set<std::string> out;
  STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(s);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    if ((std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") == tls13) out.insert(SSL_CIPHER_get_name(c));
  }
  return out;
}

TEST_F(Tls, CipherListsBySecurity) {
  auto listFor = [&](const char* security, const char* method) {
    setParam("security", security);
    setParam("sslmethod", method);
    SSL* s = newTlsSession(true);
    EXPECT_NE(s, nullptr);
    auto names = s ? cipherNames(s, false) : std::set<std::string>{};
    if (s) SSL_free(s);
    return names;
  };
  const auto defaults = listFor("4", "any");
  EXPECT_TRUE(defaults.count("ECDHE-RSA-AES256-GCM-SHA384"));
  // "MEDIUM" is empty in this library: only the RSA suite with AES128 and SHA-1 is left.
  EXPECT_EQ(listFor("2", "any"), std::set<std::string>{"AES128-SHA"});
  const auto high = listFor("3", "any");
  EXPECT_TRUE(high.count("ECDHE-RSA-AES256-GCM-SHA384"));
  // "LOW" matches nothing: the default list stands instead of none at all.
  EXPECT_EQ(listFor("1", "any"), defaults);
  EXPECT_EQ(listFor("1", "tls12"), defaults);
}

TEST_F(Tls, PairPresentedByWhatIsStored) {
  struct Case {
    const char* what;
    const char* imported;  // pair for cert_fsrv/cert_fpkey, null: none
    bool dropKey;          // remove cert_fpkey again
    bool generated;        // keep cert_srv/cert_pkey
    bool mismatch;         // imported certificate with another pair's key
    const char* expect;    // name presented, null: the handshake fails
  };
  const Case cases[] = {
      {"imported before generated", "imported", false, true, false, "imported"},
      {"imported key missing", "imported", true, true, false, "generated"},
      {"imported pair not matching", "imported", false, true, true, "generated"},
      {"1024-bit imported pair", "small", false, true, false, "small"},
      {"no pair at all", nullptr, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"cert_fsrv.pem", "cert_fpkey.pem", "cert_srv.pem", "cert_pkey.pem"})
      fs::remove(root_ + "/flash/" + f);
    if (c.generated) install("generated", "cert_srv.pem", "cert_pkey.pem");
    if (c.imported) install(c.imported, "cert_fsrv.pem", "cert_fpkey.pem");
    if (c.mismatch)
      fs::copy_file(pairs_ + "/small.key", root_ + "/flash/cert_fpkey.pem",
                    fs::copy_options::overwrite_existing);
    if (c.dropKey) fs::remove(root_ + "/flash/cert_fpkey.pem");
    std::unique_ptr<Connection> l(listener());
    Peer peer;
    bool handshaken = false;
    Served s = serve(*l, [&] { handshaken = peer.handshake(l->localAddr.port()); });
    EXPECT_EQ(s.accepted, c.expect != nullptr);
    EXPECT_EQ(handshaken, c.expect != nullptr);
    if (c.expect) {
      EXPECT_EQ(peer.serverName(), c.expect);
    }
    ASSERT_TRUE(s.conn);
    if (!c.expect) {
      EXPECT_TRUE(s.openAfterFailure);
    }
  }
  EXPECT_FALSE(checkServerCertificate(0));
  install("generated", "cert_srv.pem", "cert_pkey.pem");
  EXPECT_TRUE(checkServerCertificate(0));
  EXPECT_FALSE(checkServerCertificate(1));
  EXPECT_FALSE(checkServerCertificate(3));
}

// Server sessions share a kept context: a pair installed, replaced in place or removed is what
// the next handshake presents all the same, and so are changed settings.
TEST_F(Tls, KeptContextFollowsThePairFilesAndSettings) {
  setTlsContextSettleSeconds(-1);
  struct Restore {
    ~Restore() { setTlsContextSettleSeconds(2); }
  } restore;
  auto presented = [&] {
    std::unique_ptr<Connection> l(listener());
    Peer peer;
    bool handshaken = false;
    serve(*l, [&] { handshaken = peer.handshake(l->localAddr.port()); });
    return handshaken ? peer.serverName() : std::string("no handshake");
  };
  for (const char* f : {"cert_fsrv.pem", "cert_fpkey.pem", "cert_srv.pem", "cert_pkey.pem"})
    fs::remove(root_ + "/flash/" + f);
  install("generated", "cert_srv.pem", "cert_pkey.pem");
  EXPECT_EQ(presented(), "generated");
  EXPECT_EQ(presented(), "generated");
  install("imported", "cert_fsrv.pem", "cert_fpkey.pem");
  EXPECT_EQ(presented(), "imported");
  fs::remove(root_ + "/flash/cert_fpkey.pem");
  EXPECT_EQ(presented(), "generated");
  install("small", "cert_srv.pem", "cert_pkey.pem");
  EXPECT_EQ(presented(), "small");
  setParam("security", "2");
  SSL* s = newTlsSession(true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(cipherNames(s, false), std::set<std::string>{"AES128-SHA"});
  SSL_free(s);
  setParam("security", "4");
  s = newTlsSession(true);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(cipherNames(s, false).count("ECDHE-RSA-AES256-GCM-SHA384"));
  SSL_free(s);
}

TEST_F(Tls, VersionNameAndCipherInfo) {
  struct Case {
    const char* method;
    const char* name;
    bool waits;  // the record comes while the read waits, not before it begins
  };
  for (const Case& c : {Case{"tls12", "TLSv1.2", false}, Case{"any", "TLSv1.3", false},
                        Case{"tls12", "TLSv1.2", true}, Case{"any", "TLSv1.3", true}}) {
    const bool waits = c.waits;
    SCOPED_TRACE(std::string(c.method) + (waits ? ", the read waits" : ""));
    setParam("sslmethod", c.method);
    Pair p = plainPair();
    ASSERT_TRUE(tlsPair(p));
    EXPECT_STREQ(p.server->tlsVersionName(), "") << "before any application data";
    char info[140];
    ASSERT_EQ(Connection::tlsCipherInfo(p.server.get(), info, 100), 1);
    EXPECT_STREQ(info, " ");
    std::thread writer([&] {
      if (waits) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(p.client->writeAll("ping", 4, 100), 4);
    });
    if (!waits) writer.join();
    char got[8];
    EXPECT_EQ(p.server->read(got, sizeof got, 200), 4);
    if (waits) writer.join();
    EXPECT_STREQ(p.server->tlsVersionName(), c.name);
    ASSERT_EQ(Connection::tlsCipherInfo(p.server.get(), info, 100), 1);
    EXPECT_EQ(std::string(info), std::string(c.name) + " ");
    ASSERT_EQ(Connection::tlsCipherInfo(p.server.get(), info, 140), 1);
    const std::string full = info;
    EXPECT_EQ(full.rfind(std::string(c.name) + " ", 0), 0u) << full;
    EXPECT_NE(full.find(SSL_get_cipher_name(p.server->tls)), std::string::npos) << full;
    EXPECT_NE(full.find("Kx="), std::string::npos) << full;
  }
  EXPECT_EQ(Connection::tlsCipherInfo(nullptr, nullptr, 140), 0);
  Pair plain = plainPair();
  char info[140];
  EXPECT_EQ(Connection::tlsCipherInfo(plain.server.get(), info, 140), 0);
}

TEST_F(Tls, ReadResults) {
  struct Case {
    const char* what;
    bool tls;
    int64_t ticks;
    void (*peer)(Pair&);
    int expect;
  };
  const Case cases[] = {
      {"plain, nothing waiting, no time-out", false, 0, [](Pair&) {}, 0},
      {"plain, peer closed", false, 100, [](Pair& p) { p.client->close(); }, SOCK_PEER_CLOSED},
      {"plain, time-out", false, 5, [](Pair&) {}, SOCK_TIMEOUT},
      {"tls, nothing waiting, no time-out", true, 0, [](Pair&) {}, 0},
      {"tls, time-out", true, 5, [](Pair&) {}, SOCK_TIMEOUT},
      // A close alert before any application data ends the read, it does not spin.
      {"tls, close alert first", true, 500,
       [](Pair& p) {
         SSL_shutdown(p.client->tls);
       },
       SOCK_PEER_CLOSED},
      {"tls, stream ends without alert", true, 500,
       [](Pair& p) { shutdown(p.client->fd, SHUT_WR); }, SOCK_IO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = plainPair();
    if (c.tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    c.peer(p);
    char buf[64];
    EXPECT_EQ(p.server->read(buf, sizeof buf, c.ticks), c.expect);
    if (c.expect == SOCK_PEER_CLOSED || c.expect == SOCK_IO_ERROR) {
      EXPECT_EQ(p.server->closedFlag, 2);
    }
    if (c.expect == SOCK_TIMEOUT) {
      EXPECT_EQ(p.server->closedFlag, 1);
    }
  }
  // Data: read into the caller's storage, or storage the buffer allocates.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Pair p = plainPair();
    if (tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    const std::string text(10000, 'x');
    ASSERT_EQ(p.client->writeAll(text.data(), int(text.size()), 100), int(text.size()));
    std::string got;
    Buffer b;
    while (got.size() < text.size()) {
      const int n = p.server->readAlloc(b, 200);
      ASSERT_GT(n, 0);
      ASSERT_EQ(b.length, n);
      if (tls) {
        EXPECT_LE(n, kTlsChunk);
      }
      got.append(b.cursor, size_t(n));
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(p.client->bytesWritten, int(text.size()));
    char none[1];
    EXPECT_EQ(p.server->read(nullptr, 0, 0), 0) << "no storage";
    EXPECT_EQ(p.server->read(none, sizeof none, 0), 0);
  }
}

TEST_F(Tls, SendFileInChunks) {
  for (size_t size : {size_t(0), size_t(100), size_t(7300), size_t(7301), size_t(14600)}) {
    SCOPED_TRACE(size);
    Pair p = plainPair();
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    const std::string file = root_ + "/send";
    std::ofstream(file, std::ios::binary) << bytes;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(p.server->sendFile(fd));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(size)) << "read to the end";
    close(fd);
    p.server->close();
    std::string got;
    char buf[4096];
    int n;
    while ((n = p.client->read(buf, sizeof buf, 200)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(n, SOCK_PEER_CLOSED);
    EXPECT_EQ(got, bytes);
  }
  // A read error ends it.
  Pair p = plainPair();
  const int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(p.server->sendFile(dir));
  close(dir);
}

// Writing to a peer that has gone fails with an error and raises no SIGPIPE, over TLS as
// plain: the program's SIGPIPE handler reports each one, and a session's write to a client that
// reset its connection is nothing to report.
std::atomic<int> sigpipes{0};

TEST_F(Tls, WriteToAGonePeerRaisesNoSigpipe) {
  struct sigaction counting {}, before {};
  counting.sa_handler = [](int) { sigpipes.fetch_add(1); };
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &before), 0);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Pair p = plainPair();
    if (tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    sigpipes = 0;
    // The client takes what came (TLS 1.3 session tickets) and closes with a FIN: the first
    // write goes out and draws the reset, the next one meets the closed connection (EPIPE).
    usleep(50000);
    char buf[4096];
    while (recv(p.client->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    p.client->close();
    const std::string chunk(4096, 'x');
    int n = 0;
    for (int i = 0; i < 100 && n >= 0; ++i) {
      n = p.server->writeAll(chunk.data(), int(chunk.size()), 100, false);
      if (n >= 0) usleep(10000);  // the peer's reset comes back
    }
    EXPECT_LT(n, 0) << "the writes to a closed peer kept succeeding";
    EXPECT_EQ(sigpipes.load(), 0);
  }
  sigaction(SIGPIPE, &before, nullptr);
}

// A peer that does not read: the sender's socket fills up.
void shrink(Connection& c) {
  int small = 4096;
  setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

TEST_F(Tls, WritesOnAFullSocket) {
  const std::string big(4 << 20, 'w');
  {
    SCOPED_TRACE("once: what fits");
    Pair p = plainPair();
    shrink(*p.server);
    shrink(*p.client);
    ASSERT_TRUE(p.server->setNonBlocking());
    const int n = p.server->writeAll(big.data(), int(big.size()), 1000, true);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int(big.size()));
    EXPECT_EQ(p.server->bytesWritten, n);
  }
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls: time-out" : "plain: time-out");
    Pair p = plainPair();
    if (tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    shrink(*p.server);
    ASSERT_TRUE(p.server->setNonBlocking());
    EXPECT_EQ(p.server->writeAll(big.data(), int(big.size()), 20), SOCK_FAILED);
  }
  for (bool tls : {false, true}) {
    // Time-out 0 waits for room as long as it takes, then finishes.
    SCOPED_TRACE(tls ? "tls: no limit" : "plain: no limit");
    Pair p = plainPair();
    if (tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    ASSERT_TRUE(p.server->setNonBlocking());
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Buffer b;
      while (got.size() < big.size() && p.client->readAlloc(b, 500) > 0) got.append(b.cursor, size_t(b.length));
    });
    EXPECT_EQ(p.server->writeAll(big.data(), int(big.size()), 0), int(big.size()));
    reader.join();
    EXPECT_EQ(got, big);
  }
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// tlsWrite with time-out 0 waits for room like writeAll does: while the peer does not read,
// the writer sleeps instead of trying again and again.
TEST_F(Tls, TlsWriteWithoutLimitWaitsForRoom) {
  const std::string big(4 << 20, 'w');
  Pair p = plainPair();
  ASSERT_TRUE(tlsPair(p));
  shrink(*p.server);
  ASSERT_TRUE(p.server->setNonBlocking());
  int written = 0;
  double cpu = -1;
  std::thread writer([&] {
    const double before = threadCpuSeconds();
    while (written < int(big.size())) {
      const int n = p.server->tlsWrite(big.data() + written, int(big.size()) - written, 0);
      if (n <= 0) break;
      written += n;
    }
    cpu = threadCpuSeconds() - before;
  });
  // The peer starts reading only after a while; until then the socket is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::string got;
  Buffer b;
  while (got.size() < big.size() && p.client->readAlloc(b, 500) > 0) got.append(b.cursor, size_t(b.length));
  writer.join();
  EXPECT_EQ(written, int(big.size()));
  EXPECT_EQ(got, big);
  EXPECT_LT(cpu, 0.3) << "the writer spun on the full socket";
}

// The wait for the socket and the session's wait for the rest of a record share the read's
// one limit: a record begun late does not start the limit again.
TEST_F(Tls, ReadKeepsOneTimeLimit) {
  Pair p = plainPair();
  ASSERT_TRUE(tlsPair(p));
  ASSERT_TRUE(p.server->setNonBlocking());
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The header and the first bytes of an application-data record; the rest never comes.
    const char part[] = "\x17\x03\x03\x00\x40" "abc";
    EXPECT_EQ(send(p.client->fd, part, sizeof part - 1, MSG_NOSIGNAL), ssize_t(sizeof part - 1));
  });
  char buf[64];
  const int64_t start = nowTicks();
  EXPECT_EQ(p.server->read(buf, sizeof buf, 200), SOCK_TIMEOUT);
  const int64_t took = nowTicks() - start;
  peer.join();
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 280) << "the limit started again after the socket wait";
  EXPECT_EQ(p.server->closedFlag, 1);
}

TEST_F(Tls, ARecordInPartKeepsTheReadsLimit) {
  // A peer sends a record's header and part of its body, then nothing: the read waits for the
  // rest within its limit (and its task's messages), not inside the blocking socket's recv.
  Pair p = plainPair();
  ASSERT_TRUE(tlsPair(p));
  const uint8_t part[15] = {23, 3, 3, 0, 100};  // application data: 100 bytes to come, 10 came
  ASSERT_EQ(send(p.client->fd, part, sizeof part, MSG_NOSIGNAL), ssize_t(sizeof part));
  // A read that waits past its limit is ended by the peer's close after a few seconds.
  std::promise<void> done;
  std::thread closer([&, ended = done.get_future()] {
    if (ended.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) shutdown(p.client->fd, SHUT_RDWR);
  });
  char buf[64];
  EXPECT_EQ(p.server->read(buf, sizeof buf, 20), SOCK_TIMEOUT);
  EXPECT_EQ(p.server->closedFlag, 1);
  done.set_value();
  closer.join();
}

TEST_F(Tls, WritevFinishesTheVector) {
  // Over TLS small pieces are gathered into records and large ones written in place: pieces
  // that fill a record part way, cross its end and follow a direct write. A plain stream
  // gathers a short message into one send and carries on behind partial writes, also of a
  // vector longer than it keeps on the stack.
  const std::vector<std::vector<std::string>> shapes = {
      {std::string(28, 'h'), std::string(300000, 'a'), "", std::string(5, 'b'), std::string(16380, 'd'),
       std::string(700000, 'c'), std::string(3, 'e')},
      {std::string(28, 'h'), "", std::string(18, 's')},
      {std::string(256, 'x'), std::string(256, 'y')},
      {std::string(256, 'x'), std::string(257, 'y')},
      {"1", "22", "333", "4444", "55555", std::string(200000, 'f'), "7", "", "99", std::string(300000, 'g'),
       "bb", std::string(100, 'c')},
  };
  for (bool tls : {false, true}) {
    for (const auto& parts : shapes) {
      SCOPED_TRACE(std::string(tls ? "tls, " : "plain, ") + std::to_string(parts.size()) + " pieces");
      Pair p = plainPair();
      if (tls) {
        ASSERT_TRUE(tlsPair(p));
      }
      shrink(*p.server);
      ASSERT_TRUE(p.server->setNonBlocking());
      std::vector<iovec> v;
      std::string all;
      for (auto& s : parts) {
        v.push_back({const_cast<char*>(s.data()), s.size()});
        all += s;
      }
      std::string got;
      std::thread reader([&] {
        Buffer b;
        while (got.size() < all.size() && p.client->readAlloc(b, 500) > 0) got.append(b.cursor, size_t(b.length));
      });
      EXPECT_EQ(p.server->writev(v.data(), int(v.size())), int(all.size()));
      reader.join();
      EXPECT_EQ(got, all);
      EXPECT_EQ(p.server->bytesWritten, int(all.size()));
    }
  }
}

TEST_F(Tls, CloseOnce) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Pair p = plainPair();
    if (tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    const int fd = p.server->fd;
    p.server->close();
    EXPECT_EQ(p.server->fd, -1);
    EXPECT_EQ(p.server->tls, nullptr);
    // The number is free again and another user takes it; a second close leaves it alone.
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(other, fd);
    p.server->close();
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
    // The peer sees the end of the stream, without a close alert.
    char buf[8];
    const int n = p.client->read(buf, sizeof buf, 200);
    EXPECT_TRUE(n == SOCK_PEER_CLOSED || n == SOCK_IO_ERROR) << n;
  }
}

TEST_F(Tls, ShutdownGracefully) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Pair p = plainPair();
    if (tls) {
      ASSERT_TRUE(tlsPair(p));
    }
    // The peer has a last word and then ends its side (with its close alert over TLS).
    std::thread peer([&] {
      p.client->writeAll("bye", 3, 100);
      if (tls) {
        SSL_shutdown(p.client->tls);
      } else {
        ::shutdown(p.client->fd, SHUT_WR);
      }
    });
    Buffer last;
    const int r = p.server->shutdownGracefully(5, &last);
    peer.join();
    EXPECT_EQ(r, 1);
    ASSERT_EQ(last.length, 3);
    EXPECT_EQ(std::string(last.cursor, 3), "bye");
    // Our side was shut down: the peer sees the end.
    char buf[4];
    EXPECT_LT(p.client->read(buf, sizeof buf, 100), 0);
  }
  // A peer that never closes: the time limit ends it.
  Pair p = plainPair();
  EXPECT_EQ(p.server->shutdownGracefully(1), 0);
}

TEST_F(Tls, ConnectWithTls) {
  std::unique_ptr<Connection> l(listener());
  Served s;
  std::thread t([&] {
    s.conn.reset(l->accept(true));
    s.accepted = s.conn && tlsAccept(s.conn.get()) != nullptr;
  });
  Connection c(nullptr, nullptr, -1);
  ASSERT_TRUE(c.open(AF_INET, SOCK_STREAM));
  c.peerAddr.fromText("127.0.0.1");
  c.peerAddr.setPort(l->localAddr.port());
  EXPECT_TRUE(c.connect(500, true));
  t.join();
  EXPECT_TRUE(s.accepted);
  ASSERT_NE(c.tls, nullptr);
  EXPECT_EQ(c.lastTlsResult, 1);
  EXPECT_TRUE(isFdBlocking(c.fd)) << "a blocking socket is blocking again after the handshake";
  // With a peer name the certificate must verify; a self-signed one does not.
  Served s2;
  std::thread t2([&] {
    s2.conn.reset(l->accept(true));
    s2.accepted = s2.conn && tlsAccept(s2.conn.get()) != nullptr;
  });
  Connection named(nullptr, nullptr, -1);
  ASSERT_TRUE(named.open(AF_INET, SOCK_STREAM));
  named.peerAddr.assign(c.peerAddr);
  ASSERT_TRUE(named.connect(500, false));
  EXPECT_EQ(named.tlsConnect("generated"), nullptr);
  EXPECT_NE(named.lastTlsResult, 0);
  named.close();
  t2.join();
}

}  // namespace
