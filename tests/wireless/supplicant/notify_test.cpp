// Notification hooks that act: control event lines through the message callback, the pending
// selection, the key machine and WPS stand-ins, and the back-end's bssid_change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_machine/machines.h"
#include "supplicant/bss.h"
#include "supplicant/config_network.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/wpa_iface.h"
#include "support/supp_recorder.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

// Each entry is the message level in decimal followed by the text, so "3CTRL-EVENT-..." is a
// level-3 line; SetUp empties it before every test.
std::vector<std::string> lines;
// The context, the third argument and the length are ignored, and the text is read up to its
// terminating zero.
void collect(void*, int level, int, const char* text, size_t) { lines.push_back(std::to_string(level) + text); }

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    wpa_stand_in_reset();
    wpa_set_message_callback(collect);
  }
  // Uninstalling the callback keeps any message sent after this test from landing in lines.
  void TearDown() override { wpa_set_message_callback(nullptr); }
  // Zero-initialised, so each test sets only the fields that the hook under test reads.
  wpa_iface iface{};
  const uint8_t bssid[6] = {0x02, 0, 0, 0, 0x01, 0x01};
};

TEST_F(Notify, BssLinesOnlyWithACallbackAndNotOnADedicatedP2pDevice) {
  wpa_set_message_callback(nullptr);
  // With no callback installed the notification is dropped rather than queued, so nothing appears
  // once collect is installed again.
  wpa_notify_bss_added(&iface, bssid, 5);
  EXPECT_TRUE(lines.empty());
  wpa_set_message_callback(collect);
  wpa_notify_bss_added(&iface, bssid, 5);
  wpa_notify_bss_removed(&iface, bssid, 5);
  EXPECT_EQ(lines, (std::vector<std::string>{"3CTRL-EVENT-BSS-ADDED 5 02:00:00:00:01:01",
                                             "3CTRL-EVENT-BSS-REMOVED 5 02:00:00:00:01:01"}));
  // Scan results report a WPS access point in the BSS table, except on a dedicated P2P device.
  const uint8_t wps[] = {0xdd, 0x0e, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0, 1, 0x10, 0x10, 0x44, 0, 1, 2};
  // A single BSS entry whose IE buffer is the wps bytes, linked into iface.bss so that
  // wpa_notify_scan_results finds it.
  wpa_bss_entry entry{};
  entry.ies = const_cast<uint8_t*>(wps);
  entry.ie_len = sizeof wps;
  wpa_list_init(&iface.bss);
  wpa_list_add_tail(&iface.bss, &entry.list);
  wpa_iface parent{};
  // Setting a parent makes this a dedicated P2P device: both the BSS-added line and the WPS line
  // are suppressed, so the count stays at the two lines from before.
  iface.p2pdev_parent = &parent;
  wpa_notify_bss_added(&iface, bssid, 6);
  wpa_notify_scan_results(&iface);
  EXPECT_EQ(lines.size(), 2u);
  iface.p2pdev_parent = nullptr;
  wpa_notify_scan_results(&iface);
  ASSERT_EQ(lines.size(), 3u);
  // The event carries no further fields, which leaves only the trailing space after its name.
  EXPECT_EQ(lines[2], "3WPS-AP-AVAILABLE ");
}

