// The connection core on a recording back-end and the stand-in machines: states, keys, the
// authentication time-out, deauthentication, usable and current networks, random addresses,
// setters and the driver initialisation.
#include <gtest/gtest.h>

#include "iface_fixture.h"
#include "l2_packet/l2_packet.h"
#include "support/netns.h"

namespace {

using ifacetest::driverCalls;
using ifacetest::hasCall;
using ifacetest::lines;
using ifacetest::mac;

const uint8_t kPae[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
const uint8_t kAp[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
const uint8_t kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x03};

// Adds nothing to the shared fixture, so each test starts from its SetUp: message lines, recorded
// back-end calls and clock offsets are reset, and the driver operations are a fresh copy a test
// may change.
class Core : public ifacetest::Iface {};

// wpa_state_name is expected to map 0 to 9 to these names in this order and any value outside that
// range, on either side, to UNKNOWN.
TEST(CoreStates, NamesInOrderAndUnknownOutside) {
  const char* names[] = {"DISCONNECTED",   "INTERFACE_DISABLED", "INACTIVE",       "SCANNING",        "AUTHENTICATING",
                         "ASSOCIATING",    "ASSOCIATED",         "4WAY_HANDSHAKE", "GROUP_HANDSHAKE", "COMPLETED"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(wpa_state_name(i), names[i]);
  EXPECT_STREQ(wpa_state_name(10), "UNKNOWN");
  EXPECT_STREQ(wpa_state_name(-1), "UNKNOWN");
}

// Two COMPLETED transitions in a row must give one CONNECTED line. Entering COMPLETED is also
// expected to reset the network's failure count and disable time, clear the blacklist and
// extra_blacklist_count, and raise the link once.
TEST_F(Core, CompletedReportsEachNewConnectionOnceAndClearsTheFailureState) {
  wpa_network* n = addNetwork("test");
  n->auth_failures = 2;
  // The non-zero disable time and failure count set here are what the expected SSID-REENABLED line
  // and the zero checks below refer to.
  n->disabled_until = {1000, 0};
  memcpy(iface.bssid, kPae, 6);
  iface.current_ssid = n;
  wpa_bssid_blacklist_add(&iface, kAp);
  iface.extra_blacklist_count = 4;

  wpa_iface_set_state(&iface, WPA_COMPLETED);
  wpa_iface_set_state(&iface, WPA_COMPLETED);
  const std::vector<std::string> once = {
      "<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]",
      "<3>CTRL-EVENT-SSID-REENABLED id=0 ssid=\"test\""};
  EXPECT_EQ(lines, once);
  EXPECT_EQ(n->auth_failures, 0);
  EXPECT_EQ(n->disabled_until.sec, 0);
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp), nullptr);
  EXPECT_EQ(iface.extra_blacklist_count, 0);
  // Only one back-end call over both transitions, so the repeated COMPLETED does not set the link
  // again.
  EXPECT_EQ(driverCalls(), (std::vector<std::string>{"set_link_state 1"}));

  lines.clear();
  wpa_iface_set_state(&iface, WPA_DISCONNECTED);
  EXPECT_TRUE(hasCall("set_link_state 0"));
  iface.current_ssid = nullptr;
  // Without a current network the CONNECTED event is still sent, but with id=-1.
  wpa_iface_set_state(&iface, WPA_COMPLETED);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=-1 id_str=]"}));
}

