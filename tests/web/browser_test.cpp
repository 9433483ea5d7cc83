// The web interface in a real browser: browser.mjs drives Debian's headless chromium through
// playwright-core from the sandbox's peer namespace. The main flow runs with login on, through
// the login, the administrator's pages, the logout and a user's refused page, in eight parts;
// the other cases run one flow of browser_rows.mjs each against an appliance set up for it (the
// menu, a DHCP lease from dnsmasq, the relay of product 365, the access protection form). A flow
// fails on an answer of 400 or more, a console or page error and template text left in a page;
// the screenshots go to <build>/screenshots/browser-<flow> (the main flow's parts: pages, info,
// security, sitemap, sitemap2, config, config2, forms). ./dev test installs chromium and playwright-core.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "appliance.h"
#include "chromium.h"
#include "sandbox.h"

using pmxtest::Sandbox;
using pmxtest::shellQuote;
using pmxtest::web::Appliance;
using pmxtest::web::kLogin;
using pmxtest::web::requireBrowser;

namespace {

const std::string kScreenshots = std::string(PMX_BUILD_DIR) + "/screenshots/browser";

// browser.mjs in the peer namespace, the main flow or the one named, against base; its exit
// status, its output in *out. The flows reach the control channel through PMX_ROOT.
int runBrowser(Appliance& app, const std::string& flow, std::string* out,
               const std::string& base = "http://192.0.2.10") {
  std::string command = "PMX_ROOT=" + shellQuote(app.sandbox().root()) + " " +
                        pmxtest::web::nodeScript("browser.mjs", "--base " + shellQuote(base));
  if (!flow.empty()) command += " --flow " + shellQuote(flow);
  command += " " + shellQuote(flow.empty() ? kScreenshots : kScreenshots + "-" + flow);
  return app.sandbox().peer(command, out);
}

// The main flow, a part in each case with an appliance of its own: the administrator's login
// and pages with the CA upload; the information and update pages; the security pages; every
// link of the site map, in two halves; the configuration pages, in two halves; the forms, the
// logout and a user's refused page. Each part is a case of its own so that none takes a minute on a busy machine: a chromium
// keeps more than a core busy.
void runMainFlowPart(const std::string& part) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  std::string out;
  EXPECT_EQ(runBrowser(app, part, &out), 0) << out;
  app.down(::testing::Test::HasFailure());
}

TEST(web_browser, LoginAndTheAdministratorsPagesInChromium) { runMainFlowPart("pages"); }

TEST(web_browser, InformationAndUpdatePagesInChromium) { runMainFlowPart("info"); }

TEST(web_browser, SecurityPagesInChromium) { runMainFlowPart("security"); }

TEST(web_browser, SiteMapLinksInChromium) { runMainFlowPart("sitemap"); }

TEST(web_browser, SiteMapLinksSecondHalfInChromium) { runMainFlowPart("sitemap2"); }

TEST(web_browser, NetworkConfigurationPagesInChromium) { runMainFlowPart("config"); }

TEST(web_browser, DeviceAndMaintenancePagesInChromium) { runMainFlowPart("config2"); }

TEST(web_browser, FormsLogoutAndRefusalInChromium) { runMainFlowPart("forms"); }

// The menu line: the site map's sections for the administrator only, the page shown marked,
// in English and German and in a narrow window; the logout only for a logged-in visitor.
TEST(web_browser, MenuSectionsInChromium) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  std::string out;
  EXPECT_EQ(runBrowser(app, "menu", &out), 0) << out;
  app.down(::testing::Test::HasFailure());
}

// dnsmasq in the peer namespace, started before the program, gives it 192.0.2.60 for an hour
// (the values browser_rows.mjs expects); the IPv4 and information pages show the lease.
TEST(web_browser, DnsmasqLeaseOnTheIpv4AndInformationPagesInChromium) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app;
  // dnsmasq runs until it is stopped, by its process id, at the latest when this ends.
  struct Dnsmasq {
    Sandbox* sb = nullptr;
    std::string pidFile;
    void stop() {
      if (sb) sb->peer("kill $(cat " + shellQuote(pidFile) + ")");
      sb = nullptr;
    }
    ~Dnsmasq() { stop(); }
  } dnsmasq;
  auto startDnsmasq = [&](Sandbox& sb) {
    const std::string dir = sb.dir();
    std::string out;
    // It goes to the background once its socket is bound.
    EXPECT_EQ(sb.peer("dnsmasq --conf-file=/dev/null --user=root --port=0 --interface=eth0 "
                      "--bind-interfaces --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,1h "
                      "--dhcp-host=02:4b:52:00:03:53,192.0.2.60,1h "
                      "--dhcp-option=option:router,192.0.2.1 --dhcp-authoritative "
                      "--dhcp-leasefile=" + shellQuote(dir + "/dnsmasq.leases") +
                          " --pid-file=" + shellQuote(dir + "/dnsmasq.pid") +
                          " --log-dhcp --log-facility=" + shellQuote(dir + "/dnsmasq.log"),
                      &out),
              0)
        << out;
    dnsmasq.sb = &sb;
    dnsmasq.pidFile = dir + "/dnsmasq.pid";
  };
  ASSERT_TRUE(app.up("ip_dhcp = on\n", 1, startDnsmasq)) << app.error();
  ASSERT_TRUE(app.sandbox().waitPeer(
      "nc -z 192.0.2.60 9200 && curl -sf -o /dev/null http://192.0.2.60/t/small.css", 60000))
      << app.sandbox().readFile("dnsmasq.log");
  std::string out;
  EXPECT_EQ(runBrowser(app, "lease", &out, "http://192.0.2.60"), 0) << out;
  dnsmasq.stop();
  app.down(::testing::Test::HasFailure());
}

