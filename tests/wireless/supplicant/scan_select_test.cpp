// Ranking and estimated throughput of scan results, the scan request's SSID list, the roaming
// decision, the BSS matching limits, the extended-capabilities element, and the driver events
// that work on timers (Michael MIC failures on the stepped clock) or without a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ctrl_iface/ctrl_iface.h"
#include "iface_fixture.h"
#include "scan_result.h"
#include "supplicant/bss.h"
#include "supplicant/connect.h"
#include "supplicant/events.h"
#include "supplicant/scan.h"
#include "supplicant/select.h"

// The cases name only the fields of a result that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ifacetest::lines;
using supptest::scanResult;
using supptest::ScanResultSpec;

const std::vector<uint8_t> kRsn = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4,
                                   1,  0,  0, 0x0f, 0xac, 2, 0, 0};

// A result with a throughput of its own (0: estimated) after the collection's completion.
supptest::ScanResultPtr ranked(ScanResultSpec spec, int tput, uint16_t caps = 0x1) {
  spec.caps = caps;
  supptest::ScanResultPtr r = scanResult(spec);
  r->est_throughput = tput;
  wpa_scan_result_complete(r.get(), 0);
  return r;
}

TEST(ScanOrder, PairsAndConsistentTriples) {
  struct Case {
    const char* what;
    ScanResultSpec a;
    int a_tput;
    uint16_t a_caps;
    ScanResultSpec b;
    int b_tput;
    uint16_t b_caps;
    int sign;  // <0: a first
  } cases[] = {
      {"an RSN element wins over a stronger open BSS", {.level = -80, .ies = kRsn}, 1000, 0x11, {.level = -40}, 1000, 0x1, -1},
      {"privacy wins at equal elements", {.level = -80}, 1000, 0x11, {.level = -40}, 1000, 0x1, -1},
      {"3 dB apart: the higher throughput", {.level = -60}, 54000, 0x1, {.level = -63}, 65000, 0x1, 1},
      {"6 dB apart: the stronger", {.level = -60}, 54000, 0x1, {.level = -66}, 65000, 0x1, -1},
      {"close, equal throughput: 5 GHz", {.freq = 2412, .level = -60}, 54000, 0x1, {.freq = 5180, .level = -61}, 54000,
       0x1, 1},
      {"equal in all: equal", {.level = -60}, 54000, 0x1, {.level = -60}, 54000, 0x1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = ranked(c.a, c.a_tput, c.a_caps), b = ranked(c.b, c.b_tput, c.b_caps);
    const int got = wpa_scan_result_compare(a.get(), b.get());
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    const int back = wpa_scan_result_compare(b.get(), a.get());
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }

  // The consistent triple: -63 (65000), -60 (54000), -66 (65000).
  auto x = ranked({.last = 1, .level = -60}, 54000), y = ranked({.last = 2, .level = -63}, 65000),
       z = ranked({.last = 3, .level = -66}, 65000);
  wpa_scan_result* order[] = {x.get(), y.get(), z.get()};
  wpa_scan_results_sort(order, 3, wpa_scan_result_compare);
  EXPECT_EQ(order[0], y.get());
  EXPECT_EQ(order[1], x.get());
  EXPECT_EQ(order[2], z.get());
}

TEST(ScanOrder, ACycleSortsWithoutLosingOrRepeatingAResult) {
  // Each 3 dB below the last with a higher throughput: a beats b, b beats c, c beats a.
  std::vector<supptest::ScanResultPtr> kept;
  std::vector<wpa_scan_result*> order;
  for (int i = 0; i < 9; i++) {
    kept.push_back(ranked({.last = static_cast<uint8_t>(i), .level = -50 - 3 * (i % 3)}, 10000 * (1 + i % 3)));
    order.push_back(kept.back().get());
  }
  wpa_scan_results_sort(order.data(), order.size(), wpa_scan_result_compare);
  std::vector<wpa_scan_result*> sorted = order, original;
  for (auto& k : kept) original.push_back(k.get());
  std::sort(sorted.begin(), sorted.end());
  std::sort(original.begin(), original.end());
  EXPECT_EQ(sorted, original);
}

TEST(ScanOrder, NoiseDefaultsAndEstimatedThroughput) {
  struct Case {
    int freq;
    std::vector<uint8_t> ies;
    int level;
    int ht_level;
    int expected;
  } cases[] = {
      // Legacy rates: 54 Mb/s (108) needs an SNR above 20; at 29 dB it is the full rate.
      {2412, {1, 1, 108}, -60, 0, 54000},
      {2412, {1, 1, 108}, -72, 0, 48000},   // SNR 17: 96 units
      {2412, {1, 1, 108}, -85, 0, 6000},    // SNR 4: 12 units
      {2412, {1, 1, 108}, -89, 0, 1000},    // SNR 0: 2 units
      {2412, {1, 1, 0x82, 50, 1, 108}, -60, 0, 54000},  // extended rates count, basic bit removed
      {5180, {1, 1, 108}, -62, 0, 54000},   // noise -92 above 4000 MHz: SNR 30
      {2412, {1, 1, 12, 45, 2, 0, 0}, -75, 1, 26000},             // HT20 at SNR 14
      {2412, {1, 1, 12, 45, 2, 0, 0}, -75, 0, 6000},              // HT unused at level 0: 12 units
      {2412, {1, 1, 12, 45, 2, 0, 0, 61, 2, 0, 1}, -75, 2, 54000},  // HT40 at SNR 14
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = scanResult({.freq = c.freq, .level = c.level, .ies = c.ies});
    wpa_scan_result_complete(r.get(), c.ht_level);
    EXPECT_EQ(r->noise, c.freq > 4000 ? -92 : -89);
    EXPECT_EQ(r->est_throughput, c.expected);
  }
}

class ScanSelect : public ifacetest::Iface {
 protected:
  void SetUp() override {
    Iface::SetUp();
    radio.name[0] = '\0';
    wpa_list_init(&radio.ifaces);
    wpa_list_init(&radio.work);
    iface.radio = &radio;
    wpa_list_add_tail(&radio.ifaces, &iface.radio_link);
  }
  void TearDown() override {
    wpa_radio_remove_works(&iface, nullptr, 0);
    wpa_radio_cancel_start(&radio);
    Iface::TearDown();
  }
  // The SSIDs of the queued scan request ("*" for the wildcard); the work is removed.
  std::vector<std::string> scanSsids() {
    std::vector<std::string> out;
    wpa_radio_work* work = wpa_radio_work_find(&iface, "scan");
    if (!work) return {"no scan"};
    const auto* p = static_cast<const wpa_scan_params*>(work->ctx);
    for (size_t i = 0; i < p->num_ssids; i++)
      out.push_back(p->ssids[i].ssid_len ? std::string(reinterpret_cast<const char*>(p->ssids[i].ssid),
                                                       p->ssids[i].ssid_len)
                                         : "*");
    wpa_radio_remove_works(&iface, "scan", 0);
    return out;
  }
  // Gives the back-end a fixture without APs: association requests are logged and nobody
  // answers them, so only the supplicant's own timer ends an attempt.
  void quietFixture() {
    // A name of this process's own: test processes run side by side.
    const std::string path = ::testing::TempDir() + "quiet-" + std::to_string(getpid()) + ".fixture";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# no AP answers\n", f);
    fclose(f);
    sim(("fixture=" + path).c_str());
    unlink(path.c_str());
    ASSERT_NE(simLog(), nullptr);
  }
  sim_log* simLog() { return static_cast<sim_private*>(iface.drv_priv)->log; }
  // The association requests the back-end logged since the last call.
  std::vector<std::string> takeAssocRequests() {
    std::vector<std::string> out;
    for (int i = 0; i < simLog()->count && i < 128; i++)
      if (strncmp(simLog()->lines[i], "start_association ", 18) == 0) out.emplace_back(simLog()->lines[i]);
    simLog()->count = 0;
    return out;
  }
  // Forgets the previous attempt: its work, its timers and its messages.
  void resetAttempt() {
    wpa_iface_release_connect_work(&iface);
    wpa_iface_cancel_auth_timeout(&iface);
    wpa_iface_cancel_scan_request(&iface);
    wpa_bssid_blacklist_clear(&iface);
    iface.wpa_state = WPA_DISCONNECTED;
    iface.drv_flags = 0;
    lines.clear();
    takeAssocRequests();
  }
  bool timedOut() {
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find(" timed out.") != std::string::npos; });
  }
  wpa_radio_group radio{};
};

