// The web interface in a real browser: browser.mjs drives Debian's headless chromium through
// playwright-core from the sandbox's peer namespace, with login on, through the login, the
// administrator's pages, the logout and a user's refused page. It fails on an answer of 400 or
// more, a console or page error and template text left in a page; the screenshots of the pages
// go to <build>/screenshots/browser. ./dev test installs chromium and playwright-core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "appliance.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using pmxtest::shellQuote;
using pmxtest::web::Appliance;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kModules = std::string(PMX_BUILD_DIR) + "/browser/node_modules";
const std::string kScreenshots = std::string(PMX_BUILD_DIR) + "/screenshots/browser";

TEST(web_browser, LoginPagesLogoutAndRefusalInChromium) {
  // CI installs both: a missing one is a broken set-up, not a reason to pass.
  ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing: ./dev test installs chromium";
  ASSERT_EQ(pmxtest::runShell("command -v node >/dev/null"), 0)
      << "node is missing: the browser test needs Node.js 20";
  ASSERT_TRUE(fs::is_directory(kModules + "/playwright-core"))
      << "no " << kModules << "/playwright-core: ./dev test installs it with npm ci";

  Appliance app;
  ASSERT_TRUE(app.up("sessKeys = on\nadmin_pwd = adminpass1\nany_pwd = userpass12\n") &&
              app.serving())
      << app.error();
  std::string out;
  const int status = app.sandbox().peer(
      "node " + shellQuote(pmxtest::web::source() + "/tests/web/browser.mjs") + " --modules " +
          shellQuote(kModules) + " " + shellQuote(kScreenshots),
      &out);
  EXPECT_EQ(status, 0) << out;
  app.down(::testing::Test::HasFailure());
}

}  // namespace
