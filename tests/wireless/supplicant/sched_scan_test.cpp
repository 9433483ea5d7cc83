// The scheduled scan and the preferred-network offload on an interface whose back-end records the
// requests: when a scheduled scan is refused, the SSID rotation with its time-out on the stepped
// clock, the plan intervals, the match filters, and the offload's start, stop and restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctrl_iface/ctrl_iface.h"
#include "iface_fixture.h"
#include "supplicant/events.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::hexOf;

// Both stubs and the tests share these three globals; SetUp zeroes them, and fresh() calls SetUp,
// so each table case starts with no requests, no stops and starts that succeed.
std::vector<std::string> requests;  // "ssids=.. match=.. plans=.. freqs=.. flags=.."
// Counts recordStop calls; expire() and the tests compare it before and after a step to see
// whether the back-end was asked to stop.
int stops;
// The value recordStart returns, so a test can make the back-end refuse a start (-5 below) and see
// that code passed back unchanged.
int startResult;

// Flattens one start into a single comparable string: SSIDs in hex through hexOf, a zero-length
// SSID as "*", plans as interval:iterations, frequencies up to the 0 terminator, flags in decimal.
// For example, networks n1 and n2 give "ssids=6e31,6e32".
int recordStart(void*, wpa_scan_params* p) {
  std::string line = "ssids=";
  for (size_t i = 0; i < p->num_ssids; i++)
    line += (i ? "," : "") + (p->ssids[i].ssid_len ? hexOf(p->ssids[i].ssid, p->ssids[i].ssid_len) : std::string("*"));
  line += " match=";
  for (size_t i = 0; i < p->num_filter_ssids; i++)
    line += (i ? "," : "") + hexOf(p->filter_ssids[i].ssid, p->filter_ssids[i].ssid_len);
  line += " plans=";
  for (size_t i = 0; i < p->sched_scan_plans_num; i++)
    line += (i ? "," : "") + std::to_string(p->sched_scan_plans[i].interval) + ":" +
            std::to_string(p->sched_scan_plans[i].iterations);
  line += " freqs=";
  // A null list and a list whose first entry is 0 both leave "freqs=" empty; comparing with the
  // start pointer keeps a comma from leading the list.
  for (const int* f = p->freqs; f && *f; f++) line += (f == p->freqs ? "" : ",") + std::to_string(*f);
  line += " flags=" + std::to_string(p->flags);
  requests.push_back(line);
  return startResult;
}

// The stop is only counted, never reported: the tests send WPA_EVENT_SCHED_SCAN_STOPPED
// themselves, which lets them check what happens before and after that report.
int recordStop(void*) {
  stops++;
  return 0;
}

// Installs the recording stubs and small back-end limits (2 scheduled SSIDs, 4 match sets, 2
// plans, caps of 3600 s and 100 iterations) that the expected request strings depend on.
class SchedScan : public ifacetest::Iface {
 protected:
  void SetUp() override {
    Iface::SetUp();
    requests.clear();
    stops = 0;
    startResult = 0;
    driver.start_sched_scan = recordStart;
    driver.stop_sched_scan = recordStop;
    iface.sched_scan_supported = 1;
    iface.max_sched_scan_ssids = 2;
    iface.max_match_sets = 4;
    iface.max_sched_scan_plans = 2;
    iface.max_sched_scan_plan_interval = 3600;
    iface.max_sched_scan_plan_iterations = 100;
    iface.max_scan_ssids = 4;
    // With three normal scans the default start is accepted; the first test shows that two can
    // lead to a refusal.
    iface.normal_scans = 3;
    iface.wpa_state = WPA_DISCONNECTED;
  }
  // Networks n1, n2, ... (scan_ssid set unless listed in `plain`).
  void networks(int count, const std::vector<int>& plain = {}) {
    for (int i = 1; i <= count; i++) {
      wpa_network* n = addNetwork(("n" + std::to_string(i)).c_str());
      // std::find returns end() only when i is not listed, so only the listed networks get
      // scan_ssid 0.
      n->scan_ssid = std::find(plain.begin(), plain.end(), i) == plain.end();
    }
    // The list is rebuilt after adding networks so that selection sees them.
    wpa_config_rebuild_priority_list(conf);
  }
  void TearDown() override {
    // Frees what the tests allocate (plans parsed by wpa_parse_sched_scan_plans, the PNO frequency
    // list) and nulls the pointers before the base teardown.
    free(iface.sched_scan_plans);
    free(iface.manual_sched_scan_freqs);
    iface.sched_scan_plans = nullptr;
    iface.manual_sched_scan_freqs = nullptr;
    Iface::TearDown();
  }
  // A new interface for the next case of a table.
  void fresh() {
    // Value-initialising the interface and scan state and dropping the BSS entries keeps one table
    // case's limits, flags and timers out of the next case.
    TearDown();
    iface = wpa_iface{};
    scan = wpa_scan_state{};
    bsses.clear();
    SetUp();
  }
  // The time-out of a start runs out after exactly `seconds`; the back-end then reports the stop.
  void expire(int seconds) {
    const int before = stops;
    // Stops one second short and checks that nothing stopped; expire(4) thus checks no stop at 3 s
    // and exactly one at 4 s.
    wpa_os_advance_rel_time((seconds - 1) * 1000000LL);
    runTimers(1000);
    EXPECT_EQ(stops, before) << "stopped a second early";
    wpa_os_advance_rel_time(1000000LL);
    runTimers(1000);
    // ASSERT here returns only from expire; the calling test goes on.
    ASSERT_EQ(stops, before + 1);
    // recordStop does not report the stop, so the report is sent here; in the rotation test this
    // report leads to the next start.
    wpa_iface_driver_event(&iface, WPA_EVENT_SCHED_SCAN_STOPPED, nullptr);
  }
  // The prefix before " match=", such as "ssids=6e31,6e32".
  static std::string ssids(const std::string& request) { return request.substr(0, request.find(" match=")); }
  static std::string plans(const std::string& request) {
    const size_t at = request.find("plans=");
    // Cuts from "plans=" to the next space, such as "plans=10:0".
    return request.substr(at, request.find(' ', at) - at);
  }
};

