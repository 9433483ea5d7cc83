#pragma once
// The browser tests' common part (browser_test.cpp, origins_test.cpp): Debian's headless
// chromium and playwright-core, which ./dev test installs, and a script of tests/web run with
// node from the sandbox's peer namespace (chromium.mjs is their common part).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "appliance.h"

namespace pmxtest::web {

inline constexpr const char* kChromium = "/usr/bin/chromium-headless-shell";
inline const std::string kModules = std::string(PMX_BUILD_DIR) + "/browser/node_modules";
// Login on, with the accounts of chromium.mjs.
inline constexpr const char* kLogin = "sessKeys = on\nadmin_pwd = adminpass1\nany_pwd = userpass12\n";

// CI installs both: a missing one is a broken set-up, not a reason to pass.
inline void requireBrowser() {
  ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing: ./dev test installs chromium";
  ASSERT_EQ(pmxtest::sh("command -v node >/dev/null"), 0)
      << "node is missing: the browser test needs Node.js 20";
  ASSERT_TRUE(std::filesystem::is_directory(kModules + "/playwright-core"))
      << "no " << kModules << "/playwright-core: ./dev test installs it with npm ci";
}

// The command line of the script of tests/web with playwright-core's folder and the arguments.
inline std::string nodeScript(const std::string& script, const std::string& arguments) {
  return "node " + shellQuote(source() + "/tests/web/" + script) + " --modules " +
         shellQuote(kModules) + " " + arguments;
}

}  // namespace pmxtest::web
