// main's watch over the LAN link, as product 365 (relay, mail), in a network
// namespace of the test's own: eth0 is one end of a virtual cable whose other
// end, eth0p, the test plugs and pulls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/gpio.h"
#include "maint/product.h"
#include "net/linkwatch.h"
#include "net/netif.h"
#include "notify/notify.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/netns.h"

namespace fs = std::filesystem;
using pmxtest::sh;
using namespace std::chrono_literals;

namespace {

class Appliance : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/pmx-linkwatch.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* src = std::getenv("PMX_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "PMX_SOURCE_DIR (CTest sets it)";
    fs::copy(std::string(src) + "/tests/fixtures/products/365", root_, fs::copy_options::recursive);
    platform::setRoot(root_);
    platform::setSimulated(true);
    ptable::build();
    setRuntimeEnv();
    gpioDevice.open();
  }
  void TearDown() override {
    gpioDevice.close();
    ptable::destroyAll();
    platform::setRoot("/");
    fs::remove_all(root_);
  }
  std::string root_;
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
    notifyTask.store(nullptr);
    sh("ip link del eth0 2>/dev/null");
  }
  // The cable, and the kernel's word on it a moment later.
  void cable(bool in) {
    sh(std::string("ip link set eth0p ") + (in ? "up" : "down"));
    ASSERT_TRUE(eventually([&] { return lan_.isRunning() == in; }));
  }

  NetIf lan_;
  ProductParams product_{};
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
