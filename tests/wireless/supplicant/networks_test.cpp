// Network list operations, temporary disables, connection failures and what a removed network
// leaves behind, on the `sim` back-end with the stand-ins.
#include <gtest/gtest.h>

#include "iface_fixture.h"
#include "supplicant/notify.h"

namespace {

using ifacetest::hasCall;
using ifacetest::lines;

const uint8_t kAp[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
const uint8_t kAp2[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x03};
const uint8_t kAp3[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x04};

class Networks : public ifacetest::Iface {
 protected:
  int scans() const { return wpa_scan_requests.count; }
  wpa_os_time lastScan() const { return wpa_scan_requests.delays[wpa_scan_requests.count - 1]; }
  bool scanAfter(int sec, int usec) const {
    return scans() > 0 && lastScan().sec == sec && lastScan().usec == usec;
  }
};

TEST_F(Networks, AddStartsDisabledWithDefaultsAndRemoveOfUnknownIdFails) {
  wpa_network* n = wpa_iface_add_network(&iface);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->disabled, 1);
  EXPECT_EQ(n->key_mgmt, WPA_NETWORK_KEY_MGMT_DEFAULT);
  EXPECT_EQ(wpa_iface_remove_network(&iface, n->id + 1), -1);
  EXPECT_EQ(wpa_iface_remove_network(&iface, n->id), 0);
  EXPECT_EQ(conf->networks, nullptr);
}

TEST_F(Networks, RemovingTheCurrentNetworkDeauthenticatesAsItsOwnDisconnect) {
  wpa_network* n = addNetwork("test");
  memcpy(iface.bssid, kAp, 6);
  iface.current_ssid = n;
  iface.wpa_state = WPA_COMPLETED;
  iface.sched_scanning = 1;
  ASSERT_EQ(wpa_iface_remove_network(&iface, n->id), 0);
  EXPECT_TRUE(hasCall("send_deauth 02:00:00:00:01:02 3"));
  EXPECT_EQ(iface.current_ssid, nullptr);
  EXPECT_TRUE(scanAfter(0, 0));  // the scheduled scan gave way to a scan at once

  // The failure the deauthentication reported was the supplicant's own: it took the mark and
  // blacklisted nothing.
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp), nullptr);
  EXPECT_EQ(iface.flags2 & WPA_IFACE_OWN_DISCONNECT_REQ, 0);
}

TEST_F(Networks, ARemovedNetworkIsNamedByNothing) {
  wpa_network* keep = addNetwork("keep");
  wpa_network* gone = addNetwork("gone");
  iface.next_ssid = gone;
  iface.last_ssid = gone;
  iface.bgscan_ssid = gone;
  scan.connect_without_scan = gone;
  scan.rotation = gone;
  scan.sched_rotation = gone;
  ASSERT_EQ(wpa_iface_remove_network(&iface, gone->id), 0);
  EXPECT_EQ(iface.next_ssid, nullptr);
  EXPECT_EQ(iface.last_ssid, nullptr);
  EXPECT_EQ(iface.bgscan_ssid, nullptr);
  EXPECT_EQ(scan.connect_without_scan, nullptr);
  EXPECT_EQ(scan.rotation, nullptr);  // unknown: the scan code starts over
  EXPECT_EQ(scan.sched_rotation, nullptr);

  // Every removal path goes through the hook: the same holds for the interface's teardown walk.
  iface.next_ssid = keep;
  iface.last_ssid = keep;
  scan.rotation = keep;
  wpa_notify_network_removed(&iface, keep);
  EXPECT_EQ(iface.next_ssid, nullptr);
  EXPECT_EQ(iface.last_ssid, nullptr);
  EXPECT_EQ(scan.rotation, nullptr);
  // Other networks stay named.
  scan.rotation = WPA_SCAN_WILDCARD_SSID;
  wpa_notify_network_removed(&iface, keep);
  EXPECT_EQ(scan.rotation, WPA_SCAN_WILDCARD_SSID);
}

