// The TLS interface against openssl s_server over TCP: the server runs in a peer namespace joined
// to the test's own by a veth pair, started and stopped by its process id. OCSP responses the
// test makes with openssl(1) are stapled by the server (-status_file), and 64 KiB of application
// data must reach the server whole. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "crypto/tls.h"
#include "tls_fixture.h"

namespace {

using supptest::fixture;
using supptest::pki;

const char kPeerAddress[] = "192.0.2.2";
const int kPort = 4433;

// A named namespace with 192.0.2.2 on the far end of a veth pair; the test's side is 192.0.2.1.
struct PeerNetns {
  std::string name = "tlspeer" + std::to_string(getpid());
  bool ok = false;
  PeerNetns() {
    if (!pmxtest::ownNetns()) return;
    ok = pmxtest::sh("ip netns add " + name) == 0 &&
         pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p netns " + name) == 0 &&
         pmxtest::sh("ip addr add 192.0.2.1/24 dev eth0 && ip link set eth0 up") == 0 &&
         pmxtest::sh("ip -n " + name + " addr add 192.0.2.2/24 dev eth0p && ip -n " + name + " link set eth0p up && ip -n " +
                     name + " link set lo up") == 0;
  }
  ~PeerNetns() {
    pmxtest::sh("ip link del eth0 2>/dev/null");
    pmxtest::sh("ip netns del " + name + " 2>/dev/null");
  }
};

PeerNetns& peerNetns() {
  static PeerNetns ns;
  return ns;
}

bool waitFor(const std::function<bool()>& pred, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (pred()) return true;
    usleep(100 * 1000);
  }
  return pred();
}

// openssl s_server for one connection; its standard input is a FIFO the test holds open (the
// server ends on end of input), its output (the data it received) goes to a file.
struct SServer {
  const pmxtest::TempDir temp{"tls_peer."};
  const std::string dir = temp.path();
  pid_t pid = 0;
  int stdinFd = -1;
  SServer(const std::string& statusFile) {
    const std::string fifo = dir + "/in";
    mkfifo(fifo.c_str(), 0600);
    stdinFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    std::string out;
    pmxtest::sh("ip netns exec " + peerNetns().name + " openssl s_server -accept " + kPeerAddress + ":" +
                    std::to_string(kPort) + " -cert " + fixture("server.pem") + " -key " + fixture("server.key") +
                    " -quiet -naccept 1" + (statusFile.empty() ? "" : " -status_file " + statusFile) + " <" + fifo +
                    " >" + dir + "/out 2>" + dir + "/err & echo $!",
                &out);
    pid = atoi(out.c_str());
    waitFor([&] { return pmxtest::sh("ip netns exec " + peerNetns().name + " ss -ltn | grep -q ':4433 '") == 0; },
            20000);
  }
  ~SServer() {
    if (pid > 0) kill(pid, SIGTERM);
    if (stdinFd >= 0) close(stdinFd);
  }
  std::string received() const { return pmxtest::slurp(dir + "/out"); }
  bool ended() const { return pid > 0 && kill(pid, 0) != 0; }
};