TEST_F(Core, ClearKeysRemovesWhatIsSetAndThePeersPairwiseKey) {
  // A fresh record: every index may hold a key.
  iface.keys_cleared = 0;
  // A pairwise CCMP key for kAp at index 1. Because the mask was zero, the clear that follows
  // removes every group index and the peer's pairwise key.
  wpa_iface_set_key(&iface, WPA_ALG_CCMP, kAp, 1, 1, nullptr, 0, reinterpret_cast<const uint8_t*>("0123456789abcdef"),
                    16);
  sim_calls = {};
  // Expected order: group indexes 0 to 3 with no address, then index 0 for the peer, then address
  // protection off for it. Afterwards keys_cleared is all ones.
  wpa_iface_clear_keys(&iface, kAp);
  EXPECT_EQ(driverCalls(), (std::vector<std::string>{"install_key 0 - 0 0", "install_key 0 - 1 0", "install_key 0 - 2 0",
                                                   "install_key 0 - 3 0", "install_key 0 02:00:00:00:01:02 0 0",
                                                   "set_addr_protection 02:00:00:00:01:02 0 3"}));
  EXPECT_EQ(iface.keys_cleared, ~0u);

  // After a clear only the indexes set since are removed; no pairwise key without index 0.
  wpa_iface_set_key(&iface, WPA_ALG_WEP, nullptr, 1, 0, nullptr, 0, reinterpret_cast<const uint8_t*>("12345"), 5);
  // An index set with WPA_ALG_NONE does not count as set, so the next clear touches index 1 only.
  wpa_iface_set_key(&iface, WPA_ALG_NONE, nullptr, 2, 0, nullptr, 0, nullptr, 0);
  sim_calls = {};
  wpa_iface_clear_keys(&iface, kAp);
  EXPECT_EQ(driverCalls(), (std::vector<std::string>{"install_key 0 - 1 0"}));
  EXPECT_EQ(iface.keys_cleared, ~0u);

  // Without an install_key operation set_key returns -1, yet the mask still changes as the check
  // below shows.
  driver.install_key = nullptr;
  EXPECT_EQ(wpa_iface_set_key(&iface, WPA_ALG_WEP, nullptr, 7, 0, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(iface.keys_cleared, 0u);  // an index of 7 or more clears the whole mask
}

// On a wired driver with ap_scan 0, arming the time-out has no effect: after 20 ms of timers the
// state and message lines are unchanged.
TEST_F(Core, NoAuthenticationTimerOnWiredWithoutApScan) {
  driver.name = "wired";
  iface.drv_flags = WPA_DRIVER_FLAGS_WIRED;
  conf->ap_scan = 0;
  memcpy(iface.bssid, kAp, 6);
  iface.wpa_state = WPA_ASSOCIATED;
  wpa_iface_arm_auth_timeout(&iface, 0, 0);
  runTimers(20000);
  EXPECT_EQ(iface.wpa_state, WPA_ASSOCIATED);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Core, AuthenticationTimeoutNamesBlacklistsAndDeauthenticates) {
  // named is the address the time-out must report, blacklist and deauthenticate. It is the pending
  // BSSID while authenticating or associating with one set, otherwise the current BSSID, as the
  // four cases show.
  struct Case {
    int state;
    bool pending;
    const char* named;
  } cases[] = {
      {WPA_ASSOCIATING, true, "02:00:00:00:01:02"},
      {WPA_AUTHENTICATING, true, "02:00:00:00:01:02"},
      {WPA_ASSOCIATED, true, "02:00:00:00:01:03"},
      {WPA_ASSOCIATING, false, "02:00:00:00:01:03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The scan retry an earlier case queued (100 ms after a drop from ASSOCIATING on) is still
    // pending; a slow run would let it fire here and leave the state INACTIVE.
    wpa_iface_cancel_scan_request(&iface);
    lines.clear();
    sim_calls = {};
    wpa_stand_in_reset();
    wpa_bssid_blacklist_clear(&iface);
    iface.wpa->ptk_set = 1;  // cleared by the disassociation
    memset(iface.pending_bssid, 0, 6);
    if (c.pending) memcpy(iface.pending_bssid, kAp, 6);
    memcpy(iface.bssid, kOther, 6);
    iface.wpa_state = c.state;
    wpa_iface_arm_auth_timeout(&iface, 10, 0);
    wpa_iface_arm_auth_timeout(&iface, 0, 0);  // replaces the first
    // 20 ms is far below the 10 s of the first arming, so a time-out here can only come from the
    // second arming.
    runTimers(20000);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("<3>Authentication with ") + c.named + " timed out.");
    uint8_t named[6];
    // The named address is parsed back to octets so the blacklist lookup uses the same bytes.
    ASSERT_EQ(wpa_parse_mac(c.named, named), 0);
    auto* entry = wpa_bssid_blacklist_find(&iface, named);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->count, 1);
    // Reason 3 goes to the named address in send_deauth and comes back as one locally generated
    // DEAUTH event with the same reason.
    EXPECT_TRUE(hasCall(std::string("send_deauth ") + c.named + " 3"));
    ASSERT_EQ(wpa_driver_events.count, 1);
    EXPECT_EQ(wpa_driver_events.events[0].event, WPA_EVENT_DEAUTH);
    EXPECT_EQ(wpa_driver_events.events[0].reason_code, 3);
    EXPECT_EQ(wpa_driver_events.events[0].locally_generated, 1);
    EXPECT_EQ(iface.wpa_state, WPA_DISCONNECTED);
    EXPECT_EQ(iface.reassociate, 1);
    EXPECT_EQ(iface.wpa->ptk_set, 0);
    // The disconnection's own retry comes first; the time-out's request of 1 s comes last.
    ASSERT_GE(wpa_scan_requests.count, 1);
    EXPECT_EQ(wpa_scan_requests.delays[wpa_scan_requests.count - 1].sec, 1);
    EXPECT_EQ(wpa_scan_requests.delays[wpa_scan_requests.count - 1].usec, 0);
  }
  // Cancelling takes the current BSSID off the blacklist.
  wpa_bssid_blacklist_add(&iface, kAp);
  memcpy(iface.bssid, kAp, 6);
  // The cancel works on the current BSSID, which is why iface.bssid is set to kAp before it.
  wpa_iface_cancel_auth_timeout(&iface);
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp), nullptr);
}