TEST_F(Networks, SelectEnablesOnlyTheSelectedAndLeavesPersistentEntries) {
  wpa_network* a = addNetwork("a");
  wpa_network* b = addNetwork("b");
  wpa_network* p = addNetwork("p");
  p->disabled = 2;
  b->disabled = 1;
  b->auth_failures = 3;
  b->disabled_until = {5, 0};
  wpa_iface_select_network(&iface, b);
  EXPECT_EQ(a->disabled, 1);
  EXPECT_EQ(b->disabled, 0);
  EXPECT_EQ(p->disabled, 2);
  EXPECT_EQ(b->auth_failures, 0);
  EXPECT_EQ(iface.current_ssid, b);
  EXPECT_EQ(iface.reassociate, 1);
  EXPECT_TRUE(scanAfter(0, 0));
  EXPECT_EQ(lines, std::vector<std::string>{"<3>CTRL-EVENT-SSID-REENABLED id=1 ssid=\"b\""});

  // Selecting another one while connected disconnects first and scans after 100 ms.
  memcpy(iface.bssid, kAp, 6);
  iface.wpa_state = WPA_COMPLETED;
  wpa_iface_select_network(&iface, a);
  EXPECT_TRUE(hasCall("send_deauth 02:00:00:00:01:02 3"));
  EXPECT_TRUE(scanAfter(0, 100000));
  EXPECT_EQ(iface.current_ssid, a);

  // The already current, completed network: only the others' disabled values change.
  iface.wpa_state = WPA_COMPLETED;
  b->disabled = 0;
  int before = scans();
  wpa_iface_select_network(&iface, a);
  EXPECT_EQ(b->disabled, 1);
  EXPECT_EQ(scans(), before);

  // None selected: every network but the persistent one is enabled.
  wpa_iface_select_network(&iface, nullptr);
  EXPECT_EQ(a->disabled, 0);
  EXPECT_EQ(b->disabled, 0);
  EXPECT_EQ(p->disabled, 2);
}

TEST_F(Networks, DisableTheCurrentThenEnableScansAtOnce) {
  wpa_network* n = addNetwork("test");
  memcpy(iface.bssid, kAp, 6);
  iface.current_ssid = n;
  iface.wpa_state = WPA_COMPLETED;
  wpa_iface_disable_network(&iface, n);
  EXPECT_EQ(n->disabled, 1);
  EXPECT_TRUE(hasCall("send_deauth 02:00:00:00:01:02 3"));
  EXPECT_EQ(iface.current_ssid, nullptr);
  EXPECT_FALSE(scanAfter(0, 0));  // only the disconnection's delayed retries
  wpa_iface_enable_network(&iface, n);
  EXPECT_EQ(n->disabled, 0);
  EXPECT_EQ(iface.reassociate, 1);
  EXPECT_TRUE(scanAfter(0, 0));

  // All at once, persistent entries untouched; nothing to do for a disconnected interface.
  wpa_network* p = addNetwork("p");
  p->disabled = 2;
  wpa_iface_disable_network(&iface, nullptr);
  EXPECT_EQ(n->disabled, 1);
  EXPECT_EQ(p->disabled, 2);
  iface.disconnected = 1;
  iface.reassociate = 0;
  int before = scans();
  wpa_iface_enable_network(&iface, nullptr);
  EXPECT_EQ(n->disabled, 0);
  EXPECT_EQ(scans(), before);
}

