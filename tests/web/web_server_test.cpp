// The web server in its sandbox against real clients: curl, nc, openssl s_client and raw
// sockets in the peer namespace (the cases are in web_cases.py), and ss in the appliance
// namespace for the listening sockets. The program is the asan flavour's (AddressSanitizer
// and UBSan) when it was built; a report of either, or an unclean exit, fails the fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace fs = std::filesystem;
using pmxtest::Sandbox;

namespace {

std::string source() {
  const char* s = std::getenv("PMX_SOURCE_DIR");
  return s ? s : ".";
}

// The sandbox's address with IPv6 as ./dev run gives it.
const std::string kAddresses =
    std::string(pmxtest::kSandboxAddress) + "ipv6_addr = 2001:db8::10\nipv6_gate = 2001:db8::1\n";

void writeFile(const Sandbox& sb, const std::string& path, const std::string& content,
               time_t mtime = 0) {
  fs::create_directories(fs::path(sb.path(path)).parent_path());
  std::ofstream(sb.path(path), std::ios::binary) << content;
  if (mtime) {
    const utimbuf times{mtime, mtime};
    utime(sb.path(path).c_str(), &times);
  }
}

// The files the cases ask for, under the templates' folder t, and a marker file at the
// appliance's /etc/passwd for the paths that try to climb out of the templates.
void writeTestFiles(const Sandbox& sb) {
  std::string small;
  for (int i = 0; i < 99; ++i) small += char(' ' + (i * 7) % 95);
  writeFile(sb, "/romfs/templates/t/small.css", small + "\n", 86400);
  // Every byte value, CR LF and NUL among them.
  std::string data(100000, '\0');
  uint32_t x = 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  writeFile(sb, "/romfs/templates/t/data.bin", data, 1700000000);
  // 2 MB: far more than the socket buffers between a client and the program hold.
  writeFile(sb, "/romfs/templates/t/big.bin", data + std::string(1900000, 'b'), 1700000000);
  writeFile(sb, "/romfs/templates/t/empty.txt", "", 86400);
  writeFile(sb, "/romfs/templates/t/page.html", "<html></html>\n");
  // A file of another kind than a page: served as it is, its constructs untouched.
  writeFile(sb, "/romfs/templates/t/raw.htm",
            "<p>{sys_name} {[language]<b>{-language}</b>} Ml(\"Help\") {./inc/head.html}</p>\n",
            86400);
  writeFile(sb, "/etc/passwd", "root:x:0:0:marker:/root:/bin/sh\n");
}

// An appliance for a fixture: the program started from the sandbox's start loop, checked at
// the end for sanitizer reports and for starts that did not end with status 0.
class Appliance {
public:
  // Up with the parameter lines; false (and error()) when it does not come up. prepare
  // changes the root before the program starts.
  bool up(const std::string& params, int starts = 1,
          const std::function<void(Sandbox&)>& prepare = nullptr) {
    // Leaks at the exit are not the subject here: the frame ends with tasks alive.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    char folder[] = "/tmp/pmx-web-XXXXXX";
    if (!mkdtemp(folder)) return fail("mkdtemp");
    dir_ = folder;
    sb_ = std::make_unique<Sandbox>(pmxtest::SandboxOptions{
        .dir = dir_, .product = "353", .usb = true, .start = false,
        .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM), .starts = starts});
    if (!sb_->ok()) return fail(sb_->error());
    writeTestFiles(*sb_);
    if (!sb_->writeParams(kAddresses + params)) return fail("params.dat");
    if (prepare) prepare(*sb_);
    if (!sb_->start()) return fail(sb_->error());
    return true;
  }

  // Started to the end (the USB server, the last service, listens) and serving small.css.
  bool serving() const {
    return sb_->waitPeer(
        "nc -z 192.0.2.10 9200 && curl -sf -o /dev/null http://192.0.2.10/t/small.css", 60000);
  }

  // Stops the program; every start ended with status 0 and no sanitizer report. The
  // program's standard error.
  std::string down(bool dumpLogs) {
    if (!sb_) return "";
    EXPECT_TRUE(sb_->down());
    const std::string err = sb_->readFile("pmx.err");
    EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
    for (const auto& s : sb_->starts())
      EXPECT_EQ(s.status, 0) << "start " << s.kickOff << "\n" << err;
    // A test's own failure has the sandbox show them; a fixture's teardown asks.
    if (dumpLogs) {
      for (const char* f : {"sandbox.log", "pmx.err"}) {
        std::string text = sb_->readFile(f);
        if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
        std::fprintf(stderr, "--- %s/%s\n%s", dir_.c_str(), f, text.c_str());
      }
    }
    sb_.reset();
    fs::remove_all(dir_);
    return err;
  }

