// TLS connections and listeners against real peers: openssl s_client, s_server and nc in the
// sandbox's peer namespace, the test server (tls_testserver) as the appliance program, and
// listeners opened by this process inside the appliance namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/tlsconn.h"
#include "core/utils.h"
#include "net/netif.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using pmxtest::PeerCommand;
using pmxtest::Sandbox;

namespace {

std::string buildDir() {
  const char* build = std::getenv("PMX_BUILD_DIR");
  return build ? build : PMX_BUILD_DIR;
}

// What s_client reports: "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384 CN = x", or "failed".
struct Handshake {
  bool ok = false;
  std::string protocol, cipher, subject;
};

Handshake sClient(const Sandbox& sb, const std::string& options, const std::string& target = "192.0.2.10:9443") {
  std::string out;
  // A moment before quitting lets the session block (with its TLS 1.3 ticket) come out. A
  // client that quit cleanly before its handshake ended (a slow machine) tries once more,
  // with a longer moment.
  int status = 0;
  for (const char* moment : {"0.5", "3"}) {
    status = sb.peer(std::string("(sleep ") + moment + "; echo Q) | timeout 30 openssl s_client -connect " + target +
                         " " + options + " 2>&1",
                     &out);
    if (status != 0 || out.find("Cipher    : ") != std::string::npos) break;
  }
  Handshake h;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Protocol  : (\\S+)"))) h.protocol = m[1];
  if (std::regex_search(out, m, std::regex("Cipher    : (\\S+)"))) h.cipher = m[1];
  if (std::regex_search(out, m, std::regex("subject=([^\\n]*)"))) h.subject = m[1];
  h.ok = status == 0 && !h.cipher.empty() && h.cipher != "0000" && h.cipher != "(NONE)";
  return h;
}

class TlsSandbox : public testing::Test {
protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    sb = new Sandbox({.product = "339", .staticNet = true, .start = false,
                      .program = buildDir() + "/tests/core/tls_testserver", .starts = 1});
    if (!sb->ok()) return;
    // Two VLAN devices (macvlan where the kernel has no 802.1Q): eth0.10 for slot 1, eth0.20
    // for the management VLAN (slot 5 on this 4-port model).
    const std::string vlan =
        "for v in 10 20; do ip link add link eth0 name eth0.$v type vlan id $v 2>/dev/null || "
        "ip link add link eth0 name eth0.$v type macvlan mode bridge || exit 1; "
        "ip addr add 198.51.$v.10/24 dev eth0.$v && ip link set eth0.$v up || exit 1; done";
    setupOk = sb->exec(vlan) == 0;
    writeParams("4", "any");
    // This process works inside the appliance namespace and root too.
    hostNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(("/run/netns/" + sb->appNetns()).c_str(), O_RDONLY | O_CLOEXEC);
    entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    platform::setRoot(sb->root());
    ptable::build();
    setRuntimeEnv();
    lanNetIf.setName("eth0");
  }

  static void TearDownTestSuite() {
    if (hostNs >= 0) {
      setns(hostNs, CLONE_NEWNET);
      close(hostNs);
      hostNs = -1;
    }
    ptable::destroyAll();
    platform::setRoot("/");
    delete sb;
    sb = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sb->ok()) << sb->error();
    ASSERT_TRUE(setupOk) << "interface set-up failed";
    ASSERT_TRUE(entered) << "could not enter " << sb->appNetns();
  }

  // The parameters the test server reads: VLAN 10 on slot 1, the management VLAN 20.
  static void writeParams(const std::string& security, const std::string& method) {
    const std::string file = sb->path("/etc/params.dat");
    std::ofstream(file + ".new") << " ip4vlan_on_1 = on\n ip4vlan_id_1 = 10\n ip4vlan_mgmt = on\n"
                                    " ip4vlan_mgmt_id = 20\n security = "
                                 << security << "\n sslmethod = " << method << "\n";
    fs::rename(file + ".new", file);
  }

  // Starts the server, or makes it read the parameters again; waits until it listens.
  static bool serve() {
    const size_t ready = count("ready\n") + count("reloaded\n");
    if (sb->starts().empty()) {
      if (!sb->start()) return false;
    } else {
      const int pid = sb->starts().back().pid;
      if (pid <= 0 || kill(pid, SIGHUP) != 0) return false;
    }
    return Sandbox::waitFor([&] { return count("ready\n") + count("reloaded\n") > ready; }, 20000);
  }
  static size_t count(const std::string& what) {
    const std::string log = sb->readFile("pmx.err");
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  static void makePair(const std::string& name, int bits, const std::string& cert,
                       const std::string& key) {
    ASSERT_EQ(sb->exec("openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                       " -nodes -days 30 -subj /CN=" + name + " -keyout " + sb->path(key) +
                       " -out " + sb->path(cert) + " >/dev/null 2>&1"),
              0);
  }

  static inline Sandbox* sb = nullptr;
  static inline bool setupOk = false;
  static inline int hostNs = -1;
  static inline bool entered = false;
};

int openFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t length = sizeof name;
  getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length);
  return name;
}

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_NE(p->set(value, -1), 0) << name << "=" << value;
}

TEST_F(TlsSandbox, ListenerSlots) {
  ASSERT_EQ(productParams().usb_ports_phy, 4u);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> params;
    int slot;
    int port;
    bool nullNetIf;
    const char* device;  // null: no listener
    int family;
  };
  const Case cases[] = {
      {"port 0", {}, 0, 0, false, nullptr, 0},
      {"negative port", {}, 0, -1, false, nullptr, 0},
      {"no interface object", {}, 0, 7101, true, nullptr, 0},
      {"LAN, dual-stack", {}, 0, 7101, false, "eth0", AF_INET6},
      {"below 0 is the LAN", {}, -3, 7102, false, "eth0", AF_INET6},
      {"VLAN off", {{"ip4vlan_on_3", "off"}}, 3, 7103, false, nullptr, 0},
      {"VLAN on", {{"ip4vlan_on_3", "on"}, {"ip4vlan_id_3", "10"}}, 3, 7104, false, "eth0.10", AF_INET},
      {"VLAN without its device", {{"ip4vlan_on_2", "on"}, {"ip4vlan_id_2", "30"}}, 2, 7105, false, nullptr, 0},
      {"management VLAN off", {{"ip4vlan_mgmt", "off"}}, 5, 7106, false, nullptr, 0},
      {"management VLAN on", {{"ip4vlan_mgmt", "on"}, {"ip4vlan_mgmt_id", "20"}}, 5, 7107, false, "eth0.20", AF_INET},
      {"far slot is management", {{"ip4vlan_mgmt", "on"}, {"ip4vlan_mgmt_id", "20"}}, 21, 7108, false, "eth0.20", AF_INET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [name, value] : c.params) setParam(name, value);
    const int before = openFds();
    std::unique_ptr<Connection> l(Connection::openListener(nullptr, c.port, c.nullNetIf ? nullptr : &lanNetIf, c.slot));
    if (!c.device) {
      EXPECT_EQ(l, nullptr);
      EXPECT_EQ(openFds(), before) << "nothing left open";
      continue;
    }
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->family, c.family);
    EXPECT_EQ(l->state, SOCK_STATE_LISTENING);
    EXPECT_EQ(boundDevice(l->fd), c.device);
    EXPECT_FALSE(isFdBlocking(l->fd));
    if (c.family == AF_INET6) {
      int v6only = -1;
      socklen_t length = sizeof v6only;
      getsockopt(l->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length);
      EXPECT_EQ(v6only, 0);
    }
  }
  // The segment size: left alone at 0, set otherwise.
  setParam("tcp_maxseg", "0");
  std::unique_ptr<Connection> plain(Connection::openListener(nullptr, 7110, &lanNetIf, 0));
  int fresh = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(get_maxseg(plain->fd), get_maxseg(fresh));
  close(fresh);
  setParam("tcp_maxseg", "1000");
  std::unique_ptr<Connection> set(Connection::openListener(nullptr, 7111, &lanNetIf, 0));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(get_maxseg(set->fd), 1000);
  setParam("tcp_maxseg", "0");
}