TEST_F(Core, DeauthenticationAddress) {
  // sent is the send_deauth address. It is the pending BSSID while authenticating or associating,
  // otherwise the current BSSID, and the zero address when neither is set. DISCONNECTED and
  // SCANNING send nothing even with a pending BSSID.
  struct Case {
    int state;
    const uint8_t* pending;
    const uint8_t* bssid;
    const char* sent;  // null: no send_deauth and no event
  } cases[] = {
      {WPA_AUTHENTICATING, kAp, kOther, "02:00:00:00:01:02"},
      {WPA_ASSOCIATING, kAp, nullptr, "02:00:00:00:01:02"},
      {WPA_ASSOCIATED, kAp, kOther, "02:00:00:00:01:03"},
      {WPA_COMPLETED, nullptr, kOther, "02:00:00:00:01:03"},
      {WPA_ASSOCIATING, nullptr, nullptr, "00:00:00:00:00:00"},
      {WPA_DISCONNECTED, kAp, nullptr, nullptr},
      {WPA_SCANNING, nullptr, nullptr, nullptr},
  };
  wpa_network* n = addNetwork("test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    sim_calls = {};
    wpa_stand_in_reset();
    memset(iface.pending_bssid, 0, 6);
    memset(iface.bssid, 0, 6);
    if (c.pending) memcpy(iface.pending_bssid, c.pending, 6);
    if (c.bssid) memcpy(iface.bssid, c.bssid, 6);
    iface.wpa_state = c.state;
    iface.current_ssid = n;
    // A zero mask makes every key index count as set, so the clear made by the disconnection can
    // show a pairwise removal.
    iface.keys_cleared = 0;
    iface.wpa->network.network = n;  // cleared with the settings
    wpa_iface_deauth(&iface, 3);
    EXPECT_EQ(hasCall(std::string("send_deauth ") + (c.sent ? c.sent : "") + " 3"), c.sent != nullptr);
    EXPECT_EQ(wpa_driver_events.count, c.sent ? 1 : 0);
    // Keys of a real address only: the disconnection clears those of the BSSID, or of the
    // pending BSSID when there is none.
    const char* keyed = c.sent && c.bssid ? "02:00:00:00:01:03" : c.sent;
    // In the case with neither address, keyed is the zero address, and no pairwise removal is
    // expected for it.
    bool peer_key = keyed && strcmp(keyed, "00:00:00:00:00:00") != 0;
    EXPECT_EQ(hasCall(std::string("install_key 0 ") + (keyed ? keyed : "") + " 0 0"), peer_key);
    // Whatever the state, the call drops the current network, the key machine's network and the
    // 802.1X configuration, and ends DISCONNECTED.
    EXPECT_EQ(iface.current_ssid, nullptr);
    EXPECT_EQ(iface.wpa_state, WPA_DISCONNECTED);
    EXPECT_EQ(iface.wpa->network.network, nullptr);
    EXPECT_EQ(iface.eapol->config, nullptr);
  }
}