// Product 365 with the relay in event mode, closed by the restart and by a USB device's
// disconnection: the relay page lists the events and its clear button opens the relay.
TEST(web_browser, RelayEventsAndClearOn365InChromium) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app("365");
  ASSERT_TRUE(app.up("relay_ctrl = eve\nrelay_eve_start = warm\nrelay_eve_udis = any\n") &&
              app.serving())
      << app.error();
  std::string out;
  EXPECT_EQ(runBrowser(app, "relay", &out), 0) << out;
  app.down(::testing::Test::HasFailure());
}

// The access protection form sent in the browser at 192.0.2.1 allows only 192.0.2.2 (a second
// address of the peer) to use TCP, as a test run: after the restart it starts, the filter holds
// that rule, 192.0.2.2 is served and 192.0.2.1 is not; the next start lifts the rules again and
// the form shows protection off.
TEST(web_browser, AccessProtectionFormAndItsTestRunInChromium) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app;
  ASSERT_TRUE(app.up("", 3) && app.serving()) << app.error();
  Sandbox& sb = app.sandbox();
  ASSERT_EQ(sb.peer("ip addr add 192.0.2.2/24 dev eth0"), 0);
  std::string out;
  ASSERT_EQ(runBrowser(app, "protection", &out), 0) << out;

  auto rules = [&] {
    std::string text;
    sb.exec("iptables-legacy -S INPUT", &text);
    return text;
  };
  const std::string filtered =
      "-P INPUT ACCEPT\n-A INPUT -s 192.0.2.2/32 -j ACCEPT\n-A INPUT -p tcp -j DROP\n";
  ASSERT_TRUE(sb.waitStarts(2, false, 30000)) << sb.readFile("pmx.err");
  EXPECT_EQ(sb.starts()[0].status, 0);
  ASSERT_TRUE(Sandbox::waitFor([&] { return rules() == filtered; }, 60000)) << rules();
  const std::string page = "http://192.0.2.10/info/filter";
  std::string shown;
  EXPECT_EQ(sb.peer("curl -sf --interface 192.0.2.2 " + page, &shown), 0) << shown;
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(IpAddr:192\.0\.2\.2 +IpMask:255\.255\.255\.255)")))
      << shown;
  EXPECT_NE(shown.find("Protection level is \"protec_tcp\""), std::string::npos) << shown;
  EXPECT_EQ(sb.peer("curl -sf --interface 192.0.2.2 http://192.0.2.10/start.html | grep -q "
                    "'test mode active until device restart'"),
            0);
  // The administrator's own address is dropped: his connect runs out of time, counted by the
  // drop rule.
  EXPECT_NE(sb.peer("curl -s -o /dev/null --connect-timeout 2 --interface 192.0.2.1 " + page), 0);
  std::string counted;
  sb.exec("iptables-legacy -S INPUT -v", &counted);
  std::smatch drop;
  ASSERT_TRUE(std::regex_search(counted, drop, std::regex(R"(-p tcp -c (\d+) \d+ -j DROP)"))) << counted;
  EXPECT_GT(std::stol(drop[1]), 0) << counted;

  // The restart after the test run: the rules are gone, the administrator's address is
  // served again and the form shows protection off, its entry kept.
  kill(sb.starts().back().pid, SIGTERM);
  ASSERT_TRUE(sb.waitStarts(3, false, 30000)) << sb.readFile("pmx.err");
  ASSERT_TRUE(app.serving()) << sb.readFile("pmx.err");
  EXPECT_EQ(rules(), "-P INPUT ACCEPT\n");
  EXPECT_EQ(sb.peer("curl -sf --interface 192.0.2.1 http://192.0.2.10/security/port_access.html", &shown), 0);
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(<input id="protection" [^>]*value="on">)"))) << shown;
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(<input id="protection_test" [^>]* checked>)"))) << shown;
  EXPECT_NE(shown.find(R"(id="ip_filter_1" name="ip_filter_1" maxlength="128" value="192.0.2.2")"),
            std::string::npos)
      << shown;
  app.down(::testing::Test::HasFailure());
}

}  // namespace
