// main's watch over the LAN link, as product 365 (relay, mail), in a network
// namespace of the test's own: eth0 is one end of a virtual cable whose other
// end, eth0p, the test plugs and pulls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/gpio.h"
#include "net/linkwatch.h"
#include "net/netif.h"
#include "notify/notify.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/netns.h"
#include "support/product_root.h"

namespace fs = std::filesystem;
using pmxtest::sh;
using namespace std::chrono_literals;

namespace {

class Appliance : public pmxtest::ProductRoot {
public:
  Appliance() : ProductRoot("365", true) {}
  void TearDown() override {
    gpioDevice.close();
    ProductRoot::TearDown();
  }

protected:
  void ready() override { gpioDevice.open(); }
};
::testing::Environment* const appliance = ::testing::AddGlobalTestEnvironment(new Appliance);

int32_t relayEvents() { return static_cast<IntParam*>(ptable::find("relay_eves"))->value(); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The queued link events, oldest first, as their ports.
std::vector<int32_t> linkEvents() {
  std::vector<int32_t> ports;
  if (!NotifyTask::lockQueue()) return ports;
  NotifyEventQueue& q = NotifyTask::queue();
  for (int n = 0; n < NOTIFY_QUEUE_SIZE; ++n) {
    const int i = (q.writeIndex + n) % NOTIFY_QUEUE_SIZE;
    if ((q.mailPending & (1u << i)) && q.entries[i].bits == NOTIFY_LINK) ports.push_back(q.entries[i].port);
  }
  q.mailPending = q.trapPending = 0;
  NotifyTask::unlockQueue();
  return ports;
}

class LinkWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root: unshare(CLONE_NEWNET)";
    sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p"), 0);
    lan_.setName("eth0");
    ASSERT_TRUE(lan_.openSocket());
    ptable::find("relay_ctrl")->set("stat", -1);
    ptable::find("relay_stat_net")->set("netoff", -1);
    static_cast<IntParam*>(ptable::find("relay_eves"))->setValue(0);
    product_ = productParams();
  }
  void TearDown() override {
    productParams() = product_;
    if (rebuilt_) {
      ptable::destroyAll();
      ptable::build();
      setRuntimeEnv();
    }
    fs::remove(platform::path("/sim/phy_down"));
    notifyTask.store(nullptr);
    sh("ip link del eth0 2>/dev/null");
  }
  // The cable, and the kernel's word on it a moment later.
  void cable(bool in) {
    sh(std::string("ip link set eth0p ") + (in ? "up" : "down"));
    ASSERT_TRUE(eventually([&] { return lan_.isRunning() == in; }));
  }

  // A wireless model whose wifi exists and is on: the table built again with a
  // wireless compatibility bit. (Products 330 and 357 hide wifi, so their ids
  // are taken only afterwards.)
  void wireless(uint32_t productId) {
    productParams().compat_id |= 0x200;
    ptable::destroyAll();
    ptable::build();
    setRuntimeEnv();
    rebuilt_ = true;
    productParams().product_id = productId;
    ASSERT_TRUE(params::isOn("wifi"));
  }
  // The PHY at phy0_addr reads "no link" while held down, whatever the cable says.
  static void phyDown(bool down) {
    if (!down) {
      fs::remove(platform::path("/sim/phy_down"));
      return;
    }
    fs::create_directories(platform::path("/sim"));
    std::ofstream(platform::path("/sim/phy_down")) << productParams().phy0_addr << "\n";
  }
  // waitForNetwork in a thread of its own; false when it has not returned after 10 s.
  static bool startUp(LinkWatch& watch, const std::function<void()>& meanwhile = {}) {
    std::atomic<bool> done{false};
    std::thread start([&] {
      watch.waitForNetwork();
      done = true;
    });
    if (meanwhile) meanwhile();
    const bool returned = eventually([&] { return done.load(); }, 10s);
    if (!returned) {
      // Still waiting: a link it cannot miss (357 asks no PHY) lets the thread end.
      sh("ip link set eth0p up");
      phyDown(false);
      productParams().product_id = 357;
    }
    start.join();
    return returned;
  }

  NetIf lan_;
  ProductParams product_{};
  bool rebuilt_ = false;
};