TEST_F(Core, DisconnectAndReconnect) {
  iface.reassociate = 1;
  // disconnect sets disconnected, clears reassociate and cancels scan requests once. reconnect
  // then reverses both flags, zeroes extra_blacklist_count and scan_req, and requests one scan
  // with 0 s delay.
  wpa_iface_disconnect(&iface);
  EXPECT_EQ(iface.disconnected, 1);
  EXPECT_EQ(iface.reassociate, 0);
  EXPECT_EQ(wpa_scan_requests.cancels, 1);
  iface.extra_blacklist_count = 3;
  iface.scan_req = 2;
  wpa_iface_reconnect(&iface);
  EXPECT_EQ(iface.disconnected, 0);
  EXPECT_EQ(iface.reassociate, 1);
  EXPECT_EQ(iface.extra_blacklist_count, 0);
  EXPECT_EQ(iface.scan_req, 0);
  ASSERT_EQ(wpa_scan_requests.count, 1);
  EXPECT_EQ(wpa_scan_requests.delays[0].sec, 0);
}

TEST_F(Core, UsableNetworkWepKeyLengthsAndCapabilities) {
  wpa_network* n = addNetwork("test");
  // For each WEP key length the driver's enc bits decide: 5 needs 0x1, 13 needs 0x2, 16 needs
  // 0x10. A missing bit disables the network only when the capabilities are known, while a length
  // of 10 is disabled in both cases listed.
  struct Case {
    size_t len;
    unsigned enc;
    int known;
    int disabled;
  } cases[] = {
      {5, 0x1, 1, 0},  {5, 0x2, 1, 1},  {5, 0, 0, 0},    {10, 0x13, 1, 1}, {10, 0, 0, 1},  {13, 0x2, 1, 0},
      {13, 0x1, 1, 1}, {13, 0, 0, 0},   {16, 0x10, 1, 0}, {16, 0x3, 1, 1},  {16, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    // Only key slot 2 carries a length; the other slots stay zero, so the result depends on this
    // one key.
    n->wep_key_len[2] = c.len;
    iface.drv_enc = c.enc;
    iface.drv_capa_known = c.known;
    EXPECT_EQ(wpa_network_disabled(&iface, n), c.disabled) << c.enc << " known " << c.known;
  }
  n->wep_key_len[2] = 0;
  EXPECT_EQ(wpa_network_disabled(&iface, n), 0);
  // A null network counts as disabled.
  EXPECT_EQ(wpa_network_disabled(&iface, nullptr), 1);
  n->disabled = 1;
  EXPECT_EQ(wpa_network_disabled(&iface, n), 1);
  n->disabled = 0;
  // Any p2pdev_parent makes the network count as disabled, even with an otherwise usable network.
  wpa_iface parent{};
  iface.p2pdev_parent = &parent;
  EXPECT_EQ(wpa_network_disabled(&iface, n), 1);
  iface.p2pdev_parent = nullptr;
}

TEST_F(Core, UsableNetworkPskNeedsAKeySource) {
  wpa_network* n = addNetwork("test", WPA_KEY_MGMT_PSK);
  // A PSK network with no psk, no passphrase and no mem_only_psk counts as disabled. Either
  // mem_only_psk or psk_set is enough to make it usable.
  EXPECT_EQ(wpa_network_disabled(&iface, n), 1);
  n->mem_only_psk = 1;
  EXPECT_EQ(wpa_network_disabled(&iface, n), 0);
  n->mem_only_psk = 0;
  n->psk_set = 1;
  EXPECT_EQ(wpa_network_disabled(&iface, n), 0);
  n->psk_set = 0;
  n->passphrase = strdup("12345678");
  EXPECT_EQ(wpa_network_disabled(&iface, n), 1);  // a passphrase with an SSID has made a PSK when usable
  // Once the SSID is gone the passphrase alone no longer disables the network.
  free(n->ssid);
  n->ssid = nullptr;
  n->ssid_len = 0;
  EXPECT_EQ(wpa_network_disabled(&iface, n), 0);
  // With 802.1X key management the PSK rules do not apply, even with an empty passphrase.
  n->key_mgmt = WPA_KEY_MGMT_IEEE8021X;
  n->passphrase[0] = '\0';
  EXPECT_EQ(wpa_network_disabled(&iface, n), 0);
}

TEST_F(Core, CurrentNetworkFromTheBackEnd) {
  // The back-end is told to report this BSSID and SSID; current_network matches the configured
  // networks against them.
  sim("bssid=02:00:00:00:01:02 ssid=test");
  wpa_network* other = addNetwork("other");
  wpa_network* test = addNetwork("test");
  // other is added first but its SSID differs, so test is the match.
  EXPECT_EQ(wpa_iface_current_network(&iface), test);

  // A fixed bssid must match; a disabled network is passed over.
  test->bssid_set = 1;
  memcpy(test->bssid, kOther, 6);
  EXPECT_EQ(wpa_iface_current_network(&iface), nullptr);
  memcpy(test->bssid, kAp, 6);
  EXPECT_EQ(wpa_iface_current_network(&iface), test);
  test->disabled = 1;
  EXPECT_EQ(wpa_iface_current_network(&iface), nullptr);
  test->disabled = 0;

  // Wired under ap_scan 0: the SSID is not compared, so the first usable network matches.
  iface.drv_flags = WPA_DRIVER_FLAGS_WIRED;
  conf->ap_scan = 0;
  EXPECT_EQ(wpa_iface_current_network(&iface), other);
  iface.drv_flags = 0;
  conf->ap_scan = 1;

  // A WPS network without SSID, and one with a fixed bssid and no SSID.
  other->disabled = 1;
  test->disabled = 1;
  wpa_network* wps = addNetwork("", WPA_KEY_MGMT_WPS);
  EXPECT_EQ(wpa_iface_current_network(&iface), wps);
  wps->key_mgmt = WPA_KEY_MGMT_NONE;
  // A non-WPS network with an empty SSID matches only once it has a fixed bssid equal to the
  // reported one.
  EXPECT_EQ(wpa_iface_current_network(&iface), nullptr);
  wps->bssid_set = 1;
  memcpy(wps->bssid, kAp, 6);
  EXPECT_EQ(wpa_iface_current_network(&iface), wps);

  lines.clear();
  // The SSID is read before the BSSID. With only the BSSID read failing, this call logs the BSSID
  // warning; with both failing, the next call stops at the SSID and logs only that, giving the two
  // lines in this order.
  sim("fail=read_bssid");
  EXPECT_EQ(wpa_iface_current_network(&iface), nullptr);
  sim("fail=read_ssid,read_bssid");
  EXPECT_EQ(wpa_iface_current_network(&iface), nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"<4>Could not read BSSID from driver", "<4>Could not read SSID from driver"}));
}