TEST_F(SchedScan, RefusedWithoutSupportOrWhileTheFirstNormalScansCoverEverySsid) {
  struct Case {
    const char* what;
    int networks;
    int normal_scans;
    int max_scan_ssids;
    int sched_ssids;
    int wps;
    int offload_off;
    int result;
  } cases[] = {
      {"no scheduled-scan SSIDs", 3, 3, 4, 0, 0, 0, -1},
      {"offload disabled", 3, 3, 4, 2, 0, 1, -1},
      {"a WPS network", 3, 3, 4, 2, 1, 0, -1},
      {"two normal scans, three SSIDs fit in one", 3, 2, 4, 2, 0, 0, -1},
      {"two normal scans, the normal limit reaches the scheduled one", 5, 2, 4, 4, 0, 0, -1},
      {"two normal scans, five SSIDs do not fit", 5, 2, 4, 8, 0, 0, 0},
      {"three normal scans", 3, 3, 4, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    networks(c.networks);
    // Turns the head of the configured network list into a WPS network.
    if (c.wps) conf->networks->key_mgmt = WPA_KEY_MGMT_WPS;
    iface.normal_scans = c.normal_scans;
    iface.max_scan_ssids = c.max_scan_ssids;
    iface.max_sched_scan_ssids = c.sched_ssids;
    conf->disable_scan_offload = c.offload_off;
    // A refusal returns -1, reaches no back-end start and leaves the state at WPA_DISCONNECTED; an
    // accepted start moves it to WPA_SCANNING.
    EXPECT_EQ(wpa_iface_req_sched_scan(&iface), c.result);
    EXPECT_EQ(requests.size(), c.result == 0 ? 1u : 0u);
    EXPECT_EQ(iface.sched_scanning, c.result == 0);
    EXPECT_EQ(iface.wpa_state, c.result == 0 ? WPA_SCANNING : WPA_DISCONNECTED);
  }
}

TEST_F(SchedScan, NetworksThatDoNotFitRotateFromStartToStartOnTheTimeout) {
  networks(3);
  // Three networks with room for two SSIDs: the first start carries n1 and n2 and leaves n3 over
  // for the rotation.
  ASSERT_EQ(wpa_iface_req_sched_scan(&iface), 0);
  EXPECT_EQ(wpa_iface_req_sched_scan(&iface), 0);  // runs already: nothing new
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "ssids=6e31,6e32 match=6e31,6e32 plans=10:0 freqs= flags=0");
  // Each start runs for twice the SSID limit, then the next networks follow, then the first again.
  expire(4);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "ssids=6e33 match=6e33 plans=10:0 freqs= flags=0");
  expire(4);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ssids(requests[2]), "ssids=6e31,6e32");

  // A stop asked for from outside ends the rotation's restarts.
  wpa_iface_stop_sched_scan(&iface);
  // Two stops came from the time-outs and one from this call.
  EXPECT_EQ(stops, 3);
  wpa_iface_driver_event(&iface, WPA_EVENT_SCHED_SCAN_STOPPED, nullptr);
  // The report after an outside stop starts nothing new, so the count stays at three.
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_FALSE(iface.sched_scanning);
  EXPECT_FALSE(iface.scanning);
}