TEST_F(TlsSandbox, ServerListensOnEverySlot) {
  ASSERT_TRUE(serve());
  std::string ss;
  ASSERT_EQ(sb->exec("ss -ltnH", &ss), 0);
  // Slot 0 on the LAN device for IPv4 and IPv6, slot 1 on VLAN 10, slot 5 on VLAN 20; no
  // listener on the VLAN slots that are off. Backlog 8 everywhere.
  for (const char* port : {":9200 ", ":9443 "}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(std::regex_search(ss, std::regex(std::string("LISTEN +0 +8 +\\*%eth0") + port))) << ss;
    EXPECT_TRUE(std::regex_search(ss, std::regex(std::string("LISTEN +0 +8 +198.51.10.10%eth0.10") + port))) << ss;
    EXPECT_TRUE(std::regex_search(ss, std::regex(std::string("LISTEN +0 +8 +198.51.20.10%eth0.20") + port))) << ss;
  }
  EXPECT_EQ(count("listen "), 6u);
  // The peer reaches slot 0 over IPv4 and IPv6 and gets its line back.
  for (const char* address : {"192.0.2.10", "2001:db8::10"}) {
    SCOPED_TRACE(address);
    std::string out;
    EXPECT_EQ(sb->peer(std::string("echo hello | timeout 10 nc -N ") + address + " 9200", &out), 0);
    EXPECT_EQ(out, "hello\n");
  }
}

TEST_F(TlsSandbox, PairsPresented) {
  ASSERT_TRUE(serve());
  // The generated pair alone.
  Handshake h = sClient(*sb, "");
  EXPECT_TRUE(h.ok);
  EXPECT_NE(h.subject.find("CN = PMX"), std::string::npos) << h.subject;
  // An imported pair goes before it.
  makePair("imported", 2048, "/flash/cert_fsrv.pem", "/flash/cert_fpkey.pem");
  h = sClient(*sb, "");
  EXPECT_TRUE(h.ok);
  EXPECT_NE(h.subject.find("CN = imported"), std::string::npos) << h.subject;
  // Without its key the generated pair is used again.
  fs::remove(sb->path("/flash/cert_fpkey.pem"));
  h = sClient(*sb, "");
  EXPECT_TRUE(h.ok);
  EXPECT_NE(h.subject.find("CN = PMX"), std::string::npos) << h.subject;
  // A 1024-bit pair still loads; the client has to accept such a key.
  makePair("small", 1024, "/flash/cert_fsrv.pem", "/flash/cert_fpkey.pem");
  h = sClient(*sb, "-cipher DEFAULT:@SECLEVEL=1");
  EXPECT_TRUE(h.ok);
  EXPECT_NE(h.subject.find("CN = small"), std::string::npos) << h.subject;
  // No pair: the handshake fails, the plain port still works.
  for (const char* f : {"/flash/cert_fsrv.pem", "/flash/cert_fpkey.pem", "/flash/cert_srv.pem"})
    fs::rename(sb->path(f), sb->path(f) + ".away");
  h = sClient(*sb, "");
  EXPECT_FALSE(h.ok);
  std::string out;
  EXPECT_EQ(sb->peer("echo still | timeout 10 nc -N 192.0.2.10 9200", &out), 0);
  EXPECT_EQ(out, "still\n");
  fs::rename(sb->path("/flash/cert_srv.pem.away"), sb->path("/flash/cert_srv.pem"));
  fs::remove(sb->path("/flash/cert_fsrv.pem.away"));
  fs::remove(sb->path("/flash/cert_fpkey.pem.away"));
  // Many sessions, each with its own context: the missing engine is reported once per process.
  EXPECT_EQ(count("InitHwEngineServerSSL() can not find engine Id: devcrypto\n"), 1u);
  EXPECT_EQ(count("EnableHwEngineClientSSL() can not find engine Id: devcrypto\n"), 1u);
}