TEST_F(Notify, RemovedNetworkIsForgottenAsPendingSelectionAndItsPmksaEntriesGo) {
  wpa_network pending{};
  wpa_network other{};
  iface.next_ssid = &pending;
  // A key machine is created only so that iface.wpa->pmksa exists; it is freed and unset at the
  // end of the test.
  iface.wpa = wpa_key_machine_create(
      static_cast<wpa_key_machine_callbacks*>(wpa_alloc_zeroed(sizeof(wpa_key_machine_callbacks))));
  ASSERT_NE(iface.wpa, nullptr);
  const uint8_t pmk[32] = {1}, aa[6] = {2, 0, 0, 0, 0, 1}, spa[6] = {2, 0, 0, 0, 0, 2};
  // The cache entry is tied to &pending as its network, so removing pending must drop it while
  // removing other must not.
  ASSERT_NE(pmksa_insert_entry(iface.wpa->pmksa, pmk, sizeof pmk, nullptr, nullptr, 0, aa, spa, &pending, 1), nullptr);
  wpa_notify_network_removed(&iface, &other);
  EXPECT_EQ(iface.next_ssid, &pending);
  EXPECT_EQ(pmksa_count(iface.wpa->pmksa), 1);
  wpa_notify_network_removed(&iface, &pending);
  EXPECT_EQ(iface.next_ssid, nullptr);
  EXPECT_EQ(pmksa_count(iface.wpa->pmksa), 0);
  wpa_key_machine_free(iface.wpa);
  iface.wpa = nullptr;
}

// A global, because the driver hook is a plain function whose context argument is ignored; it
// holds the call count and the arguments of the last call.
struct BssidChange {
  int calls;
  int any;
  const uint8_t* bssid;
} change;
int recordBssidChange(void*, int any, const uint8_t* bssid) {
  change.calls++;
  change.any = any;
  change.bssid = bssid;
  return 0;
}

TEST_F(Notify, BssidChangeReachesTheBackEndForTheCurrentNetworkOnly) {
  wpa_driver_interface driver{};
  driver.bssid_change = recordBssidChange;
  iface.driver = &driver;
  wpa_network current{};
  wpa_network other{};
  iface.current_ssid = &current;
  // Reset here because the global keeps its values across tests.
  change = {};
  wpa_notify_network_bssid_changed(&iface, &other);
  EXPECT_EQ(change.calls, 0);
  wpa_notify_network_bssid_changed(&iface, &current);
  EXPECT_EQ(change.calls, 1);
  // With bssid_set still 0 the back-end is told that any BSSID is allowed, and it receives a null
  // address.
  EXPECT_EQ(change.any, 1);
  EXPECT_EQ(change.bssid, nullptr);
  current.bssid_set = 1;
  wpa_notify_network_bssid_changed(&iface, &current);
  EXPECT_EQ(change.any, 0);
  EXPECT_EQ(change.bssid, current.bssid);
  driver.bssid_change = nullptr;
  // With the hook unset no call is made, so the count stays at 2.
  wpa_notify_network_bssid_changed(&iface, &current);
  EXPECT_EQ(change.calls, 2);
}

TEST_F(Notify, EapCertificateAndStatusLines) {
  const char* alt[] = {"DNS:a.example", "EMAIL:b@example.com"};
  const uint8_t cert[] = {0x30, 0x82, 0x0a};
  // With a hash and a certificate, one CERT line carries the hash and a second carries the DER
  // bytes in hex; each alt subject gets its own PEER-ALT line, while the depth-0 call with null
  // extras yields only a subject line.
  wpa_notify_eap_peer_cert(&iface, 1, "/CN=ca", alt, 2, "ab12", cert, sizeof cert);
  wpa_notify_eap_peer_cert(&iface, 0, "/CN=server", nullptr, 0, nullptr, nullptr, 0);
  wpa_notify_eap_status(&iface, "started", "");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "3CTRL-EVENT-EAP-PEER-CERT depth=1 subject='/CN=ca' hash=ab12",
                       "3CTRL-EVENT-EAP-PEER-CERT depth=1 subject='/CN=ca' cert=30820a",
                       "3CTRL-EVENT-EAP-PEER-ALT depth=1 DNS:a.example",
                       "3CTRL-EVENT-EAP-PEER-ALT depth=1 EMAIL:b@example.com",
                       "3CTRL-EVENT-EAP-PEER-CERT depth=0 subject='/CN=server'",
                       "3CTRL-EVENT-EAP-STATUS status='started' parameter=''",
                   }));
}

}  // namespace
