// The rfkill watch over a FIFO standing in for the rfkill device and a folder of symbolic links
// standing in for the sysfs class folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/rfkill.h"
#include "support/files.h"
#include "utils/eloop.h"

namespace {

namespace fs = std::filesystem;

// Every blocked or unblocked callback appends here, in order; SetUp clears it.
std::vector<std::string> calls;
void onBlocked(void*) { calls.push_back("blocked"); }
void onUnblocked(void*) { calls.push_back("unblocked"); }

// One 8-byte event: the switch index in host byte order, then type, operation, soft and hard
// state. Going by the test comments, type 1 is WLAN, operation 0 an add and 2 a change.
void writeEvent(int fd, uint32_t idx, uint8_t type, uint8_t op, uint8_t soft, uint8_t hard) {
  uint8_t ev[8];
  memcpy(ev, &idx, 4);
  ev[4] = type;
  ev[5] = op;
  ev[6] = soft;
  ev[7] = hard;
  ASSERT_EQ(write(fd, ev, 8), 8);
}

class Rfkill : public ::testing::Test {
 protected:
  // The tree links eth0's phy80211 and rfkill3's device to phy0, and rfkill4's device to phy1.
  // That makes rfkill3 the only switch of eth0's radio.
  void SetUp() override {
    calls.clear();
    fs::create_directories(root + "/class/ieee80211/phy0");
    fs::create_directories(root + "/class/ieee80211/phy1");
    fs::create_directories(root + "/class/net/eth0");
    fs::create_directories(root + "/class/rfkill/rfkill3");
    fs::create_directories(root + "/class/rfkill/rfkill4");
    fs::create_directory_symlink("../../ieee80211/phy0", root + "/class/net/eth0/phy80211");
    fs::create_directory_symlink("../../ieee80211/phy0", root + "/class/rfkill/rfkill3/device");
    fs::create_directory_symlink("../../ieee80211/phy1", root + "/class/rfkill/rfkill4/device");
    ASSERT_EQ(mkfifo((root + "/rfkill").c_str(), 0600), 0);
    // Opened read-write and non-blocking so the open does not wait for a reader and events can be
    // queued before the watch opens.
    writer = open((root + "/rfkill").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    rfkill_watch_set_paths((root + "/rfkill").c_str(), (root + "/class").c_str());
    ASSERT_EQ(eloop_init(), 0);
    cfg.blocked_cb = onBlocked;
    cfg.unblocked_cb = onUnblocked;
    strcpy(cfg.ifname, "eth0");
  }
  void TearDown() override {
    eloop_destroy();
    close(writer);
    rfkill_watch_set_paths(nullptr, nullptr);
  }
  // Runs the loop until the FIFO is drained (one event per readiness).
  void pump() {
    // A 100 ms timeout ends the run after the queued events have had their turns.
    eloop_add_timeout(0, 100000, [](void*, void*) { eloop_terminate(); }, nullptr, nullptr);
    eloop_run();
  }
  const pmxtest::TempDir temp{"rfkill-test-"};
  const std::string root = temp.path();
  int writer = -1;
  rfkill_config cfg{};
};

// Open reads the three events already queued. It keeps index 3, the WLAN switch of phy0, and takes
// its blocked state from soft 1. After that, only changes to index 3 whose state differs call
// back: unblocked once; the repeat, the other index and the add are passed over; then
// hard-blocked.
TEST_F(Rfkill, FindsTheInterfacesSwitchAndReportsEachChangeOnce) {
  writeEvent(writer, 4, 1, 0, 0, 0);  // another radio's switch
  writeEvent(writer, 3, 2, 0, 0, 0);  // not WLAN
  writeEvent(writer, 3, 1, 0, 1, 0);  // eth0's switch, soft-blocked
  rfkill_data* rf = rfkill_watch_open(&cfg);
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(rf->idx, 3);
  EXPECT_EQ(rfkill_watch_blocked(rf), 1);

  writeEvent(writer, 3, 1, 2, 0, 0);  // unblocked
  writeEvent(writer, 3, 1, 2, 0, 0);  // same state again
  writeEvent(writer, 4, 1, 2, 1, 0);  // another index
  writeEvent(writer, 3, 2, 0, 1, 1);  // an add, not a change
  writeEvent(writer, 3, 1, 2, 0, 1);  // hard-blocked
  pump();
  EXPECT_EQ(calls, (std::vector<std::string>{"unblocked", "blocked"}));
  EXPECT_EQ(rfkill_watch_blocked(rf), 1);
  rfkill_watch_close(rf);
}

// In each failure case open returns no watch and calls neither callback; a null watch counts as
// not blocked.
TEST_F(Rfkill, NoSwitchNoDeviceOrNoWirelessDeviceGiveNoWatch) {
  writeEvent(writer, 4, 1, 0, 0, 0);
  EXPECT_EQ(rfkill_watch_open(&cfg), nullptr);  // only another radio's switch
  writeEvent(writer, 3, 1, 0, 0, 0);
  strcpy(cfg.ifname, "eth1");  // no phy80211 link
  EXPECT_EQ(rfkill_watch_open(&cfg), nullptr);
  strcpy(cfg.ifname, "eth0");
  rfkill_watch_set_paths((root + "/missing").c_str(), (root + "/class").c_str());
  EXPECT_EQ(rfkill_watch_open(&cfg), nullptr);
  EXPECT_EQ(rfkill_watch_blocked(nullptr), 0);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
