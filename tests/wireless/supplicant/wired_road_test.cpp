// The road of a wired port to ASSOCIATED on `sim` with the wired flag: the scan request's timer,
// the scan that takes the back-end's network under ap_scan 0 and the association it reports,
// which enables the 802.1X port; the non-WPA policy as a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "iface_fixture.h"
#include "supplicant/config_network.h"
#include "supplicant/connect.h"
#include "supplicant/scan.h"
#include "utils/bytebuf.h"

namespace {

using ifacetest::Iface;

bool said(const std::string& line) {
  for (const std::string& l : ifacetest::lines)
    if (l == line) return true;
  return false;
}

class WiredRoad : public Iface {
 protected:
  void SetUp() override {
    Iface::SetUp();
    iface.drv_flags |= WPA_DRIVER_FLAGS_WIRED;
    sim("bssid=01:80:c2:00:00:03");
  }
};

TEST_F(WiredRoad, ScanTakesTheNetworkAndAssociates) {
  wpa_network* n = addNetwork("any", WPA_KEY_MGMT_IEEE8021X_NO_WPA);
  n->eapol_flags = 0;
  wpa_iface_request_scan(&iface, 0, 0);
  runTimers(10000);
  EXPECT_EQ(conf->ap_scan, 0);  // a wired back-end never scans
  EXPECT_EQ(iface.wpa_state, WPA_ASSOCIATED);
  EXPECT_EQ(iface.current_ssid, n);
  EXPECT_EQ(ifacetest::mac(iface.bssid), "01:80:c2:00:00:03");
  EXPECT_EQ(iface.key_mgmt, static_cast<unsigned>(WPA_KEY_MGMT_IEEE8021X_NO_WPA));
  EXPECT_TRUE(said("<3>Associated with 01:80:c2:00:00:03"));
  EXPECT_EQ(iface.eapol->portEnabled, 1);
  EXPECT_EQ(iface.eapol->SUPP_PAE_state, SUPP_PAE_CONNECTING);
  EXPECT_EQ(ifacetest::mac(iface.wpa->bssid), "01:80:c2:00:00:03");  // the key machine told
  EXPECT_GE(wpa_scan_requests.cancels, 1);
}

TEST_F(WiredRoad, NoUsableNetworkMakesInactive) {
  wpa_network* n = addNetwork("any", WPA_KEY_MGMT_IEEE8021X_NO_WPA);
  n->disabled = 1;
  wpa_iface_request_scan(&iface, 0, 0);
  runTimers(10000);
  EXPECT_EQ(iface.wpa_state, WPA_INACTIVE);
}

TEST_F(WiredRoad, FailedBssidReadDeauthenticatesAndAnEarlierFrameIsDropped) {
  addNetwork("any", WPA_KEY_MGMT_IEEE8021X_NO_WPA);
  // A frame that came before the association, from the authenticator: never from the "BSSID".
  const uint8_t src[6] = {0x02, 0, 0, 0, 1, 1};
  const uint8_t frame[] = {0x02, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x05, 0x01};
  wpa_eapol_receive(&iface, src, frame, sizeof frame);
  ASSERT_NE(iface.pending_eapol_rx, nullptr);
  wpa_iface_scan(&iface);
  EXPECT_EQ(iface.wpa_state, WPA_ASSOCIATED);
  EXPECT_EQ(iface.pending_eapol_rx, nullptr);
  EXPECT_EQ(iface.eapol->dot1xSuppEapolFramesRx, 0u);

  sim("fail=read_bssid");
  wpa_stand_in_reset();
  wpa_iface_driver_event(&iface, WPA_EVENT_ASSOC, nullptr);
  ASSERT_GE(wpa_driver_events.count, 2);
  EXPECT_EQ(wpa_driver_events.events[1].event, WPA_EVENT_DEAUTH);
  EXPECT_EQ(wpa_driver_events.events[1].reason_code, 3);
}

TEST_F(WiredRoad, NonWpaPolicy) {
  struct Case {
    const char* name;
    int key_mgmt;
    int wep_slot;  // -1: no WEP key
    size_t wep_len;
    unsigned want_key_mgmt;
    unsigned want_cipher;
  };
  const Case cases[] = {
      {"open", WPA_KEY_MGMT_NONE, -1, 0, WPA_KEY_MGMT_NONE, WPA_CIPHER_NONE},
      {"WEP40", WPA_KEY_MGMT_NONE, 0, 5, WPA_KEY_MGMT_NONE, WPA_CIPHER_WEP40},
      {"WEP104 in the third slot", WPA_KEY_MGMT_NONE, 2, 13, WPA_KEY_MGMT_NONE, WPA_CIPHER_WEP104},
      {"IEEE8021X", WPA_KEY_MGMT_IEEE8021X_NO_WPA, -1, 0, WPA_KEY_MGMT_IEEE8021X_NO_WPA, WPA_CIPHER_NONE},
      {"WPS before IEEE8021X", WPA_KEY_MGMT_WPS | WPA_KEY_MGMT_IEEE8021X_NO_WPA, -1, 0, WPA_KEY_MGMT_WPS,
       WPA_CIPHER_NONE},
  };
  for (const Case& c : cases) {
    wpa_network* n = addNetwork(c.name, c.key_mgmt);
    if (c.wep_slot >= 0) n->wep_key_len[c.wep_slot] = c.wep_len;
    iface.mgmt_group_cipher = 0x20;
    pmksa_entry entry{};
    iface.wpa->cur_pmksa = &entry;
    const uint8_t ie[] = {0x30, 0x02, 0x01, 0x00};
    ASSERT_EQ(wpa_set_own_ie(iface.wpa, ie, sizeof ie), 0);
    wpa_iface_set_non_wpa_policy(&iface, n);
    EXPECT_EQ(iface.key_mgmt, c.want_key_mgmt) << c.name;
    EXPECT_EQ(iface.pairwise_cipher, c.want_cipher) << c.name;
    EXPECT_EQ(iface.group_cipher, c.want_cipher) << c.name;
    EXPECT_EQ(iface.mgmt_group_cipher, 0u) << c.name;
    // The key machine follows: no current PMKSA entry, no own element, the same suites.
    EXPECT_EQ(iface.wpa->cur_pmksa, nullptr) << c.name;
    EXPECT_EQ(iface.wpa->own_ie, nullptr) << c.name;
    EXPECT_EQ(iface.wpa->key_mgmt, static_cast<int>(c.want_key_mgmt)) << c.name;
    EXPECT_EQ(iface.wpa->pairwise_cipher, static_cast<int>(c.want_cipher)) << c.name;
  }
}

}  // namespace