  // The command line of a case of web_cases.py, run in the peer namespace.
  std::string caseCommand(const std::string& name) const {
    return "PMX_PID=" + std::to_string(pid()) + " python3 " + source() +
           "/tests/web/web_cases.py " + sb_->root() + " " + name;
  }
  void runCase(const std::string& name) const {
    std::string out;
    EXPECT_EQ(sb_->peer(caseCommand(name), &out), 0) << out;
  }

  // The connection tasks running now (threads HTTP_1 and HTTP_2).
  int httpTasks() const {
    int n = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm"), name);
      n += name == "HTTP_1" || name == "HTTP_2";
    }
    return n;
  }

  int pid() const {
    const auto starts = sb_->starts();
    return starts.empty() ? 0 : starts.back().pid;
  }

  Sandbox& sandbox() { return *sb_; }
  const std::string& error() const { return error_; }

private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  std::string dir_;
  std::string error_;
  std::unique_ptr<Sandbox> sb_;
};

// The listening sockets on 80 and 443 as "address%device:port", from ss in the appliance
// namespace.
std::set<std::string> webListeners(const Sandbox& sb) {
  std::string out;
  sb.exec("ss -ltnH", &out);
  std::set<std::string> found;
  const std::regex line(R"(^LISTEN +\d+ +\d+ +(\S+):(80|443) )");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) found.insert(m[1].str() + ":" + m[2].str());
  }
  return found;
}

// ---- one appliance for the cases that do not disturb each other --------------------------------

class WebServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    app = new Appliance;
    ready = app->up("") && app->serving();
  }
  static void TearDownTestSuite() {
    app->down(failed);
    delete app;
    app = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready) << app->error(); }
  void TearDown() override { failed |= HasFailure(); }

  static inline Appliance* app = nullptr;
  static inline bool ready = false;
  static inline bool failed = false;
};

TEST_F(WebServer, FilesByteExactOverHttpHttpsAndIpv6) { app->runCase("replies"); }

TEST_F(WebServer, StatusRepliesAndPathsOutOfTheTemplates) { app->runCase("status"); }

TEST_F(WebServer, KeepAliveBudgetAndPipelinedRequests) { app->runCase("keep_alive"); }

TEST_F(WebServer, MultipartUploadsFollowedByAGetOnTheConnection) { app->runCase("uploads"); }

TEST_F(WebServer, IdleClientsClosedNotBeforeTheirLimits) { app->runCase("idle"); }

TEST_F(WebServer, FortyIdleConnectionsHoldAtMost32Tasks) { app->runCase("forty_idle"); }

TEST_F(WebServer, NetworkChangeRebuildsListenersAndSparesConnections) {
  // Dual-stack listeners on the LAN device, the backlog 8.
  std::string ss;
  app->sandbox().exec("ss -ltnH", &ss);
  for (const char* listener : {R"(LISTEN +0 +8 +\*%eth0:80\s)", R"(LISTEN +0 +8 +\*%eth0:443\s)"})
    EXPECT_TRUE(std::regex_search(ss, std::regex(listener))) << ss;
  app->runCase("rebuild");
}

// ---- template pages ----------------------------------------------------------------------------

TEST_F(WebServer, HelpPagesInTheirLanguageAndTheDispatchOfTemplates) {
  // The German texts come from the catalogue the build compiled into the root.
  ASSERT_TRUE(fs::is_regular_file(app->sandbox().path("/romfs/locale/de/LC_MESSAGES/pmx.mo")))
      << "no German catalogue in the root (PMX_BUILD_DIR is the plain build folder)";
  app->runCase("pages");
}

TEST_F(WebServer, TemplatePageHeaderInOrderAlsoOnHttp09) { app->runCase("page_header"); }

TEST_F(WebServer, EveryHelpPageExpandedWhole) { app->runCase("help_pages"); }

// Plain HTTP switched off: whether it is refused depends on the certificate files in /flash.
TEST(WebHttpsOnly, PlainHttpGetsTheRedirectorToHttps) {
  Appliance app;
  ASSERT_TRUE(app.up("http_allowed = off\n") && app.serving()) << app.error();
  ASSERT_TRUE(fs::is_regular_file(app.sandbox().path("/flash/cert_pkey.pem")));
  app.runCase("https_only");
  app.down(::testing::Test::HasFailure());
}

TEST(WebHttpsOnly, WithoutCertificatePlainHttpServesThePage) {
  Appliance app;
  const auto removePair = [](Sandbox& sb) {
    for (const char* file : {"/flash/cert_pkey.pem", "/flash/cert_fsrv.pem"})
      fs::remove(sb.path(file));
  };
  ASSERT_TRUE(app.up("http_allowed = off\n", 1, removePair) && app.serving()) << app.error();
  // The program makes no pair of its own.
  for (const char* file : {"/flash/cert_pkey.pem", "/flash/cert_fsrv.pem"})
    ASSERT_FALSE(fs::exists(app.sandbox().path(file))) << file;
  app.runCase("http_without_pair");
  app.down(::testing::Test::HasFailure());
}