TEST_F(SchedScan, APlanIntervalDoublesUntilTheHalvedTimeoutIsBelowItThenFallsBackToTen) {
  iface.max_sched_scan_ssids = 8;
  networks(9);
  ASSERT_EQ(wpa_parse_sched_scan_plans(&iface, "1"), 0);
  ASSERT_EQ(wpa_iface_req_sched_scan(&iface), 0);
  // Starts: the first eight with 16 s, the ninth with 8 s, the first eight again with 16 s ...
  expire(16);
  expire(8);
  expire(16);
  expire(8);
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> got;
  // Collects each start's plan string in the order the starts were made.
  for (const std::string& r : requests) got.push_back(plans(r));
  EXPECT_EQ(got, (std::vector<std::string>{"plans=1:0", "plans=2:0", "plans=4:0", "plans=8:0", "plans=10:0"}));
  EXPECT_EQ(ssids(requests[1]), "ssids=6e39");
  EXPECT_EQ(iface.sched_scan_plans[0].interval, 10u);  // the fallback stays in the plan
}

TEST_F(SchedScan, WhatOneStartCarries) {
  struct Case {
    const char* what;
    int networks;
    std::vector<int> plain;  // networks without scan_ssid
    int sched_ssids;
    int match_sets;
    const char* plans;
    std::vector<int> freq_list;
    const char* expected;
  } cases[] = {
      {"a wildcard first when a network lacks scan_ssid", 3, {2}, 4, 4, "", {},
       "ssids=*,6e31,6e33 match=6e31,6e32,6e33 plans=10:0 freqs= flags=0"},
      {"more networks than match sets: no filtering", 3, {}, 4, 2, "", {},
       "ssids=6e31,6e32,6e33 match= plans=10:0 freqs= flags=0"},
      {"every plan on a first pass that holds every network", 3, {}, 4, 4, "60:3 120", {2412, 2437},
       "ssids=6e31,6e32,6e33 match=6e31,6e32,6e33 plans=60:3,120:0 freqs=2412,2437 flags=0"},
      {"only the last plan while networks are left over", 3, {}, 2, 4, "60:3 120", {},
       "ssids=6e31,6e32 match=6e31,6e32 plans=120:0 freqs= flags=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    networks(c.networks, c.plain);
    iface.max_sched_scan_ssids = c.sched_ssids;
    iface.max_match_sets = c.match_sets;
    ASSERT_EQ(wpa_parse_sched_scan_plans(&iface, c.plans), 0);
    if (!c.freq_list.empty()) {
      // One extra zeroed entry ends the list with the 0 that recordStart's frequency loop stops
      // at.
      conf->freq_list = static_cast<int*>(calloc(c.freq_list.size() + 1, sizeof(int)));
      std::copy(c.freq_list.begin(), c.freq_list.end(), conf->freq_list);
    }
    ASSERT_EQ(wpa_iface_req_sched_scan(&iface), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], c.expected);
  }
}

TEST_F(SchedScan, AFailedStartRestoresTheStateAndARandomAddressIsFlagged) {
  networks(3);
  startResult = -5;
  // The back-end's error code comes back unchanged, and the state and scanning flags are restored
  // as before the attempt.
  EXPECT_EQ(wpa_iface_req_sched_scan(&iface), -5);
  EXPECT_EQ(iface.wpa_state, WPA_DISCONNECTED);
  EXPECT_FALSE(iface.scanning);
  EXPECT_FALSE(iface.sched_scanning);
  EXPECT_TRUE(ifacetest::sawLine("<4>Failed to initiate sched scan"));

  startResult = 0;
  const uint8_t addr[6] = {0x02, 0, 0, 0, 0, 0}, mask[6] = {0xff, 0xff, 0xff, 0, 0, 0};
  ASSERT_EQ(wpa_iface_set_mac_rand(&iface, WPA_MAC_RAND_SCHED_SCAN, addr, mask), 0);
  ASSERT_EQ(wpa_iface_req_sched_scan(&iface), 0);
  // With random addresses set for scheduled scans, the recorded flags value becomes 8.
  EXPECT_EQ(requests.back().substr(requests.back().find("flags=")), "flags=8");
}

