// The BSS table: adding and updating from scan results, the bound with its removal order, expiry
// by missed scans and by age, the lookups and the element searches.
#include <gtest/gtest.h>

// Scan results are written with designated fields; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "scan_result.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/radio.h"
#include "supplicant/scan.h"
#include "support/supp_recorder.h"
#include "utils/message.h"

namespace {

using supptest::scanResult;
using supptest::ScanResultSpec;

// Every message text that reaches the message callback, in order; SetUp empties it, so each test
// compares only the CTRL-EVENT lines its own batches produced.
std::vector<std::string> lines;
// Keeps only the text; the context, the level and the length are ignored.
void collect(void*, int, int, const char* text, size_t) { lines.emplace_back(text); }

// A bare interface with a configuration and scan state but no driver; the BSS table lives inside
// iface and is set up and taken down around each test.
class BssTable : public ::testing::Test {
 protected:
  void SetUp() override {
    conf = wpa_configuration_create(nullptr, nullptr);
    ASSERT_NE(conf, nullptr);
    iface.conf = conf;
    iface.scan = &scan;
    // The table must exist before any batch runs; wpa_bss_deinit in TearDown undoes it.
    wpa_bss_init(&iface);
    lines.clear();
    wpa_set_message_callback(collect);
  }
  void TearDown() override {
    // The table goes first, then the results array that the fixture frees itself, then the
    // configuration it was built on.
    wpa_bss_deinit(&iface);
    free(iface.last_scan_res);
    wpa_configuration_free(conf);
    wpa_set_message_callback(nullptr);
    // Undoes the clock steps that tests add with wpa_os_advance_rel_time, so the next test starts
    // without them.
    wpa_os_reset_clock_offsets();
  }

  // One scan: the results in order, then the end of the batch.
  void batch(const std::vector<ScanResultSpec>& results, const wpa_bss_scan_info* info = nullptr, int new_scan = 1) {
    // Read once per batch, so every result in one scan shares the same fetch time; a result's
    // age_ms counts back from this moment.
    wpa_os_time now;
    wpa_os_rel_time(&now);
    // With new_scan 0 the batch counts as old results with no scan behind them, so miss counts do
    // not advance.
    wpa_bss_update_start(&iface);
    for (const ScanResultSpec& s : results) wpa_bss_update_from_scan(&iface, scanResult(s).get(), &now);
    wpa_bss_update_end(&iface, info, new_scan);
  }

  // Every call rewrites one static buffer, so an earlier returned pointer changes too. Tests copy
  // the address out before calling again. For example, addr(3) is 02:00:00:00:01:03, as in the
  // event lines.
  static const uint8_t* addr(uint8_t last) {
    static uint8_t a[6];
    const uint8_t b[6] = {2, 0, 0, 0, 1, last};
    memcpy(a, b, 6);
    return a;
  }

  // Goes through the BSSID lookup, so it returns the newest entry for that address and is subject
  // to the BSSID filter.
  wpa_bss_entry* entry(uint8_t last) { return wpa_bss_find_by_bssid(&iface, addr(last)); }

  // Walks the table list from the head's next link back to the head, which gives the oldest entry
  // first. The cast takes the link to sit at the start of the entry.
  std::vector<unsigned> idsByAge() {
    std::vector<unsigned> ids;
    for (wpa_list_link* l = iface.bss.next; l != &iface.bss; l = l->next)
      ids.push_back(reinterpret_cast<wpa_bss_entry*>(l)->id);
    return ids;
  }

  // Gives the configuration a network with only an SSID, so results carrying that SSID count as
  // known when the bound chooses what to drop.
  void addNetwork(const char* ssid) {
    wpa_network* n = wpa_config_new_network(conf);
    n->ssid = reinterpret_cast<uint8_t*>(strdup(ssid));
    n->ssid_len = strlen(ssid);
  }