// ---- the stop with connections of every kind open ----------------------------------------------

TEST(WebServerStop, ConnectionTasksEndOnTheTerminateMessage) {
  Appliance app;
  ASSERT_TRUE(app.up("") && app.serving()) << app.error();
  pmxtest::PeerCommand hold(app.sandbox(), app.caseCommand("hold"));
  ASSERT_TRUE(Sandbox::waitFor([&] { return app.httpTasks() == 5; }, 20000))
      << app.httpTasks() << " connection tasks";
  // The stop broadcasts the terminate message and a second later signals the tasks that are
  // still there, which names them in the log. The peer holds its ends until the program is
  // gone.
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_TRUE(app.sandbox().waitHalted(30000)) << app.sandbox().readFile("sandbox.log");
  EXPECT_EQ(hold.status(), 0) << hold.output();
  const std::string err = app.down(false);
  EXPECT_EQ(err.find("<HTTP_"), std::string::npos) << err;
}

// ---- listener slots: the program started again for each set of VLAN parameters -----------------

TEST(WebListenerSlots, LanVlanAndManagementVlanSlots) {
  // VLAN 7 on slot 1 and VLAN 9 on slot 3 (the program makes their devices), the management
  // VLAN 20 with the LAN's address.
  const std::string vlans =
      "ip4vlan_on_1 = on\nip4vlan_id_1 = 7\nip4vlan_addr_1 = 198.51.100.10\n"
      "ip4vlan_on_3 = on\nip4vlan_id_3 = 9\nip4vlan_addr_3 = 203.0.113.10\n";
  const std::string management = vlans + "ip4vlan_mgmt = on\nip4vlan_mgmt_id = 20\n";
  struct Row {
    const char* what;
    std::string params;
    std::set<std::string> addresses;  // address%device, each with 80 and 443
  };
  const std::vector<Row> rows = {
      {"LAN alone", "", {"*%eth0"}},
      {"VLANs on, ip4vlan_mgmt_any off", vlans, {"*%eth0"}},
      {"ip4vlan_mgmt_any", vlans + "ip4vlan_mgmt_any = on\n",
       {"*%eth0", "198.51.100.10%eth0.7", "203.0.113.10%eth0.9"}},
      {"management VLAN, untagged LAN off", management + "ip4vlan_mgmt_untag = off\n",
       {"192.0.2.10%eth0.20"}},
      {"management VLAN and untagged LAN", management + "ip4vlan_mgmt_untag = on\n",
       {"*%eth0", "192.0.2.10%eth0.20"}},
      {"management VLAN with ip4vlan_mgmt_any",
       management + "ip4vlan_mgmt_untag = off\nip4vlan_mgmt_any = on\n",
       {"198.51.100.10%eth0.7", "203.0.113.10%eth0.9", "192.0.2.10%eth0.20"}},
  };
  Appliance app;
  ASSERT_TRUE(app.up(rows[0].params, int(rows.size()))) << app.error();
  Sandbox& sb = app.sandbox();
  // The peer on the VLANs' networks too: their frames are untagged on the same cable.
  ASSERT_EQ(sb.peer("ip addr add 198.51.100.1/24 dev eth0 && ip addr add 203.0.113.1/24 dev eth0"),
            0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    if (i > 0) {
      // The next start reads the new parameters.
      const auto starts = sb.starts();
      ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
      ASSERT_TRUE(sb.waitStarts(starts.size(), true)) << sb.readFile("sandbox.log");
      ASSERT_TRUE(sb.writeParams(kAddresses + row.params));
      ASSERT_TRUE(sb.waitStarts(starts.size() + 1)) << sb.readFile("sandbox.log");
    }
    std::set<std::string> wanted;
    for (const std::string& a : row.addresses)
      for (const char* port : {":80", ":443"}) wanted.insert(a + port);
    // The listeners are rebuilt as the VLAN devices come: the set that stays.
    std::set<std::string> seen;
    const bool settled =
        Sandbox::waitFor([&] { return (seen = webListeners(sb)) == wanted; }, 30000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    seen = webListeners(sb);
    std::string text;
    for (const std::string& s : seen) text += s + " ";
    EXPECT_TRUE(settled && seen == wanted) << "listening: " << text;
    // A VLAN slot serves its network.
    if (row.addresses.count("198.51.100.10%eth0.7")) {
      std::string out;
      EXPECT_EQ(sb.peer("curl -sS http://198.51.100.10/t/small.css", &out), 0) << out;
      EXPECT_EQ(out.size(), 100u) << out;
    }
  }
  app.down(false);
}

}  // namespace