TEST_F(Core, RandomAddresses) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
  // The first octet is 0x00 so the kind-2 check can see exactly the local bit added to it.
  memcpy(iface.perm_addr, "\x00\x11\x22\x33\x44\x55", 6);
  conf->rand_addr_lifetime = 60;
  // Both kinds must set the local bit and clear the group bit. Kind 2 is also expected to keep
  // octets 1 and 2 of perm_addr and take the first octet from it with the local bit set.
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    sim_calls = {};
    iface.last_mac_addr_style = 0;
    ASSERT_EQ(wpa_iface_set_random_addr(&iface, kind), 0);
    ASSERT_EQ(driverCalls().size(), 1u);
    uint8_t addr[6];
    // The first 13 characters of the recorded line come before the address text, so only the
    // address is parsed.
    ASSERT_EQ(wpa_parse_mac(driverCalls()[0].substr(13).c_str(), addr), 0);
    EXPECT_EQ(addr[0] & 0x03, 0x02);
    if (kind == 2) {
      EXPECT_EQ(memcmp(addr + 1, iface.perm_addr + 1, 2), 0);
      EXPECT_EQ(addr[0], 0x02);  // 0x00 with the local bit set
    }
    EXPECT_EQ(iface.last_mac_addr_style, kind);
    EXPECT_NE(iface.eapol_flags & WPA_EAPOL_RANDOM_ADDR, 0);
    EXPECT_NE(iface.l2, nullptr);

    // Within the lifetime the address stays; after it a new one is set.
    wpa_os_advance_rel_time(59 * 1000000LL);
    EXPECT_EQ(wpa_iface_set_random_addr(&iface, kind), 0);
    EXPECT_EQ(driverCalls().size(), 1u);
    // 59 s plus 2 s passes the 60 s lifetime, so this call sets a new address and a second
    // back-end call appears.
    wpa_os_advance_rel_time(2 * 1000000LL);
    EXPECT_EQ(wpa_iface_set_random_addr(&iface, kind), 0);
    EXPECT_EQ(driverCalls().size(), 2u);
  }
  // Kinds other than 1 and 2 give -1.
  EXPECT_EQ(wpa_iface_set_random_addr(&iface, 3), -1);
  // The packet connection opened by the address changes is closed and cleared before the next
  // part.
  l2_packet_close(iface.l2);
  iface.l2 = nullptr;

  // The wired back-end (it has no set_mac_addr) and a failing one cannot change the address.
  lines.clear();
  driver.set_mac_addr = nullptr;
  iface.last_mac_addr_style = 0;
  EXPECT_EQ(wpa_iface_set_random_addr(&iface, 1), -1);
  driver.set_mac_addr = wpa_driver_sim_ops.set_mac_addr;
  sim("fail=set_mac_addr");
  EXPECT_EQ(wpa_iface_set_random_addr(&iface, 2), -1);
  // Both failures, the missing operation and the failing back-end, log the same error line once
  // each.
  EXPECT_EQ(lines, (std::vector<std::string>{"<3>Failed to set random MAC address",
                                             "<3>Failed to set random MAC address"}));
}