  wpa_configuration* conf = nullptr;
  // Zeroed; the table reads scan_trigger_time from it and sets own_scan bits in it.
  wpa_scan_state scan{};
  wpa_iface iface{};
};

TEST_F(BssTable, ResultsAddEntriesUpdatesKeepTheirIdAndMoveToTheNewestEnd) {
  // One fresh scan with three results gives ids 0, 1 and 2 in result order.
  batch({{.last = 1, .ssid = "lab"}, {.last = 2, .ssid = "old", .freq = 2437}, {.last = 3, .ssid = ""}});
  EXPECT_EQ(lines, (std::vector<std::string>{"CTRL-EVENT-BSS-ADDED 0 02:00:00:00:01:01",
                                             "CTRL-EVENT-BSS-ADDED 1 02:00:00:00:01:02",
                                             "CTRL-EVENT-BSS-ADDED 2 02:00:00:00:01:03"}));
  EXPECT_EQ(iface.num_bss, 3u);
  EXPECT_EQ(entry(3)->ssid_len, 0u);  // a hidden SSID is an entry with an empty SSID
  lines.clear();
  // Updating a known BSS emits no event, keeps id 0, and moves the entry to the newest end, so the
  // order becomes 1, 2, 0.
  batch({{.last = 1, .ssid = "lab", .level = -40}}, nullptr, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(entry(1)->level, -40);
  EXPECT_EQ(entry(1)->id, 0u);
  EXPECT_EQ(idsByAge(), (std::vector<unsigned>{1, 2, 0}));
  // last_scan_res lists only the entries of the latest batch.
  ASSERT_EQ(iface.last_scan_res_used, 1u);
  EXPECT_EQ(iface.last_scan_res[0], entry(1));

  // The same BSSID with another SSID is an entry of its own; the BSSID lookup finds the newest.
  batch({{.last = 1, .ssid = "lab2"}}, nullptr, 0);
  // The new entry takes the next id, 3, and becomes the newest for that address.
  EXPECT_EQ(entry(1)->id, 3u);
  // Looking up by BSSID plus SSID still finds the older "lab" entry.
  EXPECT_EQ(wpa_bss_find(&iface, addr(1), reinterpret_cast<const uint8_t*>("lab"), 3)->id, 0u);
  EXPECT_EQ(wpa_bss_find_by_id(&iface, 2)->bssid[5], 3);
  EXPECT_EQ(wpa_bss_find_by_id_range(&iface, 1, 9)->id, 1u);
  EXPECT_EQ(wpa_bss_find_by_id(&iface, 7), nullptr);

  // Under a BSSID filter the lookups see only the listed addresses.
  uint8_t filter[6];
  // Copied because the next addr call would overwrite the buffer.
  memcpy(filter, addr(2), 6);
  iface.bssid_filter = filter;
  iface.bssid_filter_count = 1;
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_EQ(wpa_bss_find_latest_by_bssid(&iface, addr(1)), nullptr);
  EXPECT_NE(entry(2), nullptr);
  // Cleared before the test ends, so TearDown runs without the filter.
  iface.bssid_filter = nullptr;
  iface.bssid_filter_count = 0;
}

TEST_F(BssTable, ResultsWithoutAUsableSsidAreIgnored) {
  const std::vector<uint8_t> p2p = {221, 4, 0x50, 0x6f, 0x9a, 0x09};
  const std::vector<uint8_t> mesh = {114, 4, 'm', 'e', 's', 'h'};
  // One byte over the 32-byte SSID limit of IEEE 802.11.
  const std::string longSsid(33, 'x');
  struct Case {
    const char* name;
    ScanResultSpec spec;
    bool added;
    std::string ssid;
  } cases[] = {
      {"no SSID element", {.ssid = nullptr}, false, ""},
      {"SSID of 33 bytes", {.ssid = longSsid.c_str()}, false, ""},
      {"P2P group owner's DIRECT-", {.ssid = "DIRECT-", .ies = p2p}, false, ""},
      {"DIRECT- without P2P element", {.ssid = "DIRECT-"}, true, "DIRECT-"},
      {"DIRECT-xy with P2P element", {.ssid = "DIRECT-xy", .ies = p2p}, true, "DIRECT-xy"},
      {"mesh ID replaces the SSID", {.ssid = "", .ies = mesh}, true, "mesh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each case, so num_bss counts only that case's single result.
    wpa_bss_flush(&iface);
    batch({c.spec}, nullptr, 0);
    ASSERT_EQ(iface.num_bss, c.added ? 1u : 0u);
    if (c.added) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(entry(1)->ssid), entry(1)->ssid_len), c.ssid);
    }
  }
}

