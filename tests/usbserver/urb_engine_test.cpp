// The URB engine and the control requests against the program in its sandbox:
// each case of urb_cases.py runs from the peer namespace through the protocol
// client, driving the simulated USB host through its control socket. One
// instance serves every case (each takes freshly enumerated devices); the
// program is the asan flavour's when it was built, and a sanitizer report fails
// the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sandbox.h"

namespace {

TEST(UrbEngine, CasesThroughTheClient) {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  // The instance folder is ours, so the program's standard error outlives the stop.
  const pmxtest::TempDir folder{"pmx-urbtest."};
  const std::string source = std::getenv("PMX_SOURCE_DIR") ? std::getenv("PMX_SOURCE_DIR") : ".";
  {
    pmxtest::Sandbox sb({.dir = folder.path(), .product = "353", .usb = true, .start = false,
                         .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM)});
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.writeParams(pmxtest::kSandboxAddress));
    ASSERT_TRUE(sb.start()) << sb.error();
    auto command = [&](const std::string& name) {
      return "python3 " + source + "/tests/usbserver/urb_cases.py --root " + sb.root() + " " + name;
    };
    ASSERT_TRUE(sb.waitPeer(command("ready"), 60000)) << sb.readFile("pmx.err");
    for (const char* name : {"bulk_loopback", "endpoint_queue", "cancel", "unlink", "stall", "unplug",
                             "isochronous", "non_holder", "holder_control", "quirks", "bad_configuration",
                             "refusals", "memory", "failure_mid_transfer", "short_out_data",
                             "dropped_by_another_session", "usb_client"}) {
      std::string out;
      EXPECT_EQ(sb.peer(command(name), &out), 0) << name << ":\n" << out;
    }
    EXPECT_TRUE(sb.down());
    const std::string err = sb.readFile("pmx.err");
    EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
    const auto starts = sb.starts();
    ASSERT_EQ(starts.size(), 1u) << sb.readFile("sandbox.log");
    EXPECT_EQ(starts[0].status, 0) << err;
  }
}

}  // namespace