TEST_F(Networks, TemporaryDisableGrowsWithTheFailureCount) {
  wpa_network* n = addNetwork("test");
  iface.current_ssid = n;
  struct Case {
    int n;
    int duration;
  } cases[] = {{1, 10}, {2, 20}, {3, 30}, {4, 60}, {6, 90}, {11, 120}, {51, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    n->auth_failures = c.n - 1;
    n->disabled_until = {0, 0};
    lines.clear();
    wpa_os_time now;
    wpa_os_rel_time(&now);
    wpa_iface_temp_disable(&iface, "CONN_FAILED");
    EXPECT_EQ(n->auth_failures, c.n);
    EXPECT_GE(n->disabled_until.sec - now.sec, c.duration);
    EXPECT_LE(n->disabled_until.sec - now.sec, c.duration + 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "<3>CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=\"test\" auth_failures=" + std::to_string(c.n) +
                            " duration=" + std::to_string(c.duration) + " reason=CONN_FAILED");
  }

  // A disable that would end sooner than the one in force changes nothing.
  n->auth_failures = 0;
  lines.clear();
  wpa_iface_temp_disable(&iface, "AUTH_FAILED");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(n->auth_failures, 1);

  // WPA-EAP from the second failure on: up to 10 n - 1 s more at random.
  n->key_mgmt = WPA_KEY_MGMT_IEEE8021X;
  for (int i = 0; i < 20; ++i) {
    n->auth_failures = 1;
    n->disabled_until = {0, 0};
    wpa_os_time now;
    wpa_os_rel_time(&now);
    wpa_iface_temp_disable(&iface, "AUTH_FAILED");
    EXPECT_GE(n->disabled_until.sec - now.sec, 20);
    EXPECT_LE(n->disabled_until.sec - now.sec, 40);
  }

  // A network of key management WPS alone is never disabled.
  n->key_mgmt = WPA_KEY_MGMT_WPS;
  n->disabled_until = {0, 0};
  wpa_iface_temp_disable(&iface, "CONN_FAILED");
  EXPECT_EQ(n->disabled_until.sec, 0);
}

TEST_F(Networks, TemporaryDisableUsesTheRelativeClock) {
  wpa_network* n = addNetwork("test");
  iface.current_ssid = n;
  wpa_os_step_wall_time(-3600LL * 1000000);  // the clock set back an hour
  wpa_iface_temp_disable(&iface, "CONN_FAILED");
  wpa_os_time now;
  wpa_os_rel_time(&now);
  EXPECT_GE(n->disabled_until.sec - now.sec, 10);
  EXPECT_LE(n->disabled_until.sec - now.sec, 11);
}

TEST_F(Networks, ConnectionFailureDelaysGrowWithTheBlacklistCount) {
  wpa_network* n = addNetwork("test");
  iface.current_ssid = n;
  const int delays_ms[] = {100, 500, 1000, 5000, 10000};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    lines.clear();
    wpa_iface_conn_failed(&iface, kAp);
    EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp)->count, i + 1);
    EXPECT_TRUE(scanAfter(delays_ms[i] / 1000, delays_ms[i] % 1000 * 1000));
    EXPECT_EQ(!lines.empty(), i + 1 > 3);  // the network is disabled for a while past 3
  }

  // The carried count adds to a fresh list's count.
  wpa_bssid_blacklist_clear(&iface);
  EXPECT_EQ(iface.extra_blacklist_count, 5);
  iface.extra_blacklist_count = 1;
  wpa_iface_conn_failed(&iface, kAp);
  EXPECT_TRUE(scanAfter(0, 500000));

  // After the supplicant's own disconnect, and while disconnected, nothing.
  int before = scans();
  iface.flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
  wpa_iface_conn_failed(&iface, kAp);
  iface.disconnected = 1;
  wpa_iface_conn_failed(&iface, kAp);
  EXPECT_EQ(scans(), before);
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp)->count, 1);
}

TEST_F(Networks, AFirstFailureScansTheOtherAccessPointsOfTheEss) {
  addNetwork("test");
  iface.current_bss = addBss(kAp, "test", 2412);
  addBss(kAp2, "test", 2412);
  addBss(kAp3, "test", 2437);
  addBss(kAp3, "other", 5180);
  wpa_iface_conn_failed(&iface, kAp);
  EXPECT_TRUE(scanAfter(0, 100000));
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp)->count, 2);
  ASSERT_NE(iface.next_scan_freqs, nullptr);
  EXPECT_EQ(iface.next_scan_freqs[0], 2412);
  EXPECT_EQ(iface.next_scan_freqs[1], 2437);
  EXPECT_EQ(iface.next_scan_freqs[2], 0);
}

}  // namespace