TEST_F(BssTable, TheBoundRemovesTheOldestUnknownThenTheOldestNotInUseElseRaisesTheLimit) {
  addNetwork("known");
  conf->bss_max_count = 3;
  // Ids 0 to 2; only id 1 carries an SSID that no configured network uses.
  batch({{.last = 1, .ssid = "known"}, {.last = 2, .ssid = "other"}, {.last = 3, .ssid = "known"}});
  lines.clear();
  // A fourth entry would pass the bound of 3, so the oldest unknown entry, id 1, is removed first.
  // Its REMOVED event comes before the ADDED one.
  batch({{.last = 4, .ssid = "known"}}, nullptr, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"CTRL-EVENT-BSS-REMOVED 1 02:00:00:00:01:02",
                                             "CTRL-EVENT-BSS-ADDED 3 02:00:00:00:01:04"}));
  // All known: the oldest not in use goes (the oldest is the current BSS).
  iface.current_bss = entry(1);
  lines.clear();
  // Every entry is now known and the oldest, id 0, is current, so the next oldest, id 2, is
  // removed.
  batch({{.last = 5, .ssid = "known"}}, nullptr, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"CTRL-EVENT-BSS-REMOVED 2 02:00:00:00:01:03",
                                             "CTRL-EVENT-BSS-ADDED 4 02:00:00:00:01:05"}));
  EXPECT_EQ(conf->bss_max_count, 3u);

  // Every entry in use (the associated BSSID under several SSIDs): nothing goes, the limit rises.
  wpa_bss_flush(&iface);
  iface.current_bss = nullptr;
  wpa_bss_deinit(&iface);
  // Entries under the associated BSSID count as in use.
  memcpy(iface.bssid, addr(9), 6);
  conf->bss_max_count = 2;
  // Flush does not reset ids: 0 to 4 were used before, so "a" and "b" take 5 and 6, and "c" below
  // takes 7.
  batch({{.last = 9, .ssid = "a"}, {.last = 9, .ssid = "b"}}, nullptr, 0);
  lines.clear();
  batch({{.last = 9, .ssid = "c"}}, nullptr, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"CTRL-EVENT-BSS-ADDED 7 02:00:00:00:01:09"});
  EXPECT_EQ(iface.num_bss, 3u);
  // The bound is raised to the entry count instead of removing an entry that is in use.
  EXPECT_EQ(conf->bss_max_count, 3u);
  memset(iface.bssid, 0, 6);
}

TEST_F(BssTable, EntriesMissedByTwoScansThatCoveredThemAreRemoved) {
  batch({{.last = 1, .freq = 2412}, {.last = 2, .freq = 2437}, {.last = 3, .ssid = "x", .freq = 2412}});
  const int freqs[] = {2412};
  const wpa_scan_ssid ssids[] = {{reinterpret_cast<const uint8_t*>("lab"), 3}};
  // Its first field is the one that sets it apart from the aborted info below.
  const wpa_bss_scan_info onlyLabOn2412{0, freqs, 1, ssids, 1};
  const wpa_bss_scan_info aborted{1, nullptr, 0, nullptr, 0};
  struct Step {
    const wpa_bss_scan_info* info;
    int new_scan;
    unsigned misses[3];
  } steps[] = {
      {&onlyLabOn2412, 1, {1, 0, 0}},  // only "lab" on 2412 was looked for
      {&aborted, 1, {1, 0, 0}},
      {nullptr, 0, {1, 0, 0}},  // old results: no scan happened
      {nullptr, 1, {2, 1, 1}},  // the first reaches the count of 2 and goes
      {nullptr, 1, {2, 2, 2}},
  };
  // Counts the steps for the trace messages only.
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    batch({}, s.info, s.new_scan);
    for (uint8_t last = 1; last <= 3; last++) {
      wpa_bss_entry* bss = entry(last);
      // A miss count of 2 means the entry has been removed, so the lookup must come back empty.
      if (s.misses[last - 1] >= 2) {
        EXPECT_EQ(bss, nullptr);
      } else {
        ASSERT_NE(bss, nullptr);
        EXPECT_EQ(bss->scan_miss_count, s.misses[last - 1]);
      }
    }
  }
  EXPECT_EQ(iface.num_bss, 0u);
}