struct TcpClient {
  tls_ctx_handle* ctx = nullptr;
  tls_conn* conn = nullptr;
  int fd = -1;
  TcpClient() {
    tls_init_settings init{};
    ctx = tls_context_create(&init);
    conn = tls_conn_create(ctx);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kPeerAddress, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~TcpClient() {
    if (fd >= 0) close(fd);
    tls_conn_free(ctx, conn);
    tls_context_free(ctx);
  }
  bool send(const wpa_bytebuf* buf) {
    size_t done = 0;
    while (done < buf->used) {
      const ssize_t n = write(fd, buf->data + done, buf->used - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // What arrives within a short pause after the first bytes (null when nothing does in 10 s).
  wpa_bytebuf* receive() {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    for (int wait = 10000; poll(&p, 1, wait) > 0; wait = 200) {
      char buf[16384];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.empty()) return nullptr;
    return wpa_bytebuf_from_data(got.data(), got.size());
  }
  // Steps the handshake until it is established or fails.
  bool handshake() {
    wpa_bytebuf* in = nullptr;
    for (int round = 0; round < 10; round++) {
      wpa_bytebuf* out = tls_conn_handshake(ctx, conn, in, nullptr);
      wpa_bytebuf_release(in);
      in = nullptr;
      if (!out) return false;
      const bool sent = send(out);
      wpa_bytebuf_release(out);
      if (!sent || tls_conn_fail_count(ctx, conn) > 0) return false;
      if (tls_conn_is_established(ctx, conn)) return true;
      in = receive();
      if (!in) return false;
    }
    wpa_bytebuf_release(in);
    return false;
  }
};

// The OCSP response for the server's certificate (serial 2) from an index that lists it as
// valid or revoked, signed by the CA.
std::string ocspResponse(const std::string& status) {
  const std::string dir = pki().dir;
  const std::string index = dir + "/ocsp_" + status + ".txt";
  pmxtest::spill(index, status == "good" ? "V\t301231000000Z\t\t02\tunknown\t/O=Example/CN=radius.example.org\n"
                                         : "R\t301231000000Z\t250101000000Z\t02\tunknown\t/O=Example/CN=radius.example.org\n");
  const std::string resp = dir + "/ocsp_" + status + ".der";
  const bool made =
      supptest::openssl(dir, "ocsp -issuer ca.pem -cert server.pem -no_nonce -reqout ocsp_req.der") &&
      supptest::openssl(dir, "ocsp -index " + index + " -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin ocsp_req.der "
                             "-respout " + resp + " -ndays 1");
  return made ? resp : std::string();
}

TEST(TlsPeer, StapledOcspResponsesTable) {
  ASSERT_TRUE(peerNetns().ok) << "needs root";
  struct Case {
    const char* status;  // the stapled response: "good", "revoked", or none
    unsigned flags;
    bool established;
  };
  const unsigned ocsp1 = TLS_CONN_REQUEST_OCSP;
  const unsigned ocsp2 = TLS_CONN_REQUEST_OCSP | TLS_CONN_REQUIRE_OCSP;
  const Case cases[] = {
      {"good", ocsp1, true},     {"good", ocsp2, true}, {"revoked", ocsp1, false},
      {"revoked", ocsp2, false}, {"", ocsp1, true},     {"", ocsp2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.flags & TLS_CONN_REQUIRE_OCSP ? " ocsp=2" : " ocsp=1"));
    const std::string file = *c.status ? ocspResponse(c.status) : std::string();
    ASSERT_EQ(file.empty(), !*c.status);
    SServer server(file);
    ASSERT_GT(server.pid, 0);
    TcpClient client;
    ASSERT_GE(client.fd, 0);
    tls_conn_settings s{};
    s.ca_cert = fixture("ca.pem");
    s.flags = c.flags;
    ASSERT_EQ(0, tls_conn_apply_settings(client.ctx, client.conn, &s));
    EXPECT_EQ(client.handshake(), c.established) << pmxtest::slurp(server.dir + "/err");
  }
}

// Encryption takes every record the library makes: 64 KiB in one call arrive whole.
TEST(TlsPeer, SixtyFourKibibytesArriveWhole) {
  ASSERT_TRUE(peerNetns().ok) << "needs root";
  SServer server("");
  ASSERT_GT(server.pid, 0);
  TcpClient client;
  ASSERT_GE(client.fd, 0);
  tls_conn_settings s{};
  s.ca_cert = fixture("ca.pem");
  ASSERT_EQ(0, tls_conn_apply_settings(client.ctx, client.conn, &s));
  ASSERT_TRUE(client.handshake());
  std::string data(65536, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  wpa_bytebuf* plain = wpa_bytebuf_from_data(data.data(), data.size());
  wpa_bytebuf* records = tls_conn_encrypt(client.ctx, client.conn, plain);
  wpa_bytebuf_release(plain);
  ASSERT_NE(records, nullptr);
  EXPECT_TRUE(client.send(records));
  wpa_bytebuf_release(records);
  EXPECT_TRUE(waitFor([&] { return server.received().size() >= data.size(); }, 20000));
  EXPECT_TRUE(server.received() == data) << server.received().size() << " bytes";
}

}  // namespace