TEST_F(ScanSelect, TheSsidListRotatesAndNeverOverflows) {
  for (int i = 1; i <= 3; i++) addNetwork(("n" + std::to_string(i)).c_str())->scan_ssid = 1;
  // Two SSIDs fit: one network's SSID and the wildcard, in turn.
  iface.max_scan_ssids = 2;
  scan.rotation = WPA_SCAN_WILDCARD_SSID;
  std::vector<std::vector<std::string>> seen;
  for (int i = 0; i < 3; i++) {
    wpa_iface_scan(&iface);
    seen.push_back(scanSsids());
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"n1", "*"}, {"n2", "*"}, {"n3", "*"}}));

  // One SSID: a directed scan and a wildcard scan alternate.
  iface.max_scan_ssids = 1;
  scan.rotation = WPA_SCAN_WILDCARD_SSID;
  seen.clear();
  for (int i = 0; i < 3; i++) {
    wpa_iface_scan(&iface);
    seen.push_back(scanSsids());
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"*"}, {"n1"}, {"*"}}));

  // Twenty networks against an unknown maximum (0) or a large one: never above 16 SSIDs.
  for (int i = 4; i <= 20; i++) addNetwork(("n" + std::to_string(i)).c_str())->scan_ssid = 1;
  iface.max_scan_ssids = 0;
  wpa_iface_scan(&iface);
  EXPECT_EQ(scanSsids(), std::vector<std::string>{"*"});
  iface.max_scan_ssids = 64;
  scan.rotation = WPA_SCAN_WILDCARD_SSID;
  wpa_iface_scan(&iface);
  const std::vector<std::string> many = scanSsids();
  EXPECT_EQ(many.size(), 16u);
  EXPECT_EQ(many.back(), "*");
}