TEST_F(BssTable, FlushByAgePassesOverEntriesInUseAndStopsAtTheFirstYoungEnough) {
  batch({{.last = 1}, {.last = 2}}, nullptr, 0);
  // Entries 1 and 2 were seen at t=0; after this step entry 3 is fetched at t=100, already 1.5 s
  // old.
  wpa_os_advance_rel_time(100 * 1000000LL);
  batch({{.last = 3, .age_ms = 1500}}, nullptr, 0);
  // The clock is now at t=181. Entries 1 and 2 were last seen 181 s ago, past the 180 s limit
  // below.
  wpa_os_advance_rel_time(81 * 1000000LL);
  // A pending association marks entry 1 as in use.
  memcpy(iface.pending_bssid, addr(1), 6);
  wpa_bss_flush_by_age(&iface, 180);
  EXPECT_NE(entry(1), nullptr);  // in use: pending association
  EXPECT_EQ(entry(2), nullptr);
  EXPECT_NE(entry(3), nullptr);
  // The result's age counts: fetched 81 s ago and 1.5 s old then, it was last seen 82.5 s ago.
  wpa_bss_flush_by_age(&iface, 83);
  EXPECT_NE(entry(3), nullptr);
  wpa_bss_flush_by_age(&iface, 82);
  EXPECT_EQ(entry(3), nullptr);
  // A full flush also keeps the entry that is in use.
  wpa_bss_flush(&iface);
  EXPECT_NE(entry(1), nullptr);
  EXPECT_EQ(scan.own_scan & WPA_OWN_SCAN_ONLY_NEW, unsigned(WPA_OWN_SCAN_ONLY_NEW));
  memset(iface.pending_bssid, 0, 6);
}

TEST_F(BssTable, OldResultsAreIgnoredWhenAskedFor) {
  wpa_os_advance_rel_time(10 * 1000000LL);
  // The trigger is at t=10 and the batch is fetched at t=12. A result 2.5 s old was seen at 9.5,
  // before the trigger, so it is dropped. One 1.5 s old was seen at 10.5, after the trigger, so it
  // is kept.
  wpa_os_rel_time(&scan.scan_trigger_time);
  wpa_os_advance_rel_time(2 * 1000000LL);
  conf->ignore_old_scan_res = 1;
  batch({{.last = 1, .age_ms = 2500}, {.last = 2, .age_ms = 1500}}, nullptr, 0);
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_NE(entry(2), nullptr);
  // With the option off, the same old result is added.
  conf->ignore_old_scan_res = 0;
  batch({{.last = 1, .age_ms = 2500}}, nullptr, 0);
  EXPECT_NE(entry(1), nullptr);
}

TEST_F(BssTable, AnEntryWhoseElementsGrowKeepsItsAddressIdAndPlace) {
  batch({{.last = 1}, {.last = 2}}, nullptr, 0);
  wpa_bss_entry* held = entry(1);
  iface.current_bss = held;
  // 200 bytes in all: a header of 2 bytes giving a 198-byte length, then the WPS vendor type that
  // the search below finds.
  std::vector<uint8_t> big(200, 0);
  big[0] = 221;
  big[1] = 198;
  big[2] = 0x00, big[3] = 0x50, big[4] = 0xf2, big[5] = 0x04;
  const std::vector<uint8_t> rsn = {48, 2, 1, 0};
  // Two results for the same BSSID in one batch. The second result has no RSN and no beacon
  // elements, and it replaces the first one's elements entirely.
  batch({{.last = 1, .ies = rsn, .beacon_ies = big}, {.last = 1, .ies = big}}, nullptr, 0);
  EXPECT_EQ(entry(1), held);
  EXPECT_EQ(iface.current_bss, held);
  EXPECT_EQ(held->id, 0u);
  EXPECT_EQ(wpa_bss_find_by_id_range(&iface, 0, 1), held);
  // scanResult puts 5 bytes of its own ahead of the given elements, the same offset that the
  // element search test adds.
  EXPECT_EQ(held->ie_len, 5u + 200u);
  EXPECT_EQ(held->beacon_ie_len, 0u);
  EXPECT_EQ(wpa_bss_find_ie(held, WLAN_EID_RSN), nullptr);
  ASSERT_NE(wpa_bss_find_vendor_ie(held, WPS_IE_VENDOR_TYPE), nullptr);
  ASSERT_EQ(iface.last_scan_res_used, 1u);  // updated twice in one batch, listed once
  iface.current_bss = nullptr;
}

