// The configuration pages of the program in its sandbox, driven by curl, snmpget and the USB
// protocol client from the peer namespace (pages_cases.py): every page on products with and
// without its feature, the forms and their change classes, the port table with its release,
// the restarts and their exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "appliance.h"
#include "sandbox.h"

namespace {

using pmxtest::Sandbox;

// The program of one product, up and serving, the asan flavour's when built.
class Product {
public:
  Product(const std::string& product, int starts) : product_(product) {
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    sb_ = std::make_unique<Sandbox>(pmxtest::SandboxOptions{
        .product = product, .usb = true, .start = false,
        .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM), .starts = starts});
    ok_ = sb_->ok() && sb_->writeParams(pmxtest::web::kAddresses) && sb_->start() &&
          serving();
  }
  ~Product() {
    if (sb_) sb_->down();
  }

  bool ok() const { return ok_; }
  Sandbox& sandbox() { return *sb_; }
  bool serving() const {
    return sb_->waitPeer(
        "nc -z 192.0.2.10 9200 && curl -sf -o /dev/null http://192.0.2.10/start.html", 60000);
  }
  void runCase(const std::string& name) {
    std::string out;
    EXPECT_EQ(sb_->peer("PMX_PRODUCT=" + product_ + " python3 " + pmxtest::web::source() +
                            "/tests/pages/pages_cases.py " + sb_->root() + " " + name,
                        &out),
              0)
        << out << "\n--- pmx.err\n"
        << sb_->readFile("pmx.err");
  }
  std::string errors() const { return sb_->readFile("pmx.err"); }

private:
  std::string product_;
  std::unique_ptr<Sandbox> sb_;
  bool ok_ = false;
};

TEST(web_pages, FormsPortTableAndRestartOn353) {
  Product app("353", 2);
  ASSERT_TRUE(app.ok()) << app.errors();
  app.runCase("pages");
  app.runCase("forms");
  app.runCase("ports");
  app.runCase("devacc");
  app.runCase("checknow");
  // A restart-class change restarts the program with exit code 0.
  app.runCase("restart_page");
  ASSERT_TRUE(app.sandbox().waitStarts(2, false, 30000));
  EXPECT_EQ(app.sandbox().starts()[0].status, 0);
  EXPECT_FALSE(pmxtest::hasSanitizerReport(app.errors())) << app.errors();
}

TEST(web_pages, ColdRestartExitsWithTwo) {
  Product app("353", 1);
  ASSERT_TRUE(app.ok()) << app.errors();
  app.runCase("restart_cold");
  ASSERT_TRUE(app.sandbox().waitStarts(1, true, 30000));
  EXPECT_EQ(app.sandbox().starts()[0].status, 2);
}

TEST(web_pages, FeaturePagesOn365And330) {
  {
    Product relay("365", 1);
    ASSERT_TRUE(relay.ok()) << relay.errors();
    relay.runCase("pages");
    relay.runCase("relay_clear");
  }
  Product wired("330", 1);
  ASSERT_TRUE(wired.ok()) << wired.errors();
  wired.runCase("pages");
}

}  // namespace