TEST_F(ScanSelect, RoamingNeedsTheMinimumDifferenceForTheCurrentLevel) {
  static const uint8_t a[6] = {2, 0, 0, 0, 2, 1}, b[6] = {2, 0, 0, 0, 2, 2};
  wpa_bss_entry* cur = addBss(a, "roam", 2412);
  wpa_bss_entry* sel = addBss(b, "roam", 2412);
  struct Case {
    int cur_level, sel_level, cur_freq, sel_freq, cur_tput, sel_tput;
    int roam;
  } cases[] = {
      {-72, -68, 2412, 2412, 30000, 30000, 1},  // 4 = the minimum at -72
      {-72, -69, 2412, 2412, 30000, 30000, 0},
      {-60, -56, 2412, 2412, 30000, 30000, 0},  // the minimum is 5 from -70 up
      {-60, -55, 2412, 2412, 30000, 30000, 1},
      {-86, -85, 2412, 2412, 30000, 30000, 1},  // 1 below -85
      {-72, -72, 2412, 2412, 30000, 35001, 1},  // throughput beyond 5000 kb/s more
      {-72, -72, 2412, 2412, 30000, 35000, 0},
      {-72, -70, 2412, 5180, 30000, 30000, 1},  // to 5 GHz: the minimum drops by 2
      {-72, -70, 2412, 2412, 30000, 30000, 0},
      {-72, -76, 2412, 5180, 30000, 30000, 0},  // bonus counted twice, still weaker
      {10, 12, 2412, 2412, 30000, 30000, 1},    // levels not in dBm: 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cur_level) + " " + std::to_string(c.sel_level));
    cur->level = c.cur_level;
    sel->level = c.sel_level;
    cur->freq = c.cur_freq;
    sel->freq = c.sel_freq;
    cur->est_throughput = c.cur_tput;
    sel->est_throughput = c.sel_tput;
    EXPECT_EQ(wpa_iface_should_roam(&iface, cur, sel), c.roam);
  }
  EXPECT_EQ(wpa_iface_should_roam(&iface, cur, cur), 0);
  cur->last_update_idx = 1;
  sel->last_update_idx = 2;
  EXPECT_EQ(wpa_iface_should_roam(&iface, cur, sel), 1);  // the current one missed the last scan
}

