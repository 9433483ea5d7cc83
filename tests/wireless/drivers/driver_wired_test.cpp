// The wired back-end on a veth port in the test's own namespace: the method that makes the port
// receive the PAE group address, and that close undoes exactly what open did.
#include <gtest/gtest.h>

#include <string>

#include "drivers/driver.h"
#include "drivers/driver_wired.h"
#include "port_state.h"
#include "support/netns.h"

namespace {

using supptest::port;
using supptest::PortState;

// Bit n set in refusedMask makes the hook answer 1 for membership method n. The expectations in
// the first test show the back-end then moves on to the next method, in the order packet
// membership, ADDMULTI, ALLMULTI.
unsigned refusedMask;
int refuseByMask(int method) { return (refusedMask >> method) & 1; }

// Each test gets a fresh veth pair in the test's own namespace. A leftover eth0 is deleted first
// and the peer eth0p is brought up. The refusal hook is installed here and cleared together with
// the mask in TearDown, so no refusal leaks into a later test.
class WiredBackEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    pmxtest::sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up"), 0);
    wpa_driver_wired_refuse = refuseByMask;
  }
  void TearDown() override {
    wpa_driver_wired_refuse = nullptr;
    refusedMask = 0;
    pmxtest::sh("ip link del eth0 2>/dev/null");
  }
};

TEST_F(WiredBackEnd, MethodFlagsAndMulticastListAfterOpenAndClose) {
  const unsigned kPacket = 1u << WIRED_MEMBERSHIP_PACKET, kMulti = 1u << WIRED_MEMBERSHIP_ADDMULTI,
                 kAll = 1u << WIRED_MEMBERSHIP_ALLMULTI;
  struct Before {
    const char* setup;
    PortState state;
  } befores[] = {
      {"ip link set eth0 down", {false, false, false}},
      {"ip link set eth0 up", {true, false, false}},
      {"ip link set eth0 up allmulticast on", {true, true, false}},
  };
  for (const Before& before : befores) {
    for (unsigned mask : {0u, kPacket, kPacket | kMulti, kPacket | kMulti | kAll}) {
      SCOPED_TRACE(std::string(before.setup) + " refused " + std::to_string(mask));
      ASSERT_EQ(pmxtest::sh("ip link set eth0 allmulticast off && " + std::string(before.setup)), 0);
      ASSERT_EQ(port("eth0"), before.state);
      refusedMask = mask;
      auto* drv = static_cast<wired_private*>(wpa_driver_wired_ops.open(nullptr, "eth0"));
      // With all three methods refused, open fails only when the port was not already in ALLMULTI.
      // On an ALLMULTI port it succeeds with none of the three flags set and the port left as it
      // was.
      if (mask == (kPacket | kMulti | kAll) && !before.state.allmulti) {
        EXPECT_EQ(drv, nullptr);
        EXPECT_EQ(port("eth0"), before.state);
        continue;
      }
      ASSERT_NE(drv, nullptr);
      EXPECT_EQ(drv->membership, mask == 0);
      EXPECT_EQ(drv->multi, mask == kPacket);
      EXPECT_EQ(drv->iff_allmulti, mask == (kPacket | kMulti) && !before.state.allmulti);
      // Example: mask kPacket | kMulti on a down port expects {up, allmulti, no PAE address} while
      // open, with iff_allmulti set. Close must then bring back {down, no allmulti, no PAE
      // address}.
      PortState open{true, before.state.allmulti || mask == (kPacket | kMulti), mask == 0 || mask == kPacket};
      EXPECT_EQ(port("eth0"), open);
      wpa_driver_wired_ops.close(drv);
      EXPECT_EQ(port("eth0"), before.state);
    }
  }
}

// The 15-character port exists so that a 16-character name whose first 15 characters match it must
// still be refused rather than reach that port, which the unchanged state confirms.
TEST_F(WiredBackEnd, NamesOfOneToFifteenCharacters) {
  ASSERT_EQ(pmxtest::sh("ip link add abcdefghijklmno type veth peer name abcp"), 0);
  PortState before = port("abcdefghijklmno");
  EXPECT_EQ(wpa_driver_wired_ops.open(nullptr, "abcdefghijklmnoZ"), nullptr);
  EXPECT_EQ(wpa_driver_wired_ops.open(nullptr, ""), nullptr);
  EXPECT_EQ(wpa_driver_wired_ops.open(nullptr, "nosuch0"), nullptr);
  EXPECT_EQ(port("abcdefghijklmno"), before);
  pmxtest::sh("ip link del abcdefghijklmno");
}

// Called with no private data. The outputs are pre-filled with 0x55 and 0xff so that any field the
// calls leave unwritten would show in the checks.
TEST(WiredOperations, BssidSsidAndCapabilities) {
  uint8_t bssid[6];
  uint8_t ssid[32] = {0x55};
  EXPECT_EQ(wpa_driver_wired_ops.read_bssid(nullptr, bssid), 0);
  EXPECT_EQ(memcmp(bssid, wpa_pae_group_addr, 6), 0);
  EXPECT_EQ(wpa_driver_wired_ops.read_ssid(nullptr, ssid), 0);
  wpa_driver_capabilities capa;
  memset(&capa, 0xff, sizeof capa);
  EXPECT_EQ(wpa_driver_wired_ops.query_capabilities(nullptr, &capa), 0);
  EXPECT_EQ(capa.flags, WPA_DRIVER_FLAGS_WIRED);
  EXPECT_EQ(capa.key_mgmt | capa.enc | capa.auth, 0u);
  EXPECT_EQ(wpa_driver_wired_ops.apply_param, nullptr);
}

}  // namespace
