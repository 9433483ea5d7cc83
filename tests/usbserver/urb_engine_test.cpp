// The URB engine and the control requests against the program in its sandbox:
// each case of urb_cases.py runs from the peer namespace through the protocol
// client, driving the simulated USB host through its control socket. One
// sandbox serves every case; each case takes freshly enumerated devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sandbox.h"

namespace {

TEST(UrbEngine, CasesThroughTheClient) {
  pmxtest::Sandbox sb({.product = "353", .usb = true, .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(pmxtest::kSandboxAddress));
  ASSERT_TRUE(sb.start()) << sb.error();
  const char* source = std::getenv("PMX_SOURCE_DIR");
  auto command = [&](const std::string& name) {
    return "python3 " + std::string(source ? source : ".") + "/tests/usbserver/urb_cases.py --root " +
           sb.root() + " " + name;
  };
  ASSERT_TRUE(sb.waitPeer(command("ready"), 30000)) << "the program did not list the test device";
  for (const char* name : {"bulk_loopback", "endpoint_queue", "cancel", "unlink", "stall", "unplug",
                           "isochronous", "non_holder", "holder_control", "quirks", "refusals", "memory",
                           "usb_client"}) {
    std::string out;
    EXPECT_EQ(sb.peer(command(name), &out), 0) << name << ":\n" << out;
  }
}

}  // namespace