TEST_F(ScanSelect, TheBlacklistThresholdFollowsTheUsableNetworkCount) {
  static const uint8_t a[6] = {2, 0, 0, 0, 1, 7};
  wpa_network* n = addNetwork("lab");
  wpa_config_rebuild_priority_list(conf);
  wpa_bss_entry* bss = addBss(a, "lab", 2412);
  bss->caps = 0x1;
  wpa_bss_entry* results[] = {bss};
  iface.last_scan_res = results;
  iface.last_scan_res_used = 1;
  wpa_network* chosen = nullptr;
  EXPECT_EQ(wpa_iface_select_bss(&iface, &chosen), bss);
  EXPECT_EQ(chosen, n);
  wpa_bssid_blacklist_add(&iface, a);
  // One usable network: a count of 1 skips the BSS; nothing else matches, so the blacklist is
  // cleared and the selection runs again.
  EXPECT_EQ(wpa_iface_select_bss(&iface, &chosen), bss);
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, a), nullptr);
  EXPECT_EQ(scan.blacklist_cleared, 1u);
  // Two networks: count 1 is still tried.
  addNetwork("other");
  wpa_config_rebuild_priority_list(conf);
  wpa_bssid_blacklist_add(&iface, a);
  EXPECT_EQ(wpa_iface_select_bss(&iface, &chosen), bss);
  EXPECT_NE(wpa_bssid_blacklist_find(&iface, a), nullptr);
  // With countermeasures on nothing is chosen and the blacklist stays.
  wpa_bssid_blacklist_add(&iface, a);
  iface.countermeasures = 1;
  EXPECT_EQ(wpa_iface_select_bss(&iface, &chosen), nullptr);
  EXPECT_NE(wpa_bssid_blacklist_find(&iface, a), nullptr);
  iface.countermeasures = 0;
  // An entry not updated since the last scan started is never chosen.
  wpa_bssid_blacklist_clear(&iface);
  wpa_os_rel_time(&scan.last_scan_start);
  bss->last_update = {scan.last_scan_start.sec - 1, 0};
  EXPECT_EQ(wpa_iface_select_bss(&iface, &chosen), nullptr);
  iface.last_scan_res = nullptr;
}

TEST_F(ScanSelect, TheExtendedCapabilitiesElementGoesInOnlyWhenItFits) {
  // Nothing stored and no FTM: no element.
  uint8_t ext[18];
  EXPECT_EQ(wpa_build_ext_capab(&iface, ext, sizeof ext), 0);
  static const uint8_t capa[8] = {0, 0, 0x08, 0, 0, 0, 0, 0x40}, mask[8] = {0xff, 0xff, 0xff, 0xff,
                                                                              0xff, 0xff, 0xff, 0xff};
  iface.extended_capa = capa;
  iface.extended_capa_mask = mask;
  iface.extended_capa_len = 8;
  const int len = wpa_build_ext_capab(&iface, ext, sizeof ext);
  ASSERT_EQ(len, 10);
  EXPECT_EQ(ext[0], 127);
  EXPECT_EQ(ext[1], 8);
  EXPECT_EQ(wpa_build_ext_capab(&iface, ext, 9), -1);

  // After an RSN element at the front; nothing when the buffer holds 195 of 200 bytes.
  uint8_t buf[200] = {48, 2, 1, 0, 221, 4, 0, 0x50, 0xf2, 4};
  size_t used = 10;
  wpa_insert_ext_capab(buf, &used, sizeof buf, ext, static_cast<size_t>(len));
  ASSERT_EQ(used, 20u);
  EXPECT_EQ(buf[4], 127);
  EXPECT_EQ(buf[14], 221);
  memset(buf, 0, sizeof buf);
  used = 195;
  wpa_insert_ext_capab(buf, &used, sizeof buf, ext, static_cast<size_t>(len));
  EXPECT_EQ(used, 195u);
  iface.extended_capa = nullptr;
}

TEST(MichaelMic, TheWindowEndsSixtySecondsAfterTheLastFailure) {
  struct Case {
    wpa_os_time last, now;
    int within;
  } cases[] = {
      {{100, 0}, {160, 0}, 1},       // 60 s apart
      {{100, 0}, {160, 1}, 0},       // 60 s and 1 us
      {{100, 500}, {159, 999999}, 1},
      {{0, 0}, {30, 0}, 0},          // no failure before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.sec * 1000000LL + c.now.usec);
    EXPECT_EQ(wpa_mic_failure_in_window(&c.last, &c.now), c.within);
  }
}