TEST_F(BssTable, ElementSearchesWalkOnlyWholeElements) {
  const std::vector<uint8_t> ies = {
      221, 5, 0x00, 0x50, 0xf2, 0x04, 0xaa,  // WPS, payload aa
      48, 2, 1, 0,                           // RSN
      221, 3, 0x00, 0x50, 0xf2,              // too short to carry a type
      221, 6, 0x00, 0x50, 0xf2, 0x04, 0xbb, 0xcc,
      7, 9, 1};  // runs past the end
  const std::vector<uint8_t> beacon = {221, 4, 0x00, 0x50, 0xf2, 0x01};
  batch({{.last = 1, .ies = ies, .beacon_ies = beacon}}, nullptr, 0);
  wpa_bss_entry* bss = entry(1);
  ASSERT_NE(bss, nullptr);
  // The 5 prefix bytes plus the 7-byte WPS element come before RSN.
  EXPECT_EQ(wpa_bss_find_ie(bss, WLAN_EID_RSN), bss->ies + 5 + 7);
  // The element claims 9 bytes but only 1 follows, so it is not a whole element and is not
  // returned.
  EXPECT_EQ(wpa_bss_find_ie(bss, 7), nullptr);
  EXPECT_EQ(wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE), nullptr);  // only in the beacon
  // The beacon elements are stored right after the probe elements, so the beacon's vendor element
  // starts at ies + ie_len.
  EXPECT_EQ(wpa_bss_find_vendor_ie_beacon(bss, WPA_IE_VENDOR_TYPE), bss->ies + bss->ie_len);
  // Joins the payloads that follow the 4-byte vendor type of each whole matching element, giving
  // aa then bb cc. The 3-byte element is passed over.
  wpa_bytebuf* wps = wpa_bss_collect_vendor_ie(bss, WPS_IE_VENDOR_TYPE);
  ASSERT_NE(wps, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(wps->data, wps->data + wps->used), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc}));
  wpa_bytebuf_release(wps);
  EXPECT_EQ(wpa_bss_collect_vendor_ie(bss, 0x506f9a09), nullptr);
}

TEST_F(BssTable, RemovalTakesTheEntryOutOfTheLastResultsAndTheConnectWork) {
  // A radio with empty interface and work lists, enough to queue a connect work.
  wpa_radio_group radio{};
  wpa_list_init(&radio.ifaces);
  wpa_list_init(&radio.work);
  iface.radio = &radio;
  batch({{.last = 1}, {.last = 2}, {.last = 3}}, nullptr, 0);
  // The connect work points at entry 2. Its calloc'd context is freed by the work's callback when
  // the work is removed.
  auto* cwork = static_cast<wpa_connect_work*>(calloc(1, sizeof(wpa_connect_work)));
  cwork->bss = entry(2);
  ASSERT_EQ(wpa_radio_add_work(&iface, 0, "connect", 0, [](wpa_radio_work* w, int) { free(w->ctx); }, cwork), 0);
  // Removal clears the work's BSS pointer, marks it removed, and drops the entry from
  // last_scan_res while the other entries keep their order.
  wpa_bss_remove(&iface, entry(2), "test");
  EXPECT_EQ(cwork->bss, nullptr);
  EXPECT_EQ(cwork->bss_removed, 1);
  ASSERT_EQ(iface.last_scan_res_used, 2u);
  EXPECT_EQ(iface.last_scan_res[0], entry(1));
  EXPECT_EQ(iface.last_scan_res[1], entry(3));
  // Frees the work and its context through the callback before the stack radio goes out of scope.
  wpa_radio_remove_works(&iface, nullptr, 0);
  wpa_radio_cancel_start(&radio);
  iface.radio = nullptr;
}

}  // namespace