TEST_F(LinkWatchTest, StartWaitsForTheCableWithTheRelayOn) {
  // A device just made may report IFF_RUNNING for a moment after it comes up,
  // before the kernel has looked at its carrier.
  lan_.setUp();
  ASSERT_TRUE(eventually([&] { return !lan_.isRunning(); }));
  LinkWatch watch(lan_);
  std::atomic<bool> done{false};
  std::thread start([&] {
    watch.waitForNetwork();
    done = true;
  });
  // No cable: "network off" switched the relay on, and the start waits.
  EXPECT_TRUE(eventually([] { return relayEvents() == 0x2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(lan_.isUp());

  sh("ip link set eth0p up");
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  start.join();
  EXPECT_EQ(relayEvents(), 0x4);
  EXPECT_TRUE(watch.wiredLink());
  EXPECT_TRUE(watch.wiredPort());
  EXPECT_FALSE(watch.interfaceSwitchDue());
}

TEST_F(LinkWatchTest, LinkChangesReachNotifyAndRelay) {
  NotifyTask notify(false);
  notifyTask.store(&notify);
  linkEvents();
  sh("ip link set eth0 up");
  cable(true);
  LinkWatch watch(lan_);

  // The first look finds what the loop assumes: nothing to tell.
  watch.watchLink();
  EXPECT_EQ(watch.lastMask(), 0x10u);
  EXPECT_TRUE(linkEvents().empty());

  cable(false);
  watch.watchLink();
  EXPECT_EQ(linkEvents(), std::vector<int32_t>{0});
  EXPECT_EQ(relayEvents(), 0x2);
  watch.watchLink();
  EXPECT_TRUE(linkEvents().empty());

  cable(true);
  watch.watchLink();
  EXPECT_EQ(linkEvents(), std::vector<int32_t>{0x10});
  EXPECT_EQ(relayEvents(), 0x4);

  // Without an active Notify task the relay still follows.
  notifyTask.store(nullptr);
  cable(false);
  watch.watchLink();
  EXPECT_EQ(relayEvents(), 0x2);
}

// A wireless model with wifi on tries the wired link four times, a second
// apart, and goes on without it; a link that comes later makes the switch of
// interfaces due, and so does one that goes.
TEST_F(LinkWatchTest, WirelessModelTriesTheWiredLinkFourTimes) {
  wireless(365);
  sh("ip link set eth0 up");
  cable(true);
  phyDown(true);
  LinkWatch noLink(lan_);
  ASSERT_TRUE(startUp(noLink));
  EXPECT_FALSE(noLink.wiredLink());
  EXPECT_TRUE(noLink.wiredPort());
  EXPECT_FALSE(noLink.interfaceSwitchDue());
  phyDown(false);
  EXPECT_TRUE(noLink.interfaceSwitchDue());

  // Product 330 asks its PHY first; a link during the tries is taken.
  productParams().product_id = 330;
  phyDown(true);
  LinkWatch lateLink(lan_);
  ASSERT_TRUE(startUp(lateLink, [] {
    std::this_thread::sleep_for(1200ms);
    phyDown(false);
  }));
  EXPECT_TRUE(lateLink.wiredLink());
  EXPECT_TRUE(lateLink.wiredPort());
  EXPECT_FALSE(lateLink.interfaceSwitchDue());
  phyDown(true);
  EXPECT_TRUE(lateLink.interfaceSwitchDue());
}

// Product 330 without an answering PHY and product 357 never try the wired
// port: no link, and no switch of interfaces is ever due.
TEST_F(LinkWatchTest, WirelessModelsWithoutAWiredPort) {
  wireless(330);
  sh("ip link set eth0 up");
  cable(true);
  productParams().phy0_addr = 40;  // no PHY answers there
  for (uint32_t product : {330u, 357u}) {
    SCOPED_TRACE(product);
    productParams().product_id = product;
    LinkWatch watch(lan_);
    ASSERT_TRUE(startUp(watch));
    EXPECT_FALSE(watch.wiredPort());
    EXPECT_FALSE(watch.wiredLink());  // 357's link read would say yes
    EXPECT_FALSE(watch.interfaceSwitchDue());
  }
}

// What parameter changes read of the link (disp_lnk): the mask, or -1 when
// nothing can be read.
TEST_F(LinkWatchTest, ChangeEffectsReadTheLinkMask) {
  sh("ip link set eth0 up");
  cable(true);
  LinkEffects effects(lan_);
  EXPECT_EQ(effects.linkPorts(), 0x10);
  phyDown(true);
  EXPECT_EQ(effects.linkPorts(), 0);
  productParams().product_id = 357;
  EXPECT_EQ(effects.linkPorts(), -1);
  NetIf missing;
  missing.setName("nosuch0");
  ASSERT_TRUE(missing.openSocket());
  productParams().product_id = 365;
  EXPECT_EQ(LinkEffects(missing).linkPorts(), -1);
}

// A mask that cannot be read, or the model without a PHY to ask, is no change.
TEST_F(LinkWatchTest, NothingReadInventsNoChange) {
  NotifyTask notify(false);
  notifyTask.store(&notify);
  linkEvents();
  NetIf missing;
  missing.setName("nosuch0");
  ASSERT_TRUE(missing.openSocket());
  LinkWatch watch(missing);
  watch.watchLink();
  EXPECT_EQ(watch.lastMask(), 0x10u);
  EXPECT_TRUE(linkEvents().empty());
  EXPECT_EQ(relayEvents(), 0);

  productParams().product_id = 357;
  watch.watchLink();
  EXPECT_EQ(watch.lastMask(), 0x10u);
  EXPECT_TRUE(linkEvents().empty());
  EXPECT_EQ(relayEvents(), 0);
}

}  // namespace
