// ./dev usb against a process that holds the simulated USB host.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "child.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string source = PMX_SOURCE;

// Each test gets a fresh root holding the USB fixture and product 353, with the probe process
// holding the simulated host over it; SetUp waits up to 5 s (500 polls of 10 ms) for its "ready"
// line.
struct DevUsb : ::testing::Test {
  const pmxtest::TempDir temp{"pmx-devusb-"};
  const std::string root = temp.path();
  std::unique_ptr<Child> host;

  void SetUp() override {
    fs::copy(source + "/tests/fixtures/usb/root", root, fs::copy_options::recursive);
    fs::copy(source + "/tests/fixtures/products/353", root, fs::copy_options::recursive);
    host = std::make_unique<Child>(std::vector<std::string>{PMX_PROBE},
                                   std::vector<std::string>{"PMX_SIM=1", "PMX_ROOT=" + root});
    for (int i = 0; i < 500 && host->out().find("ready") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(host->out().find("ready"), std::string::npos) << host->err();
  }
  void TearDown() override {
    // The host process is stopped with SIGTERM and must exit 0.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(10s), 0);
  }
  // The exit code; the output in out.
  int usb(const std::vector<std::string>& args, std::string& out) {
    // ./dev usb with the same PMX_ROOT reaches the host through that root; out joins standard
    // output and error.
    std::vector<std::string> argv{source + "/dev", "usb"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {"PMX_ROOT=" + root});
    int rc = c.wait(30s);
    out = c.out() + c.err();
    return rc;
  }
};

// Exit codes: 0 for a done command, 1 for a refused one (unplugging what is not plugged, an
// unknown verb) and 2 when no host answers.
TEST_F(DevUsb, DrivesTheSimulatedHost) {
  std::string out;
  ASSERT_EQ(usb({"list"}, out), 0) << out;
  EXPECT_NE(out.find("testdev 1-1.7 dev "), std::string::npos) << out;
  ASSERT_EQ(usb({"table"}, out), 0) << out;
  EXPECT_NE(out.find("records 40 hub level limit 2"), std::string::npos) << out;
  EXPECT_NE(out.find("port 1 bus 1"), std::string::npos) << out;
  EXPECT_NE(out.find("product \"Inkline 200\""), std::string::npos) << out;
  ASSERT_EQ(usb({"unplug", "printer"}, out), 0) << out;
  EXPECT_EQ(out, "ok\n");
  ASSERT_EQ(usb({"table"}, out), 0) << out;
  EXPECT_NE(out.find("state 1 port 1 "), std::string::npos) << out;  // gone
  EXPECT_EQ(usb({"unplug", "printer"}, out), 1);
  EXPECT_EQ(out, "error: printer is not plugged\n");
  EXPECT_EQ(usb({"plug", "printer"}, out), 0) << out;
  EXPECT_EQ(usb({"counters", "testdev"}, out), 0) << out;
  EXPECT_NE(out.find("opens 1\n"), std::string::npos) << out;  // the scan read its descriptors
  EXPECT_EQ(usb({"frobnicate"}, out), 1);
  // Without the control socket under the root, ./dev usb finds no host.
  fs::remove(root + "/sim/usb.sock");
  EXPECT_EQ(usb({"list"}, out), 2);
  EXPECT_NE(out.find("no simulated USB host"), std::string::npos) << out;
}

}  // namespace