TEST_F(SchedScan, TheOffloadHandsOverEveryNetworkAndRestartsAfterAStop) {
  struct Case {
    const char* what;
    int supported;
    int state;
    int networks;
    // Missing support or no usable network gives -1, and an authenticating or completed state
    // gives -11; none of them reaches the back-end.
    int result;
  } refusals[] = {
      {"no support", 0, WPA_DISCONNECTED, 2, -1},
      {"no usable network", 1, WPA_DISCONNECTED, 0, -1},
      {"authenticating", 1, WPA_AUTHENTICATING, 2, -11},
      {"completed", 1, WPA_COMPLETED, 2, -11},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    fresh();
    networks(c.networks);
    iface.sched_scan_supported = c.supported;
    iface.wpa_state = c.state;
    EXPECT_EQ(wpa_iface_start_pno(&iface), c.result);
    EXPECT_TRUE(requests.empty());
  }

  fresh();
  iface.max_sched_scan_ssids = 1;
  networks(3, {1});
  // The third network added is n3; its higher priority puts its group first in the match list.
  conf->networks->next->next->priority = 5;  // n3 first: its group has the highest priority
  wpa_config_rebuild_priority_list(conf);
  // Two zeroed ints: 5180 and then the 0 that ends the list.
  iface.manual_sched_scan_freqs = static_cast<int*>(calloc(2, sizeof(int)));
  iface.manual_sched_scan_freqs[0] = 5180;
  ASSERT_EQ(wpa_iface_start_pno(&iface), 0);
  ASSERT_EQ(requests.size(), 1u);
  // The wildcard fills the single SSID place; the filters cover every network, group by group.
  EXPECT_EQ(requests[0], "ssids=* match=6e33,6e31,6e32 plans=10:0 freqs=5180 flags=0");
  EXPECT_TRUE(iface.pno);
  // A second start while the offload runs returns 0 but sends nothing new.
  EXPECT_EQ(wpa_iface_start_pno(&iface), 0);
  EXPECT_EQ(requests.size(), 1u);

  EXPECT_EQ(wpa_iface_stop_pno(&iface), 0);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(iface.pno);
  wpa_iface_driver_event(&iface, WPA_EVENT_SCHED_SCAN_STOPPED, nullptr);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_FALSE(iface.sched_scanning);
  // Returns 0 without calling the back-end, so stops stays at 1.
  EXPECT_EQ(wpa_iface_stop_pno(&iface), 0);  // nothing runs: nothing to stop
  EXPECT_EQ(stops, 1);

  // Asked for while a scheduled scan runs: that one stops first, the offload follows the report.
  iface.max_scan_ssids = 1;
  ASSERT_EQ(wpa_iface_req_sched_scan(&iface), 0);
  ASSERT_EQ(iface.wpa_state, WPA_SCANNING);
  ASSERT_EQ(requests.size(), 2u);
  // The running scheduled scan is stopped first; pno stays false until the stop is reported.
  EXPECT_EQ(wpa_iface_start_pno(&iface), 0);
  EXPECT_EQ(stops, 2);
  EXPECT_FALSE(iface.pno);
  wpa_iface_driver_event(&iface, WPA_EVENT_SCHED_SCAN_STOPPED, nullptr);
  ASSERT_EQ(requests.size(), 3u);
  // After the report the offload starts with the same request as its first start.
  EXPECT_EQ(requests[2], requests[0]);
  EXPECT_TRUE(iface.pno);
}

TEST_F(SchedScan, FrequencyTextsKeepTheRadiosEnabledChannels) {
  // The channel flagged 0x1 (2417) counts as disabled, as the "2417" case shows.
  oneMode({{1, 2412, 0, 20}, {2, 2417, 0x1, 20}, {6, 2437, 0, 20}});
  struct Case {
    const char* text;
    std::vector<int> expected;  // empty: refused
  } cases[] = {
      {"2412-2420,2437,5180", {2412, 2437}},
      {"2417", {}},  // disabled
      {"5180", {}},
      {"nonsense", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Returns a list ending in 0, or null when no enabled channel of the radio remains; each case
    // frees it.
    int* got = wpa_ctrl_iface_supported_freqs(&iface, c.text);
    std::vector<int> list;
    for (const int* f = got; f && *f; f++) list.push_back(*f);
    EXPECT_EQ(list, c.expected);
    EXPECT_EQ(got == nullptr, c.expected.empty());
    free(got);
  }
}

}  // namespace