// The values show each setter's limits: ap_scan takes 2 but not 3, a bss age of 9 is refused and
// 10 taken, a count of 0 is refused and 3 taken, and a scan interval of -1 is refused and 7 taken.
// Refusals log at level 5, successes at level 2, and ap_scan logs nothing.
TEST_F(Core, Setters) {
  struct Case {
    int (*set)(wpa_iface*, int);
    int value;
    int result;
    const char* line;
  } cases[] = {
      {wpa_iface_set_ap_scan, 3, -1, nullptr},
      {wpa_iface_set_ap_scan, 2, 0, nullptr},
      {[](wpa_iface* i, int v) { return wpa_iface_set_bss_expiration_age(i, static_cast<unsigned>(v)); }, 9, -1,
       "<5>Invalid bss expiration age 9"},
      {[](wpa_iface* i, int v) { return wpa_iface_set_bss_expiration_age(i, static_cast<unsigned>(v)); }, 10, 0,
       "<2>Setting bss expiration age: 10 sec"},
      {[](wpa_iface* i, int v) { return wpa_iface_set_bss_expiration_count(i, static_cast<unsigned>(v)); }, 0, -1,
       "<5>Invalid bss expiration count 0"},
      {[](wpa_iface* i, int v) { return wpa_iface_set_bss_expiration_count(i, static_cast<unsigned>(v)); }, 3, 0,
       "<2>Setting bss expiration scan count: 3"},
      {wpa_iface_set_scan_interval, -1, -1, "<5>Invalid scan interval -1"},
      {wpa_iface_set_scan_interval, 7, 0, "<2>Setting scan interval: 7 sec"},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(c.set(&iface, c.value), c.result) << c.value;
    if (c.line)
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(lines.empty());
  }
  // Each field ends at the value of its accepted case.
  EXPECT_EQ(conf->ap_scan, 2);
  EXPECT_EQ(conf->bss_expiration_age, 10u);
  EXPECT_EQ(conf->bss_expiration_scan_count, 3u);
  EXPECT_EQ(iface.scan_interval, 7);
}

