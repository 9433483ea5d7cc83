// The stand-ins for the VLAN driver and the PHY registers, in a network
// namespace of the test's own with a virtual cable eth0 <-> eth0p.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mii_port.h"
#include "platform/paths.h"
#include "platform/vlan_port.h"
#include "support/files.h"
#include "support/netns.h"

namespace {

using pmxtest::sh;
using pmxtest::shOut;

class NetDevStandIn : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root: unshare(CLONE_NEWNET)";
    sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p && ip link set eth0 up && "
                 "ip link set eth0p up"),
              0);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    sh("ip link del eth0 2>/dev/null");
  }
  int fd_ = -1;
};

TEST_F(NetDevStandIn, VlanIsAMacvlanNamedAsTheVlanDevice) {
  platform::VlanPort& vlan = platform::macvlanVlanPort();
  ASSERT_EQ(vlan.add(fd_, "eth0", 7), 0) << strerror(errno);
  std::string detail = shOut("ip -d link show eth0.7");
  EXPECT_NE(detail.find("eth0.7@eth0"), std::string::npos) << detail;
  EXPECT_NE(detail.find("macvlan mode bridge"), std::string::npos) << detail;
  // Its own MAC address, not the base interface's.
  const std::string mac7 = shOut("ip -br link show eth0.7 | awk '{print $3}'");
  EXPECT_EQ(mac7.size(), 18u) << mac7;
  EXPECT_NE(mac7, shOut("ip -br link show eth0 | awk '{print $3}'"));

  errno = 0;
  EXPECT_EQ(vlan.add(fd_, "eth0", 7), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(vlan.add(fd_, "nosuch0", 7), -1);
  EXPECT_EQ(vlan.add(fd_, "eth0", 4096), -1);
  EXPECT_EQ(errno, EINVAL);

  // Only a VLAN device is ever deleted.
  EXPECT_EQ(vlan.remove(fd_, "eth0"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vlan.remove(fd_, "lo"), -1);
  EXPECT_EQ(sh("ip link show eth0 >/dev/null"), 0);

  EXPECT_EQ(vlan.remove(fd_, "eth0.7"), 0) << strerror(errno);
  EXPECT_NE(sh("ip link show eth0.7 >/dev/null 2>&1"), 0);
  EXPECT_EQ(vlan.remove(fd_, "eth0.7"), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(NetDevStandIn, VlanDeviceCarriesAddressesAndTraffic) {
  platform::VlanPort& vlan = platform::macvlanVlanPort();
  ASSERT_EQ(vlan.add(fd_, "eth0", 5), 0) << strerror(errno);
  // The far end in a namespace of its own, as a peer on the cable.
  const std::string ns = "pmxt-vlan-" + std::to_string(getpid());
  struct Remove {
    std::string ns;
    ~Remove() { sh("ip netns del " + ns + " 2>/dev/null"); }
  } remove{ns};
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  EXPECT_EQ(sh("ip link set eth0p netns " + ns + " && ip -n " + ns +
               " addr add 198.51.100.1/24 dev eth0p && ip -n " + ns + " link set eth0p up"),
            0);
  EXPECT_EQ(sh("ip addr add 198.51.100.10/24 dev eth0.5 && ip link set eth0.5 up"), 0);
  EXPECT_EQ(sh("ip netns exec " + ns + " ping -c1 -W2 198.51.100.10 >/dev/null"), 0);
  EXPECT_EQ(vlan.remove(fd_, "eth0.5"), 0);
}

TEST_F(NetDevStandIn, PhyRegistersKeepWritesAndLinkFollowsTheCable) {
  const pmxtest::TempDir temp("pmx-mii.");
  const std::string root = temp.path();
  platform::setRoot(root);
  platform::MiiPort& mii = platform::simMiiPort();
  uint16_t v = 0;

  // Loopback bit sticks: two reads around a toggle differ.
  ASSERT_EQ(mii.read(fd_, "eth0", 4, 0, &v), 0);
  EXPECT_EQ(v, 0x1140);
  ASSERT_EQ(mii.write(fd_, "eth0", 4, 0, v ^ 0x4000), 0);
  ASSERT_EQ(mii.read(fd_, "eth0", 4, 0, &v), 0);
  EXPECT_EQ(v, 0x5140);
  // Registers are per PHY address.
  ASSERT_EQ(mii.read(fd_, "eth0", 5, 0, &v), 0);
  EXPECT_EQ(v, 0x1140);

  // The MMD window: address, then data without post-increment, then with it.
  struct Step {
    int reg;
    bool write;
    uint16_t value;
  };
  const Step steps[] = {
      {13, true, 0x0003}, {14, true, 0x0016}, {13, true, 0x4003}, {14, true, 0xbeef},
      {14, false, 0xbeef},  // function 1: same register again
      {13, true, 0x0003}, {14, false, 0x0016},
      {13, true, 0x8003}, {14, false, 0xbeef},  // function 2 steps on
      {13, true, 0x0003}, {14, false, 0x0017},
      {13, true, 0x0007}, {14, false, 0x0000},  // another device has its own address
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "reg " << s.reg << " value " << std::hex << s.value);
    if (s.write) {
      EXPECT_EQ(mii.write(fd_, "eth0", 4, s.reg, s.value), 0);
    } else {
      ASSERT_EQ(mii.read(fd_, "eth0", 4, s.reg, &v), 0);
      EXPECT_EQ(v, s.value);
    }
  }

  // Register 17 bit 10: the carrier of eth0 in this namespace.
  ASSERT_EQ(mii.read(fd_, "eth0", 4, 17, &v), 0);
  EXPECT_EQ(v, 0x400);
  sh("ip link set eth0p down");
  ASSERT_EQ(mii.read(fd_, "eth0", 4, 17, &v), 0);
  EXPECT_EQ(v, 0);
  sh("ip link set eth0p up");
  ASSERT_EQ(mii.read(fd_, "eth0", 4, 17, &v), 0);
  EXPECT_EQ(v, 0x400);
  // A PHY address held down by the file.
  std::filesystem::create_directories(root + "/sim");
  std::ofstream(root + "/sim/phy_down") << "0\n";
  ASSERT_EQ(mii.read(fd_, "eth0", 0, 17, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(mii.read(fd_, "eth0", 4, 17, &v), 0);
  EXPECT_EQ(v, 0x400);

  EXPECT_EQ(mii.read(fd_, "nosuch0", 4, 17, &v), -1);
  EXPECT_EQ(mii.read(fd_, "eth0", 32, 0, &v), -1);
  EXPECT_EQ(mii.write(fd_, "eth0", 1, 32, 0), -1);
}

}  // namespace
