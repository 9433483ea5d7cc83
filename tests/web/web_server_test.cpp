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
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using pmxtest::Sandbox;
using namespace pmxtest::web;

namespace {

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
  ASSERT_TRUE(app.up("http_allowed = off\n") && app.serving()) << app.error();
  // Each request looks at the files: the pair goes while the program runs (without it, the
  // program would make its own at the start).
  for (const char* file : {"/flash/cert_pkey.pem", "/flash/cert_fsrv.pem"}) {
    fs::remove(app.sandbox().path(file));
    ASSERT_FALSE(fs::exists(app.sandbox().path(file))) << file;
  }
  app.runCase("http_without_pair");
  app.down(::testing::Test::HasFailure());
}

// ---- login -------------------------------------------------------------------------------------

// Without login (the default) every visitor is administrator.
TEST_F(WebServer, WithoutLoginEveryPageOpenAndNoCookie) { app->runCase("login_off"); }

// Login on with a password for each account.
const std::string kLogin = "sessKeys = on\nadmin_pwd = adminpass1\nany_pwd = userpass12\n";

// The header of a reply to curl in the peer namespace (curl's arguments, the URL last).
std::string replyHead(const Sandbox& sb, const std::string& args) {
  std::string out;
  sb.peer("curl -sS -o /dev/null -D - " + args, &out);
  return out;
}

// A login by curl: the key of the 302 that sets the session cookie; "" and a failure when the
// reply is another.
std::string loginKey(const Sandbox& sb, const std::string& form) {
  const std::string head = replyHead(sb, "--data-raw " + pmxtest::shellQuote("action=set&" + form) +
                                              " http://192.0.2.10/index.html");
  const std::regex cookie(R"(^HTTP/1\.1 302 (?:[^\n]*\n)*Set-Cookie: SessKey=([0-9A-Za-z]{16}); )"
                          R"(PATH=/; HttpOnly; SameSite=Strict\r\n)");
  std::smatch m;
  if (std::regex_search(head, m, cookie)) return m[1].str();
  ADD_FAILURE() << "login " << form << ":\n" << head;
  return "";
}

// The status code of a GET with the session key, and the Location when there is one.
std::string outcome(const Sandbox& sb, const std::string& key, const std::string& path) {
  const std::string head = replyHead(
      sb, "-H " + pmxtest::shellQuote("Cookie: SessKey=" + key) + " http://192.0.2.10" + path);
  std::smatch status, location;
  if (!std::regex_search(head, status, std::regex(R"(^HTTP/1\.1 (\d+))"))) return head;
  if (!std::regex_search(head, location, std::regex("\r\nLocation: ([^\r]*)\r\n")))
    return status[1].str();
  return status[1].str() + " " + location[1].str();
}

TEST(WebLogin, AccountsAccessLevelsLogoutsAndSessionCounts) {
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  // The counts first, while the logins of that case are the only sessions.
  for (const char* name : {"sessions", "login", "access"}) {
    SCOPED_TRACE(name);
    app.runCase(name);
  }
  app.down(::testing::Test::HasFailure());
}

// Guessed passwords from the program's peer (192.0.2.1), timed, and logins meanwhile from a
// second address of the peer.
TEST(WebLogin, FailedLoginsPausedPerClientAddress) {
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  ASSERT_EQ(app.sandbox().peer("ip addr add 192.0.2.2/24 dev eth0"), 0);
  app.runCase("guessing");
  app.down(::testing::Test::HasFailure());
}

TEST(WebLogin, SessionsKeptOverARestartAndDroppedAtTheFirstStart) {
  Appliance app;
  ASSERT_TRUE(app.up(kLogin, 2) && app.serving()) << app.error();
  Sandbox& sb = app.sandbox();
  const std::string key = loginKey(sb, "name=Admin&pwd=adminpass1");
  ASSERT_FALSE(key.empty());

  // The orderly stop saves the table; the start after it (KickOff 1) takes it over.
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  ASSERT_TRUE(sb.waitStarts(1, true)) << sb.readFile("sandbox.log");
  const std::string file = sb.path("/var/sessions.raw");
  std::ifstream in(file, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(saved.size(), 824u);
  EXPECT_EQ(saved.substr(0, 8), std::string("\x30\0\1\0\0\0\0\0", 8));
  ASSERT_TRUE(sb.waitStarts(2) && app.serving()) << sb.readFile("sandbox.log");
  EXPECT_EQ(sb.starts().back().kickOff, 1);
  EXPECT_EQ(outcome(sb, key, "/start.html"), "200");
  EXPECT_TRUE(fs::exists(file));

  // The loop stopped and started again: KickOff 0, the first start after power-up, drops the
  // file. This start has no administrator password.
  ASSERT_TRUE(sb.stop()) << sb.error();
  ASSERT_TRUE(sb.writeParams(kAddresses + "sessKeys = on\nany_pwd = userpass12\n"));
  ASSERT_TRUE(sb.start() && app.serving()) << sb.error() << sb.readFile("sandbox.log");
  EXPECT_EQ(sb.starts().back().kickOff, 0);
  EXPECT_EQ(outcome(sb, key, "/start.html"), "302 /index_en.html");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(loginKey(sb, "name=Admin&pwd=").empty());
  app.down(::testing::Test::HasFailure());
}

TEST(WebLogin, LoginSettingsFormRefusesShortPasswordsAndLoginWithoutOne) {
  Appliance app;
  ASSERT_TRUE(app.up("") && app.serving()) << app.error();
  app.runCase("login_settings");
  app.down(::testing::Test::HasFailure());
}

TEST(WebHttpsOnly, WithLoginPlainHttpGetsTheRedirectorAndHttpsTheLoginForm) {
  Appliance app;
  ASSERT_TRUE(app.up(kLogin + "http_allowed = off\n") && app.serving()) << app.error();
  ASSERT_TRUE(fs::is_regular_file(app.sandbox().path("/flash/cert_pkey.pem")));
  app.runCase("https_only_login");
  app.down(::testing::Test::HasFailure());
}

// ---- the stop with connections of every kind open ----------------------------------------------

TEST(WebServerStop, ConnectionTasksEndOnTheTerminateMessage) {
  Appliance app;
  ASSERT_TRUE(app.up("") && app.serving()) << app.error();
  pmxtest::PeerCommand hold(app.sandbox(), app.caseCommand("hold"));
  if (!Sandbox::waitFor([&] { return app.httpTasks() == 5 || hold.done(); }, 60000) || hold.done()) {
    kill(app.pid(), SIGTERM);
    FAIL() << app.httpTasks() << " connection tasks; the peer: " << hold.output();
  }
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