TEST_F(ScanSelect, ASecondMichaelMicFailureStartsCountermeasuresOnTheStepOfTheClock) {
  struct Case {
    int64_t apart_us;
    bool countermeasures;
  } cases[] = {{59 * 1000000LL, true}, {60 * 1000000LL + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apart_us);
    lines.clear();
    sim_calls = {};
    iface.countermeasures = 0;
    iface.last_michael_mic_error = {0, 0};
    iface.wpa_state = WPA_COMPLETED;
    wpa_event_data data{};
    data.michael_mic_failure.unicast = 1;
    wpa_iface_driver_event(&iface, WPA_EVENT_MICHAEL_MIC_FAILURE, &data);
    wpa_os_advance_rel_time(c.apart_us);
    wpa_iface_driver_event(&iface, WPA_EVENT_MICHAEL_MIC_FAILURE, &data);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<4>Michael MIC failure detected"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<4>TKIP countermeasures started"), c.countermeasures ? 1 : 0);
    EXPECT_EQ(iface.countermeasures, c.countermeasures ? 1 : 0);
    // The back-end is switched only after the 10 ms pause.
    EXPECT_FALSE(ifacetest::hasCall("set_tkip_countermeasures 1"));
    runTimers(50000);
    EXPECT_EQ(ifacetest::hasCall("set_tkip_countermeasures 1"), c.countermeasures);
    wpa_iface_events_deinit(&iface);
  }
}

TEST_F(ScanSelect, EventsWithoutAConnectionOrAPayload) {
  iface.wpa_state = WPA_DISCONNECTED;
  ASSERT_EQ(iface.current_bss, nullptr);
  wpa_event_data data{};
  data.signal_change.current_signal = -61;
  data.signal_change.current_noise = -95;
  wpa_iface_driver_event(&iface, WPA_EVENT_SIGNAL_CHANGE, &data);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>CTRL-EVENT-SIGNAL-CHANGE above=0 signal=-61 noise=-95 txrate=0"});

  struct Case {
    int event;
    const char* line;  // null: silent
  } cases[] = {{23, "<3>Unknown event 23"}, {52, nullptr}, {7, "<3>Unknown event 7"}, {60, "<3>Unknown event 60"},
               {11, nullptr}, {WPA_EVENT_DISASSOC, nullptr}, {WPA_EVENT_SIGNAL_CHANGE, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    lines.clear();
    wpa_iface_driver_event(&iface, static_cast<wpa_event_type>(c.event), nullptr);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
  // While disabled only the listed events pass.
  iface.wpa_state = WPA_INTERFACE_DISABLED;
  lines.clear();
  wpa_iface_driver_event(&iface, static_cast<wpa_event_type>(23), nullptr);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ScanSelect, ResultsUpToFiveSecondsOldAreReused) {
  struct Case {
    const char* what;
    long long age_us;  // <0: no scan yet
    int result;
  } cases[] = {
      {"no scan yet", -1, -1},
      {"just now", 0, 0},
      {"a microsecond short of 5 s", 4999999, 0},
      {"exactly 5 s", 5000000, 0},
      {"5 s and a microsecond", 5000001, -1},
      {"a minute", 60000000, -1},
  };
  wpa_os_hold_rel_time(1);  // the boundaries are exact to the microsecond
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    iface.last_scan = {0, 0};
    if (c.age_us >= 0) {
      wpa_os_rel_time(&iface.last_scan);
      wpa_os_advance_rel_time(c.age_us);
    }
    EXPECT_EQ(wpa_iface_reuse_recent_scan(&iface), c.result);
  }
}

TEST_F(ScanSelect, AllNetworksTemporarilyDisabledRetryTheSelectionWhenTheFirstComesBack) {
  wpa_os_time now{};
  wpa_os_rel_time(&now);
  wpa_network* a = addNetwork("a");
  wpa_network* b = addNetwork("b");
  a->auth_failures = b->auth_failures = 1;
  a->disabled_until = {now.sec + 12, now.usec};
  b->disabled_until = {now.sec + 7, now.usec};
  wpa_config_rebuild_priority_list(conf);
  iface.wpa_state = WPA_SCANNING;
  wpa_scan_requests = {};
  EXPECT_EQ(wpa_iface_connect_decision(&iface, 1, 1), 0);
  EXPECT_EQ(wpa_scan_requests.count, 0);
  struct Step {
    long long advance_us;
    int requests;
  } steps[] = {{6900000, 0}, {200000, 1}, {5000000, 1}};
  for (const Step& s : steps) {
    wpa_os_advance_rel_time(s.advance_us);
    runTimers(0);
    EXPECT_EQ(wpa_scan_requests.count, s.requests) << s.advance_us;
  }
  EXPECT_EQ(wpa_scan_requests.delays[0].sec, 0);
}

TEST_F(ScanSelect, ScheduledScanPlansParseOrKeepTheOldOnes) {
  struct Case {
    const char* text;
    int result;
    std::vector<std::pair<unsigned, unsigned>> plans;  // interval, iterations
  } cases[] = {
      {"60:3 120", 0, {{60, 3}, {120, 0}}},
      {"30", 0, {{30, 0}}},
      {"  10:2  20:4 40 ", 0, {{10, 2}, {20, 4}, {40, 0}}},
      {"99999:9 5", 0, {{3600, 9}, {5, 0}}},    // the interval capped at the back-end's maximum
      {"5:500 5", 0, {{5, 100}, {5, 0}}},       // and the iterations
      {"1:1 2:1 3:1 4:1 5", 0, {{1, 1}, {2, 1}, {5, 0}}},  // three plans at most: the last runs the final interval
      {"60:0 120", -1, {}},
      {"60 120", -1, {}},
      {"0", -1, {}},
      {"60:3", -1, {}},
      {"60:3 0", -1, {}},
      {"   ", -1, {}},
      {"60: 120", -1, {}},
      {"6x0", -1, {}},
      {"-5", -1, {}},
  };
  iface.max_sched_scan_plans = 3;
  iface.max_sched_scan_plan_interval = 3600;
  iface.max_sched_scan_plan_iterations = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(wpa_parse_sched_scan_plans(&iface, "7:7 8"), 0);
    EXPECT_EQ(wpa_parse_sched_scan_plans(&iface, c.text), c.result);
    std::vector<std::pair<unsigned, unsigned>> got;
    for (size_t i = 0; i < iface.sched_scan_plans_num; i++)
      got.emplace_back(iface.sched_scan_plans[i].interval, iface.sched_scan_plans[i].iterations);
    if (c.result == 0) EXPECT_EQ(got, c.plans);
    else EXPECT_EQ(got, (std::vector<std::pair<unsigned, unsigned>>{{7, 7}, {8, 0}}));  // the old plans stay
  }
  EXPECT_EQ(wpa_parse_sched_scan_plans(&iface, ""), 0);
  EXPECT_EQ(iface.sched_scan_plans_num, 0u);
  EXPECT_EQ(iface.sched_scan_plans, nullptr);
}