TEST_F(Core, DriverInitFirstStateAndSpreadScans) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
  // Without enabled networks: INACTIVE and no scan.
  ASSERT_EQ(wpa_iface_driver_init(&iface), 0);
  EXPECT_EQ(iface.wpa_state, WPA_INACTIVE);
  EXPECT_EQ(wpa_scan_requests.count, 0);
  EXPECT_EQ(scan.rotation, WPA_SCAN_WILDCARD_SSID);
  EXPECT_TRUE(hasCall("set_tkip_countermeasures 0"));
  EXPECT_TRUE(hasCall("pmkid_flush"));
  // Initialisation is expected to clear every key index, leaving the mask all ones, and to copy
  // the own address into the key machine.
  EXPECT_EQ(iface.keys_cleared, ~0u);
  EXPECT_NE(iface.l2, nullptr);
  EXPECT_EQ(memcmp(iface.wpa->own_addr, iface.own_addr, 6), 0);

  // With one: the first four interfaces scan after 0, 1, 2 and 0 s (and 100 ms).
  addNetwork("test");
  // Starting from INTERFACE_DISABLED, each init call with an enabled network moves to DISCONNECTED
  // and queues one scan.
  iface.wpa_state = WPA_INTERFACE_DISABLED;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(wpa_iface_driver_init(&iface), 0);
    EXPECT_EQ(iface.wpa_state, WPA_DISCONNECTED);
  }
  ASSERT_EQ(wpa_scan_requests.count, 4);
  int expected[] = {0, 1, 2, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(wpa_scan_requests.delays[i].sec, expected[i]);
    EXPECT_EQ(wpa_scan_requests.delays[i].usec, 100000);
  }

  // A bridge that does not exist fails the initialisation.
  lines.clear();
  // A bridge name makes init open a second packet connection. For an interface that does not
  // exist, init fails with -1 and one level-5 line.
  strcpy(iface.bridge_ifname, "nosuch");
  EXPECT_EQ(wpa_iface_driver_init(&iface), -1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<5>Failed to open l2_packet connection for the bridge interface 'nosuch'"}));
  // The connection from the earlier successful inits is closed and cleared here.
  l2_packet_close(iface.l2);
  iface.l2 = nullptr;
}

TEST_F(Core, DisallowListsAndModes) {
  // disallow_aps_bssid is a packed array of six-octet entries, disallow_aps_bssid_count of them;
  // the second entry, kPae, is found.
  uint8_t bssids[12];
  memcpy(bssids, kAp, 6);
  memcpy(bssids + 6, kPae, 6);
  iface.disallow_aps_bssid = bssids;
  iface.disallow_aps_bssid_count = 2;
  EXPECT_EQ(wpa_iface_bssid_disallowed(&iface, kPae), 1);
  EXPECT_EQ(wpa_iface_bssid_disallowed(&iface, kOther), 0);
  wpa_ssid_entry ssids[1] = {};
  memcpy(ssids[0].ssid, "test", 4);
  ssids[0].ssid_len = 4;
  iface.disallow_aps_ssid = ssids;
  iface.disallow_aps_ssid_count = 1;
  // SSIDs are compared by length and bytes, so the prefix "tes" does not match.
  EXPECT_EQ(wpa_iface_ssid_disallowed(&iface, reinterpret_cast<const uint8_t*>("test"), 4), 1);
  EXPECT_EQ(wpa_iface_ssid_disallowed(&iface, reinterpret_cast<const uint8_t*>("tes"), 3), 0);
  iface.disallow_aps_bssid = nullptr;
  iface.disallow_aps_ssid = nullptr;
  wpa_hw_mode modes[2] = {};
  modes[0].mode = 1;
  modes[1].mode = 2;
  // hw_mode_find returns the entry with the given mode, or null when no entry has it.
  EXPECT_EQ(wpa_hw_mode_find(modes, 2, 2), &modes[1]);
  EXPECT_EQ(wpa_hw_mode_find(modes, 2, 0), nullptr);
  // With no driver flags PMF is unavailable and the driver does not select the BSS; the
  // BSS_SELECTION flag turns the latter on.
  EXPECT_EQ(wpa_iface_pmf_available(&iface), 0);
  EXPECT_EQ(wpa_iface_driver_selects_bss(&iface), 0);
  iface.drv_flags = WPA_DRIVER_FLAGS_BSS_SELECTION;
  EXPECT_EQ(wpa_iface_driver_selects_bss(&iface), 1);
}

}  // namespace
