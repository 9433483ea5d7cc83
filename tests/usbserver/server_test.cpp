// The USB server in its sandbox, driven only by the protocol client (tools/usbproto.py) from
// the peer namespace: the cases are in server_cases.py, each against its own instance. The
// program is the asan flavour's (AddressSanitizer and UBSan) when it was built; a report of
// either fails the case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "sandbox.h"

namespace {

std::string source() {
  const char* s = std::getenv("PMX_SOURCE_DIR");
  return s ? s : ".";
}

struct Instance {
  const char* product = "353";
  std::string params = "";       // lines added to the sandbox's address
  const char* plugged = nullptr; // the devices plugged at start; null: the fixture's list
};

class UsbServer : public ::testing::Test {
protected:
  void SetUp() override {
    // Leaks at the exit are not the subject here: the frame ends with tasks alive.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  }

  // Up and serving: the client's CAPABILITIES is answered.
  void up(const Instance& instance) {
    // An instance folder of the test's own: its logs outlive the stop.
    sb_ = std::make_unique<pmxtest::Sandbox>(pmxtest::SandboxOptions{
        .dir = temp_.emplace("pmx-usbserver-").path(), .product = instance.product, .usb = true,
        .start = false, .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM)});
    ASSERT_TRUE(sb_->ok()) << sb_->error();
    ASSERT_TRUE(sb_->writeParams(std::string(pmxtest::kSandboxAddress) + instance.params));
    if (instance.plugged) std::ofstream(sb_->path("/sim/usb/plugged")) << instance.plugged << "\n";
    ASSERT_TRUE(sb_->start()) << sb_->error();
    ASSERT_TRUE(sb_->waitPeer("python3 " + source() + "/tools/usb-client 192.0.2.10 caps", 60000))
        << sb_->readFile("pmx.err");
  }

  // Runs a case of server_cases.py (or another cases file) in the peer namespace.
  void runCase(const std::string& name, const char* cases = "server_cases.py") {
    std::string out;
    const int rc = sb_->peer("python3 " + source() + "/tests/usbserver/" + cases + " " +
                                 sb_->root() + " " + name,
                             &out);
    EXPECT_EQ(rc, 0) << out;
  }

  // After the stop: one start, ended with status 0, and no sanitizer report.
  void TearDown() override {
    if (!sb_) return;
    EXPECT_TRUE(sb_->down());
    const std::string err = sb_->readFile("pmx.err");
    EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
    const auto starts = sb_->starts();
    EXPECT_EQ(starts.size(), 1u) << sb_->readFile("sandbox.log");
    if (!starts.empty()) {
      EXPECT_EQ(starts[0].status, 0) << err;
    }
  }

  std::optional<pmxtest::TempDir> temp_;
  std::unique_ptr<pmxtest::Sandbox> sb_;
};

TEST_F(UsbServer, VersionAndPingAlsoFromASplitHeader) {
  up({});
  runCase("version_ping");
}

TEST_F(UsbServer, EdgeCasesOfListBodiesAndCommandCodes) {
  up({});
  runCase("edge_table");
}

TEST_F(UsbServer, DefaultFixtureListedWithBigEndianWords) {
  up({});
  runCase("list_default");
}

TEST_F(UsbServer, ConnectPortInfoAndTakeOver) {
  up({});
  runCase("connect_info");
}

TEST_F(UsbServer, DisconnectWithSwitchablePortPower) {
  up({.product = "353", .plugged = "hub-internal"});
  runCase("disconnect_power");
}

TEST_F(UsbServer, DisconnectWithoutSwitchablePortPower) {
  up({.product = "357", .plugged = "hub-internal"});
  runCase("disconnect_nopower");
}

TEST_F(UsbServer, WebReleaseAndRefusedConfigurationResetByTheWatchdog) {
  up({});
  runCase("release_and_configure");
}

TEST_F(UsbServer, SessionEndResetsBothPorts) {
  up({});
  runCase("two_ports");
}

TEST_F(UsbServer, HeartbeatTwoSeconds) {
  up({.params = "zem_heartbeat = 2\n"});
  runCase("heartbeat_two");
}

TEST_F(UsbServer, HeartbeatZeroKeepsSilentClients) {
  up({.params = "zem_heartbeat = 0\n"});
  runCase("heartbeat_zero");
}

TEST_F(UsbServer, SixtyOneSessionsAndASilentTlsPeer) {
  up({});
  runCase("sessions");
}

TEST_F(UsbServer, ListenersRebuiltOnNetworkChange) {
  up({});
  // The inodes of the listening sockets on 9200 and 9443.
  auto inodes = [&] {
    std::string out;
    sb_->exec("ss -ltneH", &out);
    std::set<std::string> found;
    const std::regex line(R"(:(9200|9443)\s.*ino:(\d+))");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) found.insert(m[1].str() + "/" + m[2].str());
    }
    return found;
  };
  const auto before = inodes();
  ASSERT_EQ(before.size(), 2u);
  runCase("reopen");
  const auto after = inodes();
  ASSERT_EQ(after.size(), 2u);
  for (const std::string& socket : after) EXPECT_EQ(before.count(socket), 0u) << socket;
}