TEST_F(ScanSelect, ScanFrequenciesAreTheEnabledChannelsOfTheListUpToItsBlank) {
  oneMode({{1, 2412, 0, 0}, {6, 2437, 0x1, 0}, {36, 5180, 0, 0}});
  wpa_network* n = addNetwork("lab");
  auto freqs = [&] {
    std::vector<int> out;
    for (const int* f = iface.manual_scan_freqs; f && *f; f++) out.push_back(*f);
    return out;
  };
  EXPECT_EQ(ctrl("SCAN freq=2437"), "FAIL\n");  // a disabled channel alone
  EXPECT_TRUE(freqs().empty());
  EXPECT_EQ(ctrl("SCAN freq=2412 scan_id=1,5000-5200"), "OK\n");
  EXPECT_EQ(freqs(), std::vector<int>{2412});
  EXPECT_EQ(ctrl("SCAN freq=2400-2500,5180"), "OK\n");
  EXPECT_EQ(freqs(), (std::vector<int>{2412, 5180}));
  EXPECT_EQ(ctrl("SELECT_NETWORK " + std::to_string(n->id) + " freq=2437,5000-5200"), "OK\n");
  EXPECT_EQ(freqs(), std::vector<int>{5180});
  free(iface.manual_scan_freqs);  // the interface's removal frees it
  iface.manual_scan_freqs = nullptr;
}

