// The network interface object and the address setting against the kernel, in
// a network namespace of the test's own: eth0 is one end of a virtual cable
// whose other end, eth0p, stays in the same namespace (its state is the cable's).
// Runs as product 339 (four ports, VLANs, IPv6) on the simulated platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "core/gpio.h"
#include "core/task.h"
#include "net/ipv6route.h"
#include "net/netif.h"
#include "params/addrparam.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/product_root.h"

namespace fs = std::filesystem;
using pmxtest::sh;
using pmxtest::shOut;

namespace {

// The appliance root with product 339's identity, the parameter table and the
// GPIO stand-in, once per process.
class Appliance : public pmxtest::ProductRoot {
public:
  Appliance() : ProductRoot("339", true) {}
  void TearDown() override {
    gpioDevice.close();
    ProductRoot::TearDown();
  }

protected:
  void ready() override { gpioDevice.open(); }
};
const auto* const appliance =
    static_cast<Appliance*>(::testing::AddGlobalTestEnvironment(new Appliance));

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_EQ(p->validate(value), 1) << name << " = " << value;
  p->set(value, -1);
}

std::string paramText(const char* name) {
  char text[128] = {};
  if (Param* p = ptable::find(name)) p->getText(text, sizeof text);
  return text;
}

uint32_t v4(const char* text) { return IpAddr().fromText(text).ipv4(); }

using pmxtest::slurp;

// A registered task that is never started: the test reads its messages.
class Listener : public Task {
public:
  Listener() : Task("Listener") {}
  std::vector<uint32_t> drain() {
    while (pollMessage()) {
    }
    std::vector<uint32_t> out;
    out.swap(codes_);
    return out;
  }

protected:
  void run() override {}
  int onMessage(TaskMessage& msg) override {
    codes_.push_back(msg.code);
    return 0;
  }

private:
  std::vector<uint32_t> codes_;
};

class NetIfTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root: unshare(CLONE_NEWNET)";
    sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p && ip link set eth0 address "
                 "02:00:00:12:34:56 && ip link set eth0p up"),
              0);
    net_.setName("eth0");
    ASSERT_TRUE(net_.openSocket());
    ASSERT_TRUE(net_.setUp());
    ASSERT_TRUE(carrier(true));
    product_ = productParams();
  }
  // The kernel reports a carrier change a moment later.
  bool carrier(bool on) {
    for (int i = 0; i < 300; ++i) {
      if (net_.isRunning() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void cable(bool on) {
    sh(std::string("ip link set eth0p ") + (on ? "up" : "down"));
    ASSERT_TRUE(carrier(on));
  }
  void TearDown() override {
    productParams() = product_;
    net_.removeAllEntries();
    sh("ip link del eth0 2>/dev/null");
  }
  std::string addresses(const char* dev = "eth0") {
    return shOut(std::string("ip -o -4 addr show dev ") + dev + " | awk '{print $2, $4}'");
  }
  std::string ledJournal() { return slurp(appliance->root() + "/sim/gpio.log"); }

  NetIf net_;
  ProductParams product_{};
};

TEST(NetIfNames, VlanDeviceName) {
  struct Case {
    const char* base;
    int vlan, alias;
    const char* name;
  };
  const Case cases[] = {
      {"eth0", 5, -1, "eth0.5"},        {"eth0", 5, 0, "eth0.5:0"},
      {"eth0", -1, 0, "eth0:0"},        {"eth0", -1, -1, "eth0"},
      {"eth0", 4096, 99, "eth0.4096:99"}, {"eth0", 4097, 100, "eth0"},
      {"eth0", 0, 3, "eth0.0:3"},       {"wlan0", -7, -2, "wlan0"},
      // Each piece is cut to what fits in 16 bytes with the terminator.
      {"abcdefghijkl", 4000, 10, "abcdefghijkl.40"}, {"abcdefghijklmno", 1, 1, "abcdefghijklmno"},
  };
  for (const Case& c : cases) {
    char out[NetIf::kNameSize];
    NetIf::vlanDeviceName(out, c.base, c.vlan, c.alias);
    EXPECT_STREQ(out, c.name) << c.base << " " << c.vlan << " " << c.alias;
  }
}

TEST_F(NetIfTest, FlagsCarrierAndArpIgnore) {
  EXPECT_TRUE(net_.isUp(nullptr, true));
  EXPECT_TRUE(net_.isRunning());
  EXPECT_EQ(shOut("cat /proc/sys/net/ipv4/conf/all/arp_ignore /proc/sys/net/ipv4/conf/default/arp_ignore"),
            "1\n1\n");
  cable(false);
  EXPECT_TRUE(net_.isUp());
  EXPECT_FALSE(net_.isUp(nullptr, true));
  EXPECT_FALSE(net_.isRunning());
  ASSERT_TRUE(net_.setDown());
  EXPECT_FALSE(net_.isUp());
  EXPECT_FALSE(net_.isUp("nosuch0"));
  uint8_t mac[6];
  ASSERT_TRUE(net_.getHwAddress(mac));
  EXPECT_EQ(std::memcmp(mac, "\x02\x00\x00\x12\x34\x56", 6), 0);
}

TEST_F(NetIfTest, SetAddressReportsWhatTheDeviceHoldsAndWhoHearsOfIt) {
  Listener listener;
  IpAddr got;
  EXPECT_FALSE(net_.getAddress(got));

  // A first address: no message, the LED shows a usable address.
  EXPECT_TRUE(net_.setAddress(IpAddr::v4(192, 0, 2, 10)));
  EXPECT_TRUE(net_.getAddress(got));
  EXPECT_STREQ(got.text(), "192.0.2.10");
  EXPECT_TRUE(listener.drain().empty());
  EXPECT_NE(ledJournal().find("led 0x00000002 0x00000005 0x000003ff 0x00000001 0x000000fa\n"),
            std::string::npos)
      << ledJournal();

  // The same again changes nothing at all.
  const std::string journal = ledJournal();
  EXPECT_TRUE(net_.setAddress(IpAddr::v4(192, 0, 2, 10)));
  EXPECT_TRUE(listener.drain().empty());
  EXPECT_EQ(ledJournal(), journal);

  // A new one replaces it and tells every task; a link-local one is no usable address.
  EXPECT_TRUE(net_.setAddress(IpAddr::v4(169, 254, 7, 9)));
  EXPECT_EQ(listener.drain(), std::vector<uint32_t>{MSG_ADDRESS_CHANGED});
  EXPECT_EQ(addresses(), "eth0 169.254.7.9/16\n");
  EXPECT_NE(ledJournal().find("led 0x00000002 0x00000015 0x000003ff 0x00000001 0x000000fa\n"),
            std::string::npos)
      << ledJournal();

  // 0.0.0.0 removes it: that is success.
  EXPECT_TRUE(net_.setAddress(ipAnyV4));
  EXPECT_EQ(addresses(), "");
  EXPECT_EQ(listener.drain(), std::vector<uint32_t>{MSG_ADDRESS_CHANGED});
  // An address the kernel refuses, on a device that does not exist: failure.
  EXPECT_FALSE(net_.setAddress(IpAddr::v4(192, 0, 2, 10), "nosuch0"));
  EXPECT_FALSE(net_.setAddress(IpAddr::v4(224, 0, 0, 5)));
  EXPECT_EQ(addresses(), "");

  // Masks: one the value type refuses never reaches the kernel.
  ASSERT_TRUE(net_.setAddress(IpAddr::v4(10, 1, 2, 3)));
  EXPECT_FALSE(net_.setNetmask(IpAddr::v4(255, 255, 255, 1)));
  EXPECT_EQ(addresses(), "eth0 10.1.2.3/8\n");
  EXPECT_TRUE(net_.setNetmask(IpAddr::v4(255, 255, 240, 0)));
  EXPECT_EQ(addresses(), "eth0 10.1.2.3/20\n");
}

TEST_F(NetIfTest, RoutesOnTheInterfaceAndOnVlanDevices) {
  ASSERT_TRUE(net_.setAddress(IpAddr::v4(192, 0, 2, 10)));
  ASSERT_TRUE(net_.setNetmask(IpAddr::v4(255, 255, 255, 0)));
  EXPECT_TRUE(IpAddr::v4(192, 0, 2, 1).applyAsGateway(net_, false));
  EXPECT_NE(shOut("ip route").find("default via 192.0.2.1 dev eth0 \n"), std::string::npos)
      << shOut("ip route");
  // A new gateway replaces the default route.
  EXPECT_TRUE(IpAddr::v4(192, 0, 2, 254).applyAsGateway(net_, false));
  EXPECT_EQ(shOut("ip route show default"), "default via 192.0.2.254 dev eth0 \n");

  // The VLAN device's route carries metric 5, which the kernel keeps as 4.
  ASSERT_TRUE(net_.configureEntry(1, v4("198.51.100.10"), v4("255.255.255.0"), v4("198.51.100.1"), 7));
  EXPECT_EQ(shOut("ip route show default"),
            "default via 192.0.2.254 dev eth0 \ndefault via 198.51.100.1 dev eth0.7 metric 4 \n");

  EXPECT_TRUE(net_.deleteDefaultRoute(0));
  EXPECT_EQ(shOut("ip route show default"), "default via 198.51.100.1 dev eth0.7 metric 4 \n");
  // A zero gateway deletes nothing and adds a route without one.
  EXPECT_TRUE(IpAddr::v4(192, 0, 2, 1).applyAsGateway(net_, false));
  EXPECT_TRUE(ipAnyV4.applyAsGateway(net_, false));
  EXPECT_EQ(shOut("ip route show default dev eth0"), "default scope link \ndefault via 192.0.2.1 \n");
  EXPECT_NE(shOut("ip route show default").find("eth0.7"), std::string::npos);
}

TEST_F(NetIfTest, VlanEntriesShareTheDeviceAndKeepTheirAliases) {
  Listener listener;
  const uint32_t mask = v4("255.255.255.0");
  // Two users of VLAN 7: the first gets the device, the second an alias on it.
  ASSERT_TRUE(net_.configureEntry(1, v4("198.51.100.10"), mask, 0, 7));
  ASSERT_TRUE(net_.configureEntry(2, v4("198.51.100.20"), mask, 0, 7));
  EXPECT_EQ(addresses("eth0.7"), "eth0.7 198.51.100.10/24\neth0.7 198.51.100.20/24\n");
  EXPECT_EQ(shOut("ip -o -4 addr show dev eth0.7 | grep -o 'eth0.7:0'"), "eth0.7:0\n");
  EXPECT_EQ(net_.entry(1).alias, -1);
  EXPECT_EQ(net_.entry(2).alias, 0);
  // An entry without VLAN is an alias of the interface itself.
  ASSERT_TRUE(net_.configureEntry(3, v4("203.0.113.5"), mask, 0, -1));
  EXPECT_EQ(shOut("ip -o -4 addr show dev eth0 | grep -o 'eth0:0'"), "eth0:0\n");
  // Unchanged: nothing happens.
  EXPECT_FALSE(net_.configureEntry(2, v4("198.51.100.20"), mask, 0, 7));
  EXPECT_FALSE(net_.removeEntry(4));

  // A third user, then the second changes: it takes the lowest free alias, so
  // the third's address stays where it is.
  ASSERT_TRUE(net_.configureEntry(4, v4("198.51.100.40"), mask, 0, 7));
  EXPECT_EQ(net_.entry(4).alias, 1);
  ASSERT_TRUE(net_.configureEntry(2, v4("198.51.100.21"), mask, 0, 7));
  EXPECT_EQ(net_.entry(2).alias, 0);
  EXPECT_EQ(addresses("eth0.7"),
            "eth0.7 198.51.100.10/24\neth0.7 198.51.100.40/24\neth0.7 198.51.100.21/24\n");

  // Removing the first user removes the device and with it the aliases' addresses:
  // their entries are free, so configuring them again sets them up again.
  ASSERT_TRUE(net_.removeEntry(1));
  EXPECT_NE(sh("ip link show eth0.7 >/dev/null 2>&1"), 0);
  EXPECT_EQ(net_.entry(2).address, 0u);
  EXPECT_EQ(net_.entry(4).address, 0u);
  ASSERT_TRUE(net_.configureEntry(2, v4("198.51.100.21"), mask, 0, 7));
  EXPECT_EQ(net_.entry(2).alias, -1);
  EXPECT_EQ(addresses("eth0.7"), "eth0.7 198.51.100.21/24\n");

  // An alias removed alone takes only its own address.
  ASSERT_TRUE(net_.removeEntry(3));
  EXPECT_EQ(addresses(), "");
  // None of this is the parameters' business: no message.
  EXPECT_TRUE(listener.drain().empty());
}

TEST_F(NetIfTest, ConfigureVlansFollowsTheParameters) {
  Listener listener;
  setParam("ip4vlan_on_1", "on");
  setParam("ip4vlan_addr_1", "198.51.100.10");
  setParam("ip4vlan_id_1", "7");
  setParam("ip4vlan_on_2", "on");
  setParam("ip4vlan_addr_2", "198.51.100.20");
  setParam("ip4vlan_id_2", "7");
  setParam("ip4vlan_on_3", "on");
  setParam("ip4vlan_addr_3", "0.0.0.0");  // no address: skipped
  EXPECT_EQ(net_.configureVlans(), 1);
  EXPECT_EQ(listener.drain(), std::vector<uint32_t>{MSG_NETWORK_CHANGED});
  EXPECT_EQ(addresses("eth0.7"), "eth0.7 198.51.100.10/24\neth0.7 198.51.100.20/24\n");
  EXPECT_EQ(net_.entry(3).address, 0u);

  // Unchanged parameters: nothing changes and nobody is told.
  EXPECT_EQ(net_.configureVlans(), 1);
  EXPECT_TRUE(listener.drain().empty());

  // Disabling the first of the two leaves the second's address on eth0.7.
  setParam("ip4vlan_on_1", "off");
  EXPECT_EQ(net_.configureVlans(), 1);
  EXPECT_EQ(listener.drain(), std::vector<uint32_t>{MSG_NETWORK_CHANGED});
  EXPECT_EQ(addresses("eth0.7"), "eth0.7 198.51.100.20/24\n");

  setParam("ip4vlan_on_2", "off");
  setParam("ip4vlan_on_3", "off");
  EXPECT_EQ(net_.configureVlans(), 1);
  EXPECT_NE(sh("ip link show eth0.7 >/dev/null 2>&1"), 0);
  listener.drain();

  // A product without VLANs does nothing.
  setParam("ip4vlan_on_1", "on");
  auto* features = static_cast<IntParam*>(ptable::find("sw_features"));
  const int32_t word = features->value();
  features->setValue(word & ~0x20000);
  EXPECT_EQ(net_.configureVlans(), 0);
  features->setValue(word);
  setParam("ip4vlan_on_1", "off");
  EXPECT_EQ(net_.entry(1).address, 0u);
}

TEST_F(NetIfTest, ApplyAddressRecordsAndPicksTheMask) {
  // With no ip_mask the class decides, and is recorded.
  setParam("ip_mask", "0.0.0.0");
  EXPECT_EQ(IpAddr::v4(10, 1, 2, 3).applyAsAddress(net_, "dhcp", true), 1);
  EXPECT_EQ(paramText("ip_addr"), "10.1.2.3");
  EXPECT_EQ(paramText("ip_mask"), "255.0.0.0");
  EXPECT_EQ(paramText("ip_setby"), "dhcp");
  EXPECT_EQ(addresses(), "eth0 10.1.2.3/8\n");
  // A set ip_mask applies to a routable address ...
  setParam("ip_mask", "255.255.255.0");
  EXPECT_EQ(IpAddr::v4(192, 0, 2, 10).applyAsAddress(net_, nullptr, true), 1);
  EXPECT_EQ(addresses(), "eth0 192.0.2.10/24\n");
  EXPECT_EQ(paramText("ip_setby"), "dhcp");
  // ... never to a link-local one.
  EXPECT_EQ(IpAddr::v4(169, 254, 7, 9).applyAsAddress(net_, "zconf", true), 1);
  EXPECT_EQ(paramText("ip_mask"), "255.255.0.0");
  EXPECT_EQ(addresses(), "eth0 169.254.7.9/16\n");
  // Class D and beyond: mask 0.0.0.0, which the interface is not given.
  EXPECT_EQ(IpAddr::v4(230, 1, 1, 1).applyAsNetmask(net_, false), 0);

  // IPv6 values are refused without any effect.
  IpAddr six;
  six.fromText("2001:db8::10");
  EXPECT_EQ(six.applyAsAddress(net_, "slp", true), 0);
  EXPECT_EQ(six.applyAsNetmask(net_, true), 0);
  EXPECT_EQ(six.applyAsGateway(net_, true), 0);
  EXPECT_EQ(paramText("ip_addr"), "169.254.7.9");
  EXPECT_EQ(paramText("ip_setby"), "zconf");

  // The kernel refusing the address does not keep it from being recorded.
  NetIf missing;
  missing.setName("nosuch0");
  ASSERT_TRUE(missing.openSocket());
  EXPECT_EQ(IpAddr::v4(192, 0, 2, 77).applyAsAddress(missing, "ping", true), 1);
  EXPECT_EQ(paramText("ip_addr"), "192.0.2.77");
  EXPECT_EQ(paramText("ip_setby"), "ping");

  // The link-local route clears ip_gate and routes without gateway.
  setParam("ip_gate", "192.0.2.1");
  EXPECT_TRUE(net_.setLinkLocalRoute());
  EXPECT_EQ(paramText("ip_gate"), "0.0.0.0");
  EXPECT_EQ(shOut("ip route show default"), "default dev eth0 scope link \n");
  ASSERT_TRUE(net_.setAddress(IpAddr::v4(192, 0, 2, 10)));
  EXPECT_FALSE(net_.setLinkLocalRoute());
}

// The wired port's set-up before the supplicant starts: a down/up bounce, then
// the routes of the recorded address.
TEST_F(NetIfTest, SetupIpRoutesTheRecordedAddress) {
  setParam("ip_addr", "192.0.2.10");
  setParam("ip_gate", "192.0.2.1");
  setParam("ipv6", "off");
  ASSERT_TRUE(net_.setAddress(IpAddr::v4(192, 0, 2, 10)));
  ASSERT_TRUE(net_.setNetmask(IpAddr::v4(255, 255, 255, 0)));
  EXPECT_TRUE(net_.setupIp());
  EXPECT_TRUE(net_.isUp());
  EXPECT_EQ(shOut("ip route show default"), "default via 192.0.2.1 dev eth0 \n");

  setParam("ip_addr", "169.254.7.9");
  ASSERT_TRUE(net_.setAddress(IpAddr::v4(169, 254, 7, 9)));
  EXPECT_TRUE(net_.setupIp());
  EXPECT_EQ(paramText("ip_gate"), "0.0.0.0");
  EXPECT_NE(shOut("ip route show default").find("default dev eth0 scope link"), std::string::npos);
  setParam("ipv6", "on");

  NetIf missing;
  missing.setName("nosuch0");
  ASSERT_TRUE(missing.openSocket());
  EXPECT_FALSE(missing.setupIp());
}

// main's address step at start-up: a set address with its gateway, then an
// empty ip_addr, which gets a ZeroConf address.
TEST_F(NetIfTest, StartUpAddressStep) {
  setParam("ipv6", "off");
  setParam("ip_addr", "192.0.2.10");
  setParam("ip_mask", "255.255.255.0");
  setParam("ip_gate", "192.0.2.1");
  testing::internal::CaptureStderr();
  configureAddress(net_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(addresses(), "eth0 192.0.2.10/24\n");
  EXPECT_EQ(shOut("ip route show default"), "default via 192.0.2.1 dev eth0 \n");
  EXPECT_NE(log.find("### Non Zeronf IP:192.0.2.10 setup default Gate:192.0.2.1 ###\n"),
            std::string::npos)
      << log;

  setParam("ip_addr", "0.0.0.0");
  setParam("ip_setby", "http");
  const char* const recorded[] = {"ip_addr", "ip_mask", "ip_gate", "ip_setby"};
  for (const char* name : recorded) ptable::find(name)->takeModified();
  testing::internal::CaptureStderr();
  configureAddress(net_);
  log = testing::internal::GetCapturedStderr();
  const std::string address = paramText("ip_addr");
  ASSERT_EQ(address.rfind("169.254.", 0), 0u) << address;
  EXPECT_EQ(addresses(), "eth0 " + address + "/16\n");
  EXPECT_EQ(paramText("ip_mask"), "255.255.0.0");
  EXPECT_EQ(paramText("ip_setby"), "zconf");
  EXPECT_EQ(paramText("ip_gate"), "0.0.0.0");
  EXPECT_EQ(shOut("ip route show default"), "default dev eth0 scope link \n");
  EXPECT_NE(log.find("### ZeroConf IP:" + address + " setup linklocal configuration ###\n"),
            std::string::npos)
      << log;
  // The address itself is no collected change, the rest is; a save writes them all.
  EXPECT_FALSE(ptable::find("ip_addr")->modified());
  EXPECT_TRUE(ptable::find("ip_mask")->modified());
  EXPECT_TRUE(ptable::find("ip_gate")->modified());
  EXPECT_TRUE(ptable::find("ip_setby")->modified());
  const std::string file = appliance->root() + "/etc/params.dat";
  ASSERT_EQ(ptable::save(file.c_str()), 0);
  EXPECT_NE(slurp(file).find(" ip_addr = " + address + "\n"), std::string::npos);
}

// The picker walks on from the last candidate of the process: each sequence
// from the start runs in a child process of its own.
std::vector<std::string> candidatesFromStart(NetIf& net, int count) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    IpAddr a;
    for (int i = 0; i < count; ++i) out += std::string(a.pickLinkLocal(net).text()) + "\n";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(NetIfTest, LinkLocalCandidatesFollowTheMac) {
  using V = std::vector<std::string>;
  EXPECT_EQ(candidatesFromStart(net_, 2), (V{"169.254.97.210", "169.254.205.1"}));
  // Without a readable MAC the bytes count as zero.
  NetIf none;
  none.setName("nosuch0");
  ASSERT_TRUE(none.openSocket());
  EXPECT_EQ(candidatesFromStart(none, 2), (V{"169.254.50.1", "169.254.189.83"}));

  // Every candidate lies in 169.254.1.1 .. 169.254.253.253, whatever came before.
  IpAddr a;
  for (int i = 0; i < 300; ++i) {
    a.pickLinkLocal(i % 3 ? net_ : none);
    const uint32_t w = ntohl(a.ipv4());
    ASSERT_EQ(w >> 16, 0xa9feu);
    ASSERT_GE((w >> 8) & 0xff, 1u);
    ASSERT_LE((w >> 8) & 0xff, 253u);
    ASSERT_GE(w & 0xff, 1u);
    ASSERT_LE(w & 0xff, 253u);
  }
}

TEST_F(NetIfTest, PhyLinkMaskByProduct) {
  ProductParams& product = productParams();
  uint32_t mask = 0xdead;
  EXPECT_TRUE(net_.linkPorts(&mask));
  EXPECT_EQ(mask, 0x10u);
  EXPECT_TRUE(net_.phyResponds());

  product.product_id = 353;
  EXPECT_TRUE(net_.linkPorts(&mask));
  EXPECT_EQ(mask, 0x11u);
  // The second connector without cable.
  fs::create_directories(appliance->root() + "/sim");
  std::ofstream(appliance->root() + "/sim/phy_down") << "0\n";
  EXPECT_TRUE(net_.linkPorts(&mask));
  EXPECT_EQ(mask, 0x10u);
  fs::remove(appliance->root() + "/sim/phy_down");
  cable(false);
  EXPECT_FALSE(net_.linkPorts(&mask));
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(net_.linkPorts(nullptr) == false);

  // Nothing to read: the mask stays as it was.
  mask = 0xdead;
  NetIf missing;
  missing.setName("nosuch0");
  ASSERT_TRUE(missing.openSocket());
  EXPECT_FALSE(missing.linkPorts(&mask));
  EXPECT_EQ(mask, 0xdeadu);
  // Product 357 has no PHY to ask.
  product.product_id = 357;
  EXPECT_TRUE(missing.linkPorts(&mask));
  EXPECT_EQ(mask, 0xdeadu);
}

// MMD accesses take four register steps each; two threads at it must each
// reach their own register.
TEST_F(NetIfTest, MmdAccessesDoNotInterleave) {
  std::atomic<int> wrong{0};
  auto worker = [&](int device, uint16_t base) {
    for (int i = 0; i < 3000; ++i) {
      uint16_t value = static_cast<uint16_t>(base + i);
      if (!net_.phyMmd(device, 0x20 + device, true, &value)) ++wrong;
      uint16_t back = 0;
      if (!net_.phyMmd(device, 0x20 + device, false, &back) || back != value) ++wrong;
      if (!net_.phyResponds()) ++wrong;
    }
  };
  std::thread a(worker, 3, 0x1000), b(worker, 7, 0x7000);
  uint32_t mask;
  for (int i = 0; i < 100; ++i) net_.linkPorts(&mask);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(NetIfTest, GratuitousArpFrame) {
  // The far end of the cable receives what eth0 sends.
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  ASSERT_GE(s, 0);
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_ARP);
  where.sll_ifindex = static_cast<int>(if_nametoindex("eth0p"));
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_TRUE(net_.sendGratuitousArp(IpAddr::v4(192, 0, 2, 10)));
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t frame[128];
  const ssize_t n = recv(s, frame, sizeof frame, 0);
  close(s);
  const uint8_t want[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x12, 0x34,
                            0x56, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x02,
                            0x02, 0x00, 0x00, 0x12, 0x34, 0x56, 192,  0,    2,    10,   0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 192,  0,    2,    10};
  ASSERT_EQ(n, 42);
  EXPECT_EQ(std::memcmp(frame, want, sizeof want), 0);

  NetIf missing;
  missing.setName("nosuch0");
  ASSERT_TRUE(missing.openSocket());
  EXPECT_FALSE(missing.sendGratuitousArp(IpAddr::v4(192, 0, 2, 10)));
}

TEST_F(NetIfTest, MulticastAndNicStatistics) {
  EXPECT_TRUE(net_.joinMulticast(ipMdnsGroup));
  EXPECT_NE(shOut("ip maddr show dev eth0").find("01:00:5e:00:00:fb"), std::string::npos);
  EXPECT_FALSE(net_.joinMulticast(ipMdnsGroup, 9));  // no eth0.9

  Buffer stats;
  ASSERT_TRUE(net_.ethtoolStats(stats));
  uint32_t head[3];
  std::memcpy(head, stats.storage, sizeof head);
  const uint32_t n = head[2];
  ASSERT_GT(n, 0u);
  EXPECT_EQ(stats.length, static_cast<int32_t>(20 + 40 * n));
  // veth names its peer's index among its statistics.
  bool found = false;
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = stats.storage + 12 + 32 * i;
    if (std::strncmp(name, "peer_ifindex", 32) != 0) continue;
    uint64_t value;
    std::memcpy(&value, stats.storage + 12 + 32 * n + 8 + 8 * i, sizeof value);
    EXPECT_EQ(value, if_nametoindex("eth0p"));
    found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(net_.ethtoolStats(stats, "nosuch0"));
  EXPECT_EQ(stats.storage, nullptr);
}

TEST_F(NetIfTest, Ipv6AddressRouteAndRouteList) {
  setParam("ipv6_addr", "2001:db8::10");
  setParam("ipv6_plen", "64");
  setParam("ipv6_gate", "2001:db8::1");
  setParam("ipv6_auto", "off");
  setIpv6Enabled(true);
  net_.configureIpv6();
  EXPECT_EQ(shOut("cat /proc/sys/net/ipv6/conf/eth0/autoconf /proc/sys/net/ipv6/conf/eth0/accept_ra"),
            "0\n0\n");
  EXPECT_NE(shOut("ip -6 addr show dev eth0").find("inet6 2001:db8::10/64"), std::string::npos);
  const std::string routes = shOut("ip -6 route show dev eth0");
  EXPECT_NE(routes.find("2001:db8::/64 metric 1 "), std::string::npos) << routes;

  struct Page : PageVarSink {
    std::vector<std::pair<std::string, std::string>> vars;
    void setVar(const char* name, const char* value) override { vars.emplace_back(name, value); }
  } page;
  ASSERT_EQ(fillIpv6GateList(net_, page), 0);
  ASSERT_FALSE(page.vars.empty());
  EXPECT_EQ(page.vars.back().first, "ipv6_gatelist_#");
  EXPECT_EQ(page.vars.back().second, std::to_string(page.vars.size() - 1));
  bool found = false;
  for (size_t i = 0; i + 1 < page.vars.size(); ++i) {
    EXPECT_EQ(page.vars[i].first, "ipv6_gatelist_" + std::to_string(i));
    found |= page.vars[i].second == "2001:db8::/64 </td><td> ::";
  }
  EXPECT_TRUE(found);

  // The parameters change; the shutdown removes what was applied.
  setParam("ipv6_addr", "2001:db8:1::99");
  setParam("ipv6_gate", "2001:db8:1::1");
  // (The route first: removing the address takes the kernel's route of that
  // prefix with it.)
  EXPECT_TRUE(net_.setIpv6Route(false));
  EXPECT_TRUE(net_.setIpv6Address(false));
  EXPECT_EQ(shOut("ip -6 addr show dev eth0").find("2001:db8::10"), std::string::npos);
  EXPECT_EQ(shOut("ip -6 route show dev eth0").find("metric 1 "), std::string::npos);

  // IPv6 off for the whole namespace, and on again.
  setIpv6Enabled(false);
  EXPECT_EQ(shOut("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
  setIpv6Enabled(true);
  EXPECT_EQ(shOut("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "0\n");
  setParam("ipv6_addr", "::");
  EXPECT_FALSE(net_.setIpv6Address(true));
}

TEST(Ipv6RouteLine, OnlyWholeLinesParse) {
  const std::string dest = "20010db8000000000000000000000000";
  const std::string zero = "00000000000000000000000000000000";
  const std::string good = dest + " 40 " + zero + " 00 " + zero +
                           " 00000001 00000001 00000000 00000001     eth0";
  Ipv6RouteLine r;
  ASSERT_TRUE(parseIpv6RouteLine(good.data(), good.size(), &r));
  EXPECT_EQ(r.prefixLength, 64);
  EXPECT_EQ(r.metric, 1u);
  EXPECT_EQ(r.flags, 1u);
  EXPECT_STREQ(r.device, "eth0");
  EXPECT_EQ(r.destination.s6_addr[1], 0x01);

  const std::string bad[] = {
      "",
      dest.substr(1) + good.substr(32),                               // 31 digits
      good + " extra",                                                // eleven fields
      good.substr(0, good.size() - 4),                                // no device
      dest + " 81 " + good.substr(36),                                // prefix above 128
      "2001zdb8000000000000000000000000" + good.substr(32),           // not hex
      good.substr(0, good.size() - 4) + "averyveryverylongdevicename",  // device does not fit
  };
  for (const std::string& line : bad) EXPECT_FALSE(parseIpv6RouteLine(line.data(), line.size(), &r)) << line;
}

TEST(ResolvConf, WrittenFromTheNameServiceParameters) {
  struct Case {
    const char* dns;
    const char* domain;
    const char* primary;
    const char* secondary;
    const char* gate;
    const char* text;
  };
  const char* head = "#\n# autogenerated resolv.conf file\n#\n";
  const Case cases[] = {
      {"off", "example.net", "192.0.2.53", "", "192.0.2.1",
       "#\n# DNS is disabled by parameter settings!\n#\n"},
      {"on", "example.net", "192.0.2.53", "192.0.2.54", "192.0.2.1",
       "search     example.net\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n"},
      {"on", "", "0.0.0.0", "192.0.2.54", "192.0.2.1", "nameserver 192.0.2.54\n"},
      {"on", "", "0.0.0.0", "0.0.0.0", "192.0.2.1",
       "#\n# take our gateway as fallback; better than nothing.\n#\nnameserver 192.0.2.1\n"},
      {"on", "example.net", "0.0.0.0", "0.0.0.0", "0.0.0.0", "search     example.net\n"},
      {"on", "", "0.0.0.0", "0.0.0.0", "0.0.0.0", ""},
  };
  const std::string file = appliance->root() + "/etc/resolv.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    setParam("dns", c.dns);
    ptable::find("dns_domain")->set(c.domain, -1);
    setParam("dns_primary", c.primary[0] ? c.primary : "0.0.0.0");
    setParam("dns_secondary", c.secondary[0] ? c.secondary : "0.0.0.0");
    setParam("ip_gate", c.gate);
    writeResolvConf();
    EXPECT_EQ(slurp(file), head + std::string(c.text));
  }
  // Nothing but the file is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(appliance->root() + "/etc"))
    entries += e.path().filename().string().rfind("resolv.conf", 0) == 0;
  EXPECT_EQ(entries, 1);
}

// Readers of resolv.conf see the old or the new file whole while two writers
// replace it.
TEST(ResolvConf, ReadersNeverSeeAPartialFile) {
  setParam("dns", "on");
  ptable::find("dns_domain")->set("example.net", -1);
  setParam("dns_primary", "192.0.2.53");
  setParam("dns_secondary", "0.0.0.0");
  writeResolvConf();
  const std::string file = appliance->root() + "/etc/resolv.conf";
  const std::string whole = slurp(file);
  std::atomic<bool> stop{false};
  std::thread w1([&] { while (!stop) writeResolvConf(); });
  std::thread w2([&] { while (!stop) writeResolvConf(); });
  int partial = 0;
  for (int i = 0; i < 2000; ++i) partial += slurp(file) != whole;
  stop = true;
  w1.join();
  w2.join();
  EXPECT_EQ(partial, 0);
}

}  // namespace