// Port access rules, status parameters, LEDs and events (access_cases.py).

constexpr char kAccess[] = "access_cases.py";
// Notify takes events once a recipient wants device mails.
constexpr char kNotify[] = "mailto_1 = a@example.com\nnoti_dev_1 = on\n";

TEST_F(UsbServer, PortKeysByChallenge) {
  up({.params = "zem_accctrl_3 = key\nzem_keyval_3 = secret\nzem_accctrl_4 = key\n"});
  runCase("keys", kAccess);
}

TEST_F(UsbServer, IdListsOnConnectAndPortInfo) {
  up({.params = "zem_accctrl_8 = ids\nzem_vendprodIDs_8 = 04b4:1235,0bda:0151\n"
                "zem_accctrl_9 = ids\nzem_vendprodIDs_9 = 04B4:1235,0BDA:0151\n"});
  runCase("ids", kAccess);
}

TEST_F(UsbServer, TlsOnlyPortTakenFromItsHolderByARefusedPlainClient) {
  up({.params = std::string("zem_sec_1 = on\n") + kNotify});
  runCase("tls_only", kAccess);
}

TEST_F(UsbServer, PreResetOnlyForANewHolder) {
  up({.params = "zem_prereset_2 = on\n"});
  runCase("prereset", kAccess);
}

TEST_F(UsbServer, VlanBindingOfListAndTags) {
  up({.params = "ip4vlan_on_2 = on\nip4vlan_addr_2 = 198.51.100.10\nip4vlan_id_2 = 7\n"
                "zem_2vlan_2 = 2\nzem_tag_2 = two\nzem_2vlan_3 = 11\nzem_tag_3 = three\n"});
  runCase("vlan", kAccess);
}

TEST_F(UsbServer, CardQueryWithholdsPortOne) {
  up({});
  runCase("card", kAccess);
}

TEST_F(UsbServer, OwnerTextsAndDeviceTexts) {
  up({.params = "ipv6_addr = 2001:db8::10\nipv6_gate = 2001:db8::1\n"});
  runCase("owner", kAccess);
}

TEST_F(UsbServer, PortLedsCountersAndBeeper) {
  up({});
  runCase("leds", kAccess);
}

TEST_F(UsbServer, PowerOffAfterTheLastConnection) {
  up({.params = "zem_poffdura_2 = 25\n"});
  runCase("power_off", kAccess);
}

TEST_F(UsbServer, StatusLedOfAProductWithoutPortLeds) {
  up({.product = "346", .plugged = "hub-internal printer storage"});
  runCase("no_port_leds", kAccess);
}

TEST_F(UsbServer, TwoDevicesBehindAHubConnectedInLoops) {
  up({});
  runCase("hub", kAccess);
}

TEST_F(UsbServer, EventsAndRelayCodes) {
  up({.product = "365",
      .params = std::string("relay_ctrl = eve\nrelay_eve_ucon = any\nrelay_eve_udis = any\n"
                            "relay_eve_uact = any\nrelay_eve_udea = any\n") + kNotify,
      .plugged = "hub-internal printer"});
  runCase("events_relay", kAccess);
}

}  // namespace
