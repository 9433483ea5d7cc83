// The web interface in a real browser beside the browser test: origins.mjs drives Debian's
// headless chromium through playwright-core from the sandbox's peer namespace, through the
// project's forms over HTTPS and over IPv6, and through another site's page (forged.html) aimed
// at the settings, with login off and with the owner logged in. Screenshots go to
// <build>/screenshots/origins-CASE. ./dev test installs chromium and playwright-core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

const std::string kScreenshots = std::string(PMX_BUILD_DIR) + "/screenshots/origins-";

// origins.mjs with the flow and options in the peer namespace; it passes when its exit code is
// 0. What the browser saw (the refusals among it) stays in the test's log.
void runOrigins(Appliance& app, const std::string& flowAndOptions, const std::string& shots) {
  std::string out;
  const int status = app.sandbox().peer(
      pmxtest::web::nodeScript("origins.mjs", flowAndOptions + " " + shellQuote(kScreenshots + shots)),
      &out);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::printf("%s", out.c_str());
}

// ---- the project's forms at another address of the appliance -----------------------------------

void formsAt(const std::string& base, const std::string& shots) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  runOrigins(app, "forms --base " + shellQuote(base), shots);
  app.down(::testing::Test::HasFailure());
}

TEST(web_origins, FormsOverHttpsInChromium) { formsAt("https://192.0.2.10", "https"); }

TEST(web_origins, FormsOverIpv6InChromium) { formsAt("http://[2001:db8::10]", "ipv6"); }

// ---- another site's page -------------------------------------------------------------------------

// A line to the appliance's control channel (the socket sim/usb.sock of its root): the reply.
std::string control(const Sandbox& sb, const std::string& line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sb.path("/sim/usb.sock").c_str());
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, (line + "\n").data(), line.size() + 1) == ssize_t(line.size() + 1)) {
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
  }
  if (fd >= 0) close(fd);
  EXPECT_FALSE(reply.empty() || reply.rfind("error:", 0) == 0) << line << ": " << reply;
  return reply;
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

// origins.mjs's option for forged.html at page aimed at target with the attack.
std::string forged(const std::string& page, const char* target, const char* attack) {
  return " --page " + shellQuote(page + "?target=" + target + "&attack=" + attack);
}

TEST(web_origins, ForgedPagesChangeNothingWithLoginOff) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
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
  runOrigins(app,
             "forged" + forged(OtherSite::kPage, http, "picture") +
                 forged(OtherSite::kPage, http, "name") + forged(OtherSite::kPage, http, "lockout") +
                 forged(kFilePage, http, "lockout") + forged(kFilePage, https, "picture") +
                 forged(kFilePage, https, "community") + forged(OtherSite::kPage, ipv6, "name"),
             "forged");
  EXPECT_EQ(targets(sb), before);
  app.down(::testing::Test::HasFailure());
}

TEST(web_origins, ForgedPagesChangeNothingWithLoginOn) {
  ASSERT_NO_FATAL_FAILURE(requireBrowser());
  Appliance app;
  ASSERT_TRUE(app.up(kLogin) && app.serving()) << app.error();
  Sandbox& sb = app.sandbox();
  OtherSite site(sb);
  ASSERT_TRUE(site.up());
  const std::string before = targets(sb);
  // The owner's session is open in the browser the other site's page runs in.
  const char* http = "http://192.0.2.10";
  runOrigins(app,
             "forged --login Admin:adminpass1" + forged(OtherSite::kPage, http, "picture") +
                 forged(OtherSite::kPage, http, "lockout") + forged(kFilePage, http, "picture") +
                 forged(kFilePage, http, "name"),
             "forged-login");
  EXPECT_EQ(targets(sb), before);
  app.down(::testing::Test::HasFailure());
}

}  // namespace