TEST_F(TlsSandbox, SettingsAgainstClientOptions) {
  struct Row {
    const char* security;
    const char* method;
    const char* options;
    const char* protocol;  // null: the handshake fails
    const char* cipher = nullptr;
  };
  const Row rows[] = {
      {"4", "any", "-tls1_3", "TLSv1.3"},
      {"4", "any", "-tls1_2", "TLSv1.2"},
      {"4", "any", "-tls1 -cipher DEFAULT:@SECLEVEL=0", nullptr},
      {"4", "tls12", "-tls1_2", "TLSv1.2"},
      {"4", "tls12", "-tls1_3", nullptr},
      {"4", "tls12", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", nullptr},
      {"4", "tls10", "-tls1 -cipher DEFAULT:@SECLEVEL=0", "TLSv1"},
      {"4", "tls10", "-tls1_2", nullptr},
      {"4", "tls11", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "TLSv1.1"},
      {"4", "tls11", "-tls1_2", nullptr},
      {"2", "any", "-tls1_2 -cipher AES128-SHA", "TLSv1.2", "AES128-SHA"},
      {"2", "any", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", nullptr},
      {"3", "any", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"1", "any", "-tls1_2", "TLSv1.2"},
      {"1", "tls12", "-tls1_2", "TLSv1.2"},
  };
  std::string settings;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("security ") + r.security + " sslmethod " + r.method + " s_client " + r.options);
    if (settings != std::string(r.security) + r.method) {
      settings = std::string(r.security) + r.method;
      writeParams(r.security, r.method);
      ASSERT_TRUE(serve());
    }
    const Handshake h = sClient(*sb, r.options);
    EXPECT_EQ(h.ok, r.protocol != nullptr) << h.protocol << " " << h.cipher;
    if (r.protocol) {
      EXPECT_EQ(h.protocol, r.protocol);
    }
    if (r.cipher) {
      EXPECT_EQ(h.cipher, r.cipher);
    }
  }
  writeParams("4", "any");
}

TEST_F(TlsSandbox, SilentClientHoldsOnlyItsOwnTask) {
  ASSERT_TRUE(serve());
  // A TCP client that never starts its handshake; the server gives up on it in 20 s and ends
  // the stream, which ends nc. The 20 s pass in real time: the socket wait has no clock a test
  // could step.
  const size_t failed = count("handshake failed");
  PeerCommand idle(*sb, "timeout 60 nc -d 192.0.2.10 9443 >/dev/null; echo status=$?");
  std::string ss;
  ASSERT_TRUE(Sandbox::waitFor(
      [&] { return sb->exec("ss -tnH state established", &ss) == 0 && ss.find(":9443 ") != std::string::npos; },
      10000))
      << ss << sb->readFile("pmx.err");
  // Meanwhile others are served.
  Handshake h = sClient(*sb, "");
  EXPECT_TRUE(h.ok);
  EXPECT_FALSE(idle.done());
  // A TLS 1.2 client that quits at once ends its task.
  const size_t ends = count(" end ");
  std::string out;
  sb->peer("echo Q | timeout 20 openssl s_client -tls1_2 -connect 192.0.2.10:9443 >/dev/null 2>&1", &out);
  EXPECT_TRUE(Sandbox::waitFor([&] { return count(" end ") > ends; }, 10000));
  EXPECT_EQ(idle.output(), "status=0\n");
  EXPECT_EQ(count("handshake failed"), failed + 1);
}

TEST_F(TlsSandbox, VersionAndCipherTextsOfTheServer) {
  writeParams("4", "tls12");
  ASSERT_TRUE(serve());
  // The client's input stays open until the answer's last line is in (its end closes the
  // session).
  const std::string answer = sb->path("/tmp/info-answer");
  std::string out;
  sb->peer("(echo info; for i in $(seq 200); do grep -q '^full=' " + answer +
               " && break; sleep 0.1; done) | timeout 30 openssl s_client -quiet -no_ign_eof "
               "-connect 192.0.2.10:9443 >" + answer + " 2>/dev/null; cat " + answer,
           &out);
  EXPECT_NE(out.find("version=TLSv1.2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("short=TLSv1.2 \n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("full=TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384 +TLSv1.2 Kx=ECDH"))) << out;
  writeParams("4", "any");
}

