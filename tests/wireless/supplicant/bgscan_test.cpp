// Background scan "simple" on the event loop's timers (the relative clock stepped by the test),
// with a back-end that records the signal monitor and answers the signal poll; the wake-on-WLAN
// trigger parser; the driver flag names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/driver_flags.h"
#include "iface_fixture.h"
#include "supplicant/bgscan.h"
#include "supplicant/scan.h"

namespace {

std::vector<std::string> monitorCalls;
int polledSignal;

// The scans the module asks for: their count, the last one's SSID and frequencies.
struct Queued {
  int count;
  std::string ssid;
  std::vector<int> freqs;
} queued;
int recordScan(wpa_iface*, const wpa_scan_params* params) {
  queued.count++;
  queued.ssid.assign(reinterpret_cast<const char*>(params->ssids[0].ssid), params->ssids[0].ssid_len);
  queued.freqs.clear();
  for (const int* f = params->freqs; f && *f; f++) queued.freqs.push_back(*f);
  return 0;
}

int recordMonitor(void*, int threshold, int hysteresis) {
  monitorCalls.push_back(std::to_string(threshold) + "/" + std::to_string(hysteresis));
  return 0;
}
int pollSignal(void*, wpa_signal_info* info) {
  info->current_signal = polledSignal;
  return 0;
}

class Bgscan : public ifacetest::Iface {
 protected:
  void SetUp() override {
    Iface::SetUp();
    monitorCalls.clear();
    polledSignal = -80;
    driver.configure_signal_monitor = recordMonitor;
    driver.poll_signal = pollSignal;
    queued = {};
    bgscan_queue_scan = recordScan;
    network = addNetwork("lab");
    network->scan_freq = static_cast<int*>(calloc(3, sizeof(int)));
    network->scan_freq[0] = 2412;
    network->scan_freq[1] = 2437;
  }
  void TearDown() override {
    Iface::TearDown();
    bgscan_queue_scan = wpa_iface_queue_scan;
  }
  bgscan_simple* simple() {
    auto* record = static_cast<bgscan_active*>(iface.bgscan_priv);
    return record ? static_cast<bgscan_simple*>(record->data) : nullptr;
  }
  // Steps the clock by whole seconds and runs what fell due.
  void after(int seconds) {
    wpa_os_advance_rel_time(seconds * 1000000LL);
    runTimers(1000);
  }
  wpa_network* network = nullptr;
};

TEST_F(Bgscan, ParametersAndModuleNames) {
  struct Case {
    const char* text;
    int result, shortInterval = 0, threshold = 0, longInterval = 0, maxShort = 0;
  } cases[] = {
      {"simple:30:-45:300", 0, 30, -45, 300, 11},
      {"simple:30", 0, 30, 0, 30, 2},
      {"sim:0:-70:-5", 0, 30, -70, 30, 2},
      {"simple", 0, 30, 0, 30, 2},
      {"simple:30:-45", -1},
      {"learn:30", -1},
      {"simplex:30", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bgscan_init(&iface, network, c.text), c.result);
    if (c.result) {
      EXPECT_EQ(simple(), nullptr);
      continue;
    }
    ASSERT_NE(simple(), nullptr);
    EXPECT_EQ(simple()->short_interval, c.shortInterval);
    EXPECT_EQ(simple()->signal_threshold, c.threshold);
    EXPECT_EQ(simple()->long_interval, c.longInterval);
    EXPECT_EQ(simple()->max_short_scans, c.maxShort);
    bgscan_deinit(&iface);
  }
  EXPECT_EQ(bgscan_init(&iface, network, nullptr), -1);
  // The signal monitor follows the threshold: on at the start, off at the end.
  EXPECT_EQ(monitorCalls, (std::vector<std::string>{"-45/4", "0/0", "-70/4", "0/0"}));
}

TEST_F(Bgscan, ShortScansUntilTheirCountThenTheLongInterval) {
  ASSERT_EQ(bgscan_init(&iface, network, "simple:30:-45:300"), 0);
  EXPECT_TRUE(bgscan_has_signal_monitor(&iface));
  EXPECT_EQ(simple()->scan_interval, 30);  // the signal is below the threshold
  for (int scan = 1; scan <= 12; scan++) {
    SCOPED_TRACE(scan);
    after(30);
    EXPECT_EQ(queued.count, scan);
    EXPECT_EQ(bgscan_notify_scan(&iface, nullptr), 0);  // the results go on to selection
    EXPECT_EQ(simple()->scan_interval, scan < 12 ? 30 : 300);
  }
  EXPECT_EQ(queued.ssid, "lab");
  EXPECT_EQ(queued.freqs, (std::vector<int>{2412, 2437}));
  after(30);
  EXPECT_EQ(queued.count, 12);  // nothing within the long interval
  after(270);
  EXPECT_EQ(queued.count, 13);
}

TEST_F(Bgscan, SignalStepsSwitchTheInterval) {
  polledSignal = -40;  // strong at the start: the long interval
  ASSERT_EQ(bgscan_init(&iface, network, "simple:30:-65:300"), 0);
  EXPECT_EQ(simple()->scan_interval, 300);
  after(5);
  // Weak: short scans, the first at once since the last lies more than a second back.
  bgscan_notify_signal_change(&iface, 0, -70, -95, 54000);
  EXPECT_EQ(simple()->scan_interval, 30);
  runTimers(1000);
  EXPECT_EQ(queued.count, 1);
  bgscan_notify_scan(&iface, nullptr);
  // Strong again: back to the long interval, the timer re-armed after it.
  bgscan_notify_signal_change(&iface, 1, -50, -95, 54000);
  EXPECT_EQ(simple()->scan_interval, 300);
  after(299);
  EXPECT_EQ(queued.count, 1);
  after(1);
  EXPECT_EQ(queued.count, 2);
  // Still weak at the short interval: a scan at once only when the last is over 10 s back.
  bgscan_notify_signal_change(&iface, 0, -70, -95, 54000);
  bgscan_notify_scan(&iface, nullptr);
  runTimers(1000);
  const int before = queued.count;
  bgscan_notify_signal_change(&iface, 0, -71, -95, 54000);
  runTimers(1000);
  EXPECT_EQ(queued.count, before);
  after(11);
  bgscan_notify_signal_change(&iface, 0, -72, -95, 54000);
  runTimers(1000);
  EXPECT_EQ(queued.count, before + 1);
}

TEST(WowlanTriggers, WordsMustBeKnownAndSupported) {
  wpa_wowlan_triggers capa{};
  capa.any = capa.disconnect = capa.rfkill_release = 1;
  struct Case {
    const char* text;
    bool parsed;
    uint8_t any = 0, disconnect = 0, rfkill = 0;
  } cases[] = {
      {"any", true, 1, 0, 0},
      {"disconnect\t any  rfkill_release", true, 1, 1, 1},
      {"", true, 0, 0, 0},
      {"any magic_pkt", false},  // known but not supported
      {"any anything", false},
      {"an", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    wpa_wowlan_triggers* t = wpa_parse_wowlan_triggers(c.text, &capa);
    ASSERT_EQ(t != nullptr, c.parsed);
    if (!t) continue;
    EXPECT_EQ(t->any, c.any);
    EXPECT_EQ(t->disconnect, c.disconnect);
    EXPECT_EQ(t->rfkill_release, c.rfkill);
    EXPECT_EQ(t->magic_pkt, 0);
    free(t);
  }
  EXPECT_EQ(wpa_parse_wowlan_triggers(nullptr, &capa), nullptr);
  EXPECT_EQ(wpa_parse_wowlan_triggers("any", nullptr), nullptr);
}

TEST(DriverFlags, OneNameTable) {
  const struct {
    uint64_t flag;
    const char* name;
  } cases[] = {{0x1, "DRIVER_IE"},          {0x10, "WIRED"},
               {0x80000000ULL, "AP_CSA"},   {0x100000000ULL, "MESH"},
               {0x20000000000ULL, "P2P_LISTEN_OFFLOAD"}, {0x40000000000ULL, "UNKNOWN"},
               {0x8000000000000000ULL, "UNKNOWN"}, {0x3, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(wpa_driver_flag_name(c.flag), c.name) << c.flag;
  char text[64];
  EXPECT_EQ(wpa_driver_flags_text(0x100000011ULL, text, sizeof text), 39);
  EXPECT_STREQ(text, "0000000100000011:\nDRIVER_IE\nWIRED\nMESH\n");
  // What does not fit is cut at the last whole line.
  EXPECT_EQ(wpa_driver_flags_text(0x100000011ULL, text, 30), 28);
  EXPECT_STREQ(text, "0000000100000011:\nDRIVER_IE\n");
}

}  // namespace