TEST_F(ScanSelect, TheAuthenticationTimerFollowsTheModeTheApScanAndARefusal) {
  quietFixture();
  const uint8_t kAp[6] = {0x02, 0, 0, 0, 0x09, 0x01};
  wpa_bss_entry* bss = addBss(kAp, "net", 2412);
  wpa_network* n = addNetwork("net");
  constexpr uint64_t kSaneErrorCodes = 0x4000;
  struct Case {
    const char* what;
    int mode;
    int ap_scan;
    bool refused;
    uint64_t flags;
    int seconds;  // 0: no timer, the attempt fails at once
  } cases[] = {
      {"station under ap_scan 1", WPA_MODE_INFRA, 1, false, 0, 10},
      {"IBSS under ap_scan 1", WPA_MODE_IBSS, 1, false, 0, 20},
      {"station under ap_scan 2", WPA_MODE_INFRA, 2, false, 0, 60},
      {"IBSS under ap_scan 2", WPA_MODE_IBSS, 2, false, 0, 60},
      {"station under ap_scan 0", WPA_MODE_INFRA, 0, false, 0, 60},
      {"refused station", WPA_MODE_INFRA, 1, true, 0, 5},
      {"refused IBSS", WPA_MODE_IBSS, 1, true, 0, 10},
      {"refused station under ap_scan 2", WPA_MODE_INFRA, 2, true, 0, 5},
      {"refused by a driver with sane error codes", WPA_MODE_INFRA, 1, true, kSaneErrorCodes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetAttempt();
    conf->ap_scan = c.ap_scan;
    n->mode = c.mode;
    iface.drv_flags = c.flags;
    sim(c.refused ? "fail=start_association" : "fail=");
    wpa_iface_connect(&iface, bss, n);
    runTimers(1000);
    EXPECT_EQ(takeAssocRequests().size(), c.refused ? 0u : 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<3>Association request to the driver failed"), c.refused ? 1 : 0);
    if (!c.seconds) {
      EXPECT_EQ(iface.wpa_state, WPA_DISCONNECTED);
      wpa_os_advance_rel_time(60 * 1000000LL);
      runTimers(1000);
      EXPECT_FALSE(timedOut());
      continue;
    }
    ASSERT_EQ(iface.wpa_state, WPA_ASSOCIATING);
    wpa_os_advance_rel_time((c.seconds - 1) * 1000000LL);
    runTimers(1000);
    EXPECT_FALSE(timedOut());
    wpa_os_advance_rel_time(1000000LL);
    runTimers(1000);
    EXPECT_TRUE(timedOut());
  }
  resetAttempt();
}

TEST_F(ScanSelect, AnApOfferingOnlyTheWpaElementNeedsWpaInTheNetworksProto) {
  quietFixture();
  // The WPA vendor element: version 1, TKIP group and pairwise, PSK.
  const std::vector<uint8_t> wpaOnly = {221, 22,   0x00, 0x50, 0xf2, 1,    1,    0,    0x00, 0x50, 0xf2, 2,
                                        1,   0,    0x00, 0x50, 0xf2, 2,    1,    0,    0x00, 0x50, 0xf2, 2};
  const uint8_t kAp[6] = {0x02, 0, 0, 0, 0x09, 0x02};
  wpa_bss_entry* bss = addBss(kAp, "wpa", 2437, wpaOnly);
  wpa_network* n = addNetwork("wpa", WPA_KEY_MGMT_PSK);
  n->psk_set = 1;
  memset(n->psk, 0x5a, sizeof n->psk);
  struct Case {
    unsigned proto;
    bool associates;
  } cases[] = {{WPA_PROTO_RSN | WPA_PROTO_WPA, true}, {WPA_PROTO_RSN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto);
    resetAttempt();
    n->proto = static_cast<int>(c.proto);
    wpa_iface_connect(&iface, bss, n);
    runTimers(1000);
    const std::vector<std::string> requests = takeAssocRequests();
    const bool refused =
        std::count(lines.begin(), lines.end(), "<4>WPA: Failed to select WPA/RSN") == 1;
    EXPECT_EQ(refused, !c.associates);
    if (c.associates) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_NE(requests[0].find(" proto=0x1 pairwise=0x8 group=0x8 key_mgmt=0x2 "), std::string::npos) << requests[0];
      EXPECT_EQ(iface.wpa_state, WPA_ASSOCIATING);
    } else {
      // No request, the work released so that the radio queue moves on, the state kept.
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(iface.connect_work, nullptr);
      EXPECT_EQ(wpa_radio_work_find(&iface, "connect"), nullptr);
      EXPECT_EQ(iface.wpa_state, WPA_DISCONNECTED);
    }
  }
  resetAttempt();
}

}  // namespace
