// The web interface in a real browser: browser.mjs drives Debian's headless chromium through
// playwright-core from the sandbox's peer namespace, with login on, through the login, the
// administrator's pages, the logout and a user's refused page; the project's forms over HTTPS
// and IPv6; and another site's page (forged.html) aimed at the settings, with login off and on.
// It fails on an answer of 400 or more, a console or page error and template text left in a
// page; the screenshots of the pages go to <build>/screenshots/browser. ./dev test installs
// chromium and playwright-core.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appliance.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using pmxtest::Sandbox;
using pmxtest::shellQuote;
using pmxtest::web::Appliance;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kModules = std::string(PMX_BUILD_DIR) + "/browser/node_modules";
const std::string kScreenshots = std::string(PMX_BUILD_DIR) + "/screenshots/browser";

const std::string kLogin = "sessKeys = on\nadmin_pwd = adminpass1\nany_pwd = userpass12\n";

// CI installs both: a missing one is a broken set-up, not a reason to pass.
void needBrowser() {
  ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing: ./dev test installs chromium";
  ASSERT_EQ(pmxtest::runShell("command -v node >/dev/null"), 0)
      << "node is missing: the browser test needs Node.js 20";
  ASSERT_TRUE(fs::is_directory(kModules + "/playwright-core"))
      << "no " << kModules << "/playwright-core: ./dev test installs it with npm ci";
}

// browser.mjs with the options in the peer namespace; it passes when its exit code is 0.
void runBrowser(Appliance& app, const std::string& options, const std::string& shots) {
  std::string out;
  const int status = app.sandbox().peer(
      "node " + shellQuote(pmxtest::web::source() + "/tests/web/browser.mjs") + " --modules " +
          shellQuote(kModules) + " " + options + " " + shellQuote(kScreenshots + shots),
      &out);
  EXPECT_EQ(status, 0) << out;
  // What the browser saw (the refusals among it) stays in the test's log.
  if (status == 0) std::printf("%s", out.c_str());
}

TEST(web_browser, LoginPagesLogoutAndRefusalInChromium) {
  ASSERT_NO_FATAL_FAILURE(needBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  runBrowser(app, "", "");
  app.down(::testing::Test::HasFailure());
}

// The project's forms (login, settings, an upload, logout) at another address of the appliance.
void formsAt(const std::string& base, const std::string& shots) {
  ASSERT_NO_FATAL_FAILURE(needBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  runBrowser(app, "--flow forms --base " + shellQuote(base), shots);
  app.down(::testing::Test::HasFailure());
}

TEST(web_browser, FormsOverHttpsInChromium) { formsAt("https://192.0.2.10", "-https"); }

TEST(web_browser, FormsOverIpv6InChromium) { formsAt("http://[2001:db8::10]", "-ipv6"); }

// ---- another site's page -------------------------------------------------------------------------

// A line to the appliance's control channel: its reply, or the failure.
std::string control(const Sandbox& sb, const std::string& line) {
  std::string out;
  const int status = pmxtest::runShell("PMX_ROOT=" + shellQuote(sb.root()) + " python3 " +
                                           shellQuote(pmxtest::web::source() + "/tools/usbctl.py") +
                                           " " + line,
                                       &out);
  EXPECT_EQ(status, 0) << line << ": " << out;
  return out;
}

// The values the attacks of forged.html go for.
std::string targets(const Sandbox& sb) {
  return control(sb, "param sys_name snmpv1_community sessKeys admin_pwd");
}

// The other site: a web server in the peer namespace, on another address and port, serving
// forged.html; stopped by its process id.
class OtherSite {
public:
  static constexpr const char* kPage = "http://192.0.2.1:8000/forged.html";

  explicit OtherSite(const Sandbox& sb) {
    std::string pid;
    if (sb.peer("python3 -m http.server 8000 --bind 192.0.2.1 --directory " +
                    shellQuote(pmxtest::web::source() + "/tests/web") + " >/dev/null 2>&1 & echo $!",
                &pid) == 0)
      pid_ = pid_t(atoi(pid.c_str()));
    up_ = pid_ > 0 && sb.waitPeer(std::string("curl -sf -o /dev/null ") + kPage);
  }
  ~OtherSite() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  OtherSite(const OtherSite&) = delete;
  OtherSite& operator=(const OtherSite&) = delete;
  bool up() const { return up_; }

private:
  pid_t pid_ = 0;
  bool up_ = false;
};

// The same page opened as a file: its requests carry "Origin: null", or nothing.
const std::string kFilePage = "file://" + pmxtest::web::source() + "/tests/web/forged.html";

// browser.mjs's option for forged.html at page aimed at target with the attack.
std::string forged(const std::string& page, const char* target, const char* attack) {
  return " --forged " + shellQuote(page + "?target=" + target + "&attack=" + attack);
}

TEST(web_browser, ForgedPagesChangeNothingWithLoginOff) {
  ASSERT_NO_FATAL_FAILURE(needBrowser());
  Appliance app;
  // Login off, as shipped: nothing but the refusal stands in the way.
  ASSERT_TRUE(app.up("") && app.serving()) << app.error();
  Sandbox& sb = app.sandbox();
  OtherSite site(sb);
  ASSERT_TRUE(site.up());
  const std::string before = targets(sb);
  ASSERT_NE(before.find("sessKeys = off\n"), std::string::npos) << before;
  // A picture of a file carries no Origin and no Referer, and over plain HTTP no
  // Sec-Fetch-Site: nothing tells it from an address typed in, so it goes over HTTPS only.
  const char* http = "http://192.0.2.10";
  const char* https = "https://192.0.2.10";
  const char* ipv6 = "http://[2001:db8::10]";
  runBrowser(app,
             "--flow forged" + forged(OtherSite::kPage, http, "picture") +
                 forged(OtherSite::kPage, http, "name") + forged(OtherSite::kPage, http, "community") +
                 forged(OtherSite::kPage, http, "lockout") + forged(kFilePage, http, "name") +
                 forged(kFilePage, http, "lockout") + forged(kFilePage, https, "picture") +
                 forged(kFilePage, https, "community") + forged(OtherSite::kPage, ipv6, "picture") +
                 forged(OtherSite::kPage, ipv6, "name"),
             "-forged");
  EXPECT_EQ(targets(sb), before);
  app.down(::testing::Test::HasFailure());
}

TEST(web_browser, ForgedPagesChangeNothingWithLoginOn) {
  ASSERT_NO_FATAL_FAILURE(needBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  Sandbox& sb = app.sandbox();
  OtherSite site(sb);
  ASSERT_TRUE(site.up());
  const std::string before = targets(sb);
  // The owner's session is open in the browser the other site's page runs in.
  const char* http = "http://192.0.2.10";
  runBrowser(app,
             "--flow forged --login Admin:adminpass1" + forged(OtherSite::kPage, http, "picture") +
                 forged(OtherSite::kPage, http, "lockout") + forged(kFilePage, http, "picture") +
                 forged(kFilePage, http, "name"),
             "-forged-login");
  EXPECT_EQ(targets(sb), before);
  app.down(::testing::Test::HasFailure());
}

}  // namespace