TEST_F(TlsSandbox, ClientHandshakeWithPeers) {
  // The client presents the appliance's pair too, so it needs one.
  ASSERT_TRUE(fs::exists(sb->path("/flash/cert_pkey.pem")));
  const std::string dir = sb->path("/tmp");
  ASSERT_EQ(sb->exec("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=peer -keyout " +
                     dir + "/peer.key -out " + dir + "/peer.crt >/dev/null 2>&1"),
            0);
  PeerCommand server(*sb, "sleep 20 | timeout 20 openssl s_server -accept 4433 -naccept 1 -rev -cert " +
                              dir + "/peer.crt -key " + dir + "/peer.key >/dev/null 2>&1");
  ASSERT_TRUE(Sandbox::waitFor([] { return sb->peer("ss -ltnH | grep -q ':4433 '") == 0; }, 10000));
  Connection c(nullptr, &lanNetIf, -1);
  ASSERT_TRUE(c.open(AF_INET, SOCK_STREAM));
  c.peerAddr.fromText("192.0.2.1");
  c.peerAddr.setPort(4433);
  ASSERT_TRUE(c.connect(500, true));
  ASSERT_EQ(c.writeAll("hello\n", 6, 500), 6);
  char reply[64] = {};
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const int n = c.read(reply, sizeof reply - 1, 500);
    ASSERT_GT(n, 0);
    got.append(reply, size_t(n));
  }
  EXPECT_EQ(got, "olleh\n");
  char info[140];
  ASSERT_EQ(Connection::tlsCipherInfo(&c, info, sizeof info), 1);
  EXPECT_TRUE(std::regex_search(info, std::regex("^TLSv1.3 TLS_AES_256_GCM_SHA384 +TLSv1.3 Kx=any"))) << info;
  c.close();

  // A server that never answers: the handshake is given up, the client's hello unanswered, and
  // the client ends the stream, which ends nc (before its own limit). This waits out the 20 s
  // of the handshake limit in real time: the socket wait has no clock a test could step.
  const std::string hello = dir + "/hello.bin";
  PeerCommand silent(*sb, "timeout 60 nc -d -l 4434 >" + hello + "; echo status=$?; od -An -tx1 -N3 " + hello);
  ASSERT_TRUE(Sandbox::waitFor([] { return sb->peer("ss -ltnH | grep -q ':4434 '") == 0; }, 10000));
  Connection d(nullptr, &lanNetIf, -1);
  ASSERT_TRUE(d.open(AF_INET, SOCK_STREAM));
  d.peerAddr.fromText("192.0.2.1");
  d.peerAddr.setPort(4434);
  ASSERT_TRUE(d.connect(500, false));
  EXPECT_EQ(d.tlsConnect(nullptr), nullptr);
  EXPECT_EQ(d.lastTlsResult, -1);  // the connect step still waited for the server
  EXPECT_FALSE(silent.done());
  d.close();
  // A handshake record (0x16, version 3.x): the client hello.
  EXPECT_EQ(silent.output().rfind("status=0\n 16 03 ", 0), 0u) << silent.output();
}

// The appliance program itself at start: the stored files are put right.
TEST(TlsStartUp, CertificateFilesAtStart) {
  Sandbox app({.start = false, .starts = 1});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ(chmod(app.path("/flash/cert_pkey.pem").c_str(), 0644), 0);
  // An imported key without its certificate is removed.
  std::ofstream(app.path("/flash/cert_fpkey.pem")) << "key\n";
  // A plain root certificate moves to its hash name and is linked there.
  fs::copy_file(app.path("/flash/cert_srv.pem"), app.path("/flash/cert_root.pem"));
  std::string hash;
  ASSERT_EQ(app.exec("openssl x509 -noout -subject_hash -in " + app.path("/flash/cert_srv.pem"), &hash), 0);
  hash.erase(hash.find_last_not_of('\n') + 1);
  ASSERT_TRUE(app.start()) << app.error();
  // The key's mode is set last, after the engine's note.
  const auto keyMode = [&] { return fs::status(app.path("/flash/cert_pkey.pem")).permissions() & fs::perms::all; };
  ASSERT_TRUE(Sandbox::waitFor(
      [&] {
        return app.readFile("pmx.err").find("can not find engine Id") != std::string::npos &&
               keyMode() != (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      },
      20000))
      << app.readFile("pmx.err");
  EXPECT_NE(app.readFile("pmx.err").find("Initilizing SSL RAND \n"), std::string::npos);
  EXPECT_EQ(keyMode(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(app.path("/flash/cert_fpkey.pem")));
  EXPECT_TRUE(fs::is_symlink(app.path("/flash/cert_root.pem")));
  EXPECT_TRUE(fs::equivalent(app.path("/flash/cert_root.pem"), app.path("/flash/" + hash + ".0")));
  EXPECT_NE(app.readFile("pmx.err").find("InitHwEngineServerSSL() can not find engine Id: devcrypto\n"),
            std::string::npos);
}

}  // namespace
