// WPS runs on the interface: starts with their temporary network, clearing and cancelling, the
// run's timers, the end of the EAP exchange and networks made from credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "iface_fixture.h"
#include "scan_result.h"
#include "supplicant/config_network.h"
#include "supplicant/events.h"
#include "supplicant/scan.h"
#include "supplicant/wps_supplicant.h"
#include "wireless/wps/wps_device.h"
#include "wps/wps_common.h"
#include "wps/wps_cred.h"

namespace {

using ifacetest::hasCall;
using ifacetest::lines;
using ifacetest::sawLine;

// The AP address used by most cases; kAp2 below differs only in its last byte, which lets two APs
// be told apart in log lines.
const uint8_t kAp[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};

// A credential for "wpslab" with that key.
wps_cred_record labCredential(uint16_t auth, uint16_t encr, const char* key = "passphrase") {
  // Every credential here names the SSID "wpslab", so each network made from one is checked
  // against "\"wpslab\"".
  return wpstest::credentialRecord("wpslab", auth, encr, key);
}

// Registers the EAP methods before each test and unregisters them after it, so each test starts
// with the same method table.
class WpsStart : public ifacetest::Iface {
 protected:
  void SetUp() override {
    ifacetest::Iface::SetUp();
    // A failed registration stops the test in SetUp, before any WPS start can run.
    ASSERT_EQ(0, eap_register_all_methods());
  }
  void TearDown() override {
    // WPS state on the interface is torn down first, while the base fixture still holds the
    // interface and its configuration.
    wps_interface_deinit(&iface);
    ifacetest::Iface::TearDown();
    eap_methods_unregister_all();
  }
  // Walks the configuration's singly linked list; an empty list gives 0.
  int count() const {
    int n = 0;
    for (wpa_network* s = conf->networks; s; s = s->next) n++;
    return n;
  }
  // Returns the first network whose key_mgmt has the WPS bit, or null, so a test can tell whether
  // a temporary WPS network exists.
  wpa_network* wpsNetwork() const {
    for (wpa_network* s = conf->networks; s; s = s->next)
      if (s->key_mgmt & WPA_KEY_MGMT_WPS) return s;
    return nullptr;
  }
  std::string field(wpa_network* n, const char* key) {
    // The returned text belongs to the caller, so it is freed here after copying; a null result
    // becomes "(none)" so comparisons never read a null pointer.
    char* v = wpa_network_get_field(n, key);
    std::string text = v ? v : "(none)";
    free(v);
    return text;
  }
};

TEST_F(WpsStart, StartsDisableTheOthersAndClearingBringsThemBack) {
  wpa_network* home = addNetwork("home");
  wpa_network* off = addNetwork("off");
  off->disabled = 1;
  wpa_network* kept = addNetwork("kept");
  kept->disabled = 2;
  iface.wps_fragment_size = 500;
  // Registrar settings in the order the registrar case's expected phase1 shows: new_ssid,
  // new_auth, new_encr, new_key.
  const char* settings[4] = {"6e6577", "WPA2PSK", "CCMP", "6b6579"};
  struct Case {
    const char* name;
    int (*start)(wpa_iface*);
    int result;  // -2: a made PIN
    const char* identity;
    const char* phase1;  // null: the made PIN's
  };
  // A lambda with no captures converts to the plain function pointer in Case, so it cannot capture
  // `settings`; a static pointer gives the registrar lambda a way to reach them.
  static const char* const* s_settings;
  s_settings = settings;
  const Case cases[] = {
      {"pbc", [](wpa_iface* i) { return wps_start_pbc(i, nullptr); }, 0, "\"WFA-SimpleConfig-Enrollee-1-0\"",
       "\"pbc=1\""},
      {"pin", [](wpa_iface* i) { return wps_start_pin(i, nullptr, "12345670"); }, 0,
       "\"WFA-SimpleConfig-Enrollee-1-0\"", "\"pin=12345670 dev_pw_id=0\""},
      {"made pin", [](wpa_iface* i) { return wps_start_pin(i, nullptr, nullptr); }, -2,
       "\"WFA-SimpleConfig-Enrollee-1-0\"", nullptr},
      {"registrar", [](wpa_iface* i) { return wps_start_registrar(i, kAp, "12345670", s_settings); }, 0,
       "\"WFA-SimpleConfig-Registrar-1-0\"",
       "\"pin=12345670 new_ssid=6e6577 new_auth=WPA2PSK new_encr=CCMP new_key=6b6579\""},
  };
  // Each start must change wps_run_id to a new nonzero value, so the previous one is kept for
  // comparison.
  unsigned lastRun = iface.wps_run_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the counters makes a nonzero count below prove that this start asked for a scan.
    wpa_scan_requests = {};
    const int r = c.start(&iface);
    // The -2 marker means a start that makes its own PIN: the return value is that PIN, and its
    // check digit must be valid.
    if (c.result == -2) {
      ASSERT_GE(r, 0);
      EXPECT_EQ(1, wps_pin_checksum_valid(static_cast<unsigned>(r)));
    } else {
      EXPECT_EQ(c.result, r);
    }
    // Three networks added above plus one WPS network; the count stays 4 in every pass, so each
    // start replaces the previous run's WPS network instead of adding another.
    ASSERT_EQ(4, count());
    wpa_network* wps = wpsNetwork();
    ASSERT_NE(wps, nullptr);
    EXPECT_EQ(0, wps->disabled);
    EXPECT_EQ(c.identity, field(wps, "identity"));
    char made[64];
    // %08d pads the made PIN to eight digits, e.g. r = 1234567 gives "pin=01234567 dev_pw_id=0".
    snprintf(made, sizeof made, "\"pin=%08d dev_pw_id=0\"", r);
    EXPECT_EQ(c.phase1 ? c.phase1 : made, field(wps, "phase1"));
    // The interface's fragment size, set to 500 above, is copied into the temporary network's EAP
    // settings.
    EXPECT_EQ(500, wps->eap.fragment_size);
    // The others: disabled by WPS, except the one WPS never touches; a scan at once.
    EXPECT_EQ(1, home->disabled);
    EXPECT_EQ(1, home->disabled_by_wps);
    EXPECT_EQ(0, off->disabled_by_wps);
    EXPECT_EQ(2, kept->disabled);
    EXPECT_GT(wpa_scan_requests.count, 0);
    // Checked against the previous pass, so four starts in a row give four distinct run ids.
    EXPECT_NE(lastRun, iface.wps_run_id);
    EXPECT_NE(0u, iface.wps_run_id);
    lastRun = iface.wps_run_id;
  }
  // Clearing drops the WPS network (4 to 3) and re-enables only what WPS disabled: home returns to
  // 0, off keeps its own 1 and kept its 2.
  wps_clear(&iface);
  EXPECT_EQ(3, count());
  EXPECT_EQ(0, home->disabled);
  EXPECT_EQ(1, off->disabled);
  EXPECT_EQ(2, kept->disabled);
}

// Three starts that cannot be built: a 200-digit PIN, a registrar with no PIN, and a registrar
// whose new key is 190 characters. Each returns -1 and touches no other network.
TEST_F(WpsStart, StartsThatCannotBeMadeChangeNothingElse) {
  wpa_network* home = addNetwork("home");
  const std::string longPin(200, '1');
  EXPECT_EQ(-1, wps_start_pin(&iface, nullptr, longPin.c_str()));
  EXPECT_EQ(-1, wps_start_registrar(&iface, kAp, nullptr, nullptr));
  const std::string longKey(190, 'a');
  const char* settings[4] = {"6e6577", "WPA2PSK", "CCMP", longKey.c_str()};
  EXPECT_EQ(-1, wps_start_registrar(&iface, kAp, "12345670", settings));
  EXPECT_EQ(1, count());
  EXPECT_EQ(0, home->disabled);
  EXPECT_EQ(0, home->disabled_by_wps);
}

// One BSS entry for kAp gives the WPS network its SSID and BSSID and pins the next scan to that
// entry's frequency once.
TEST_F(WpsStart, TheBssidNamesTheSsidOnlyWhenItsEntriesAgree) {
  addBss(kAp, "lab", 2437);
  ASSERT_EQ(0, wps_start_pbc(&iface, kAp));
  wpa_network* wps = wpsNetwork();
  ASSERT_NE(wps, nullptr);
  EXPECT_EQ("\"lab\"", field(wps, "ssid"));
  EXPECT_EQ(1, wps->bssid_set);
  EXPECT_EQ(2437, scan.wps_freq);
  EXPECT_EQ(1, scan.wps_freq_once);
  // A second entry with the same BSSID and a different SSID makes the entries disagree, so the
  // next start leaves the SSID empty.
  addBss(kAp, "other", 2437);
  ASSERT_EQ(0, wps_start_pbc(&iface, kAp));
  EXPECT_EQ(0u, wpsNetwork()->ssid_len);
}

TEST_F(WpsStart, TheRunTimesOutAndCancelWhileAssociatedLeaves) {
  wpa_network* home = addNetwork("home");
  ASSERT_EQ(0, wps_start_pbc(&iface, nullptr));
  // Moves the relative clock 121 s ahead so the run's timeout is due when the timers run.
  wpa_os_advance_rel_time(121 * 1000000LL);
  runTimers(1000);
  EXPECT_TRUE(sawLine("<3>WPS-TIMEOUT Requested operation timed out"));
  EXPECT_EQ(nullptr, wpsNetwork());
  EXPECT_EQ(0, home->disabled);

  ASSERT_EQ(0, wps_start_pbc(&iface, nullptr));
  // Makes the interface look connected through the WPS network, so cancelling must leave the AP
  // with a deauthentication carrying reason 3.
  memcpy(iface.bssid, kAp, 6);
  iface.current_ssid = wpsNetwork();
  iface.wpa_state = WPA_COMPLETED;
  EXPECT_EQ(0, wps_cancel(&iface));
  EXPECT_TRUE(hasCall("send_deauth 02:00:00:00:01:02 3"));
  EXPECT_EQ(nullptr, wpsNetwork());
  EXPECT_EQ(0, home->disabled);
}

// Credentials become networks; the mailbox holds each before any check.
TEST_F(WpsStart, CredentialsBecomeNetworks) {
  struct Case {
    const char* name;
    uint16_t auth, encr;
    const char* key;
    int processing;
    int result;
    int networks;      // networks afterwards
    const char* want;  // key_mgmt/proto/pairwise, or null
  };
  // 64 characters are taken as a hex PSK; the same length with one non-hex 'g' is rejected with
  // -1, as is the 7-character passphrase, and the "shared auth" credential is accepted without
  // making a network.
  const std::string hexKey(64, 'a');
  const std::string badHexKey = std::string(63, 'a') + "g";
  const Case cases[] = {
      {"wpa2 passphrase", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "wps lab passphrase 42", 0, 0, 1, "WPA-PSK/RSN/CCMP"},
      {"mixed auth", WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "passphrase", 0, 0, 1, "WPA-PSK/RSN/CCMP"},
      {"wpa tkip", WPS_AUTH_WPAPSK, WPS_ENCR_TKIP, "passphrase", 0, 0, 1, "WPA-PSK/WPA/TKIP"},
      {"hex psk", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, hexKey.c_str(), 0, 0, 1, "WPA-PSK/RSN/CCMP"},
      {"open", WPS_AUTH_OPEN, WPS_ENCR_NONE, "", 0, 0, 1, "NONE//CCMP TKIP"},
      {"short key", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "1234567", 0, -1, 0, nullptr},
      {"bad hex", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, badHexKey.c_str(), 0, -1, 0, nullptr},
      {"shared auth", 0x0004, WPS_ENCR_WEP, "12345", 0, 0, 0, nullptr},
      {"only reported", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "passphrase", 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // Empties the list before each case; next is read before the drop so the walk never reads a
    // dropped network.
    for (wpa_network* n = conf->networks; n;) {
      wpa_network* next = n->next;
      wpa_config_drop_network(conf, n->id);
      n = next;
    }
    conf->wps_cred_processing = c.processing;
    wps_cred_record cred = labCredential(c.auth, c.encr, c.key);
    EXPECT_EQ(c.result, wps_on_credential(&iface, &cred));
    // The mailbox is read back even for rejected credentials: its auth_type equals the case's in
    // every case, so the record is stored before any check can fail.
    uint8_t box[WPS_CRED_RECORD_SIZE];
    wps_cred_mailbox_read(box);
    wps_cred_record back{};
    wps_cred_record_decode(box, &back);
    EXPECT_EQ(c.auth, back.auth_type);
    EXPECT_TRUE(sawLine("<3>WPS-CRED-RECEIVED "));
    EXPECT_EQ(c.networks, count());
    // Cases expecting no network, or that made none, stop after the count.
    if (!c.want || !conf->networks) continue;
    wpa_network* n = conf->networks;
    EXPECT_EQ(0, n->disabled);  // a credential's network is there to be used
    EXPECT_EQ("\"wpslab\"", field(n, "ssid"));
    // Builds "key_mgmt/proto/pairwise"; proto stays empty when the network has none, which gives
    // the open case "NONE//CCMP TKIP".
    EXPECT_EQ(c.want, field(n, "key_mgmt") + "/" + (n->proto ? field(n, "proto") : "") + "/" + field(n, "pairwise"));
    if (n->key_mgmt == WPA_KEY_MGMT_PSK) {
      EXPECT_EQ(1, n->psk_set);
    }
  }
}

// A credential equal to a network of the same run replaces it; of another run only when protocols
// and ciphers agree too.
TEST_F(WpsStart, DuplicateCredentialsMerge) {
  // The same credential under run 7 twice keeps one network with run id 7; under run 8 it still
  // merges because protocol and ciphers match.
  wps_cred_record cred = labCredential(WPS_AUTH_WPA2PSK, WPS_ENCR_AES);
  iface.wps_run_id = 7;
  ASSERT_EQ(0, wps_on_credential(&iface, &cred));
  ASSERT_EQ(0, wps_on_credential(&iface, &cred));
  EXPECT_EQ(1, count());
  EXPECT_EQ(7u, conf->networks->wps_run_id);
  iface.wps_run_id = 8;
  ASSERT_EQ(0, wps_on_credential(&iface, &cred));
  EXPECT_EQ(1, count());  // another run, same protocol and ciphers
  // A WPA-PSK credential gives WPA rather than RSN, so run 9 adds a second network.
  cred.auth_type = WPS_AUTH_WPAPSK;
  iface.wps_run_id = 9;
  ASSERT_EQ(0, wps_on_credential(&iface, &cred));
  EXPECT_EQ(2, count());  // another run, WPA beside RSN
}

TEST_F(WpsStart, EndOfTheExchange) {
  // A push-button run that ends without success: "WPS-FAIL " and the temporary network goes.
  ASSERT_EQ(0, wps_start_pbc(&iface, nullptr));
  // Fakes an association through the push-button network so the end of EAP can be judged as a
  // failed run.
  memcpy(iface.bssid, kAp, 6);
  iface.current_ssid = wpsNetwork();
  iface.key_mgmt = WPA_KEY_MGMT_WPS;
  iface.wpa_state = WPA_COMPLETED;
  EXPECT_EQ(1, wps_handle_eap_end(&iface));
  EXPECT_TRUE(sawLine("<3>WPS-FAIL "));
  EXPECT_EQ(nullptr, wpsNetwork());

  // A PIN run that ends without success blacklists the AP and scans again.
  ASSERT_EQ(0, wps_start_pin(&iface, nullptr, "12345670"));
  // A failed PIN run keeps its WPS network for another try and blacklists kAp so the next scan
  // looks elsewhere.
  memcpy(iface.bssid, kAp, 6);
  iface.current_ssid = wpsNetwork();
  EXPECT_EQ(1, wps_handle_eap_end(&iface));
  EXPECT_NE(nullptr, wpa_bssid_blacklist_find(&iface, kAp));
  EXPECT_NE(nullptr, wpsNetwork());

  // After success the credential's network replaced the current one: leave and reconnect.
  wps_clear(&iface);
  ASSERT_EQ(0, wps_start_pbc(&iface, nullptr));
  iface.current_ssid = wpsNetwork();
  iface.assoc_freq = 2412;
  wps_cred_record cred = labCredential(WPS_AUTH_WPA2PSK, WPS_ENCR_AES);
  ASSERT_EQ(0, wps_on_credential(&iface, &cred));
  // Marks success after the credential's network became current; ending EAP then plans scans on
  // the associated frequency (2412, five times) and a timer that requests the scan.
  iface.wps_success = 1;
  ASSERT_NE(nullptr, iface.current_ssid);
  iface.current_ssid->disabled = 0;
  iface.key_mgmt = WPA_KEY_MGMT_WPS;
  EXPECT_EQ(1, wps_handle_eap_end(&iface));
  EXPECT_EQ(5, scan.wps_freq_count);
  EXPECT_EQ(2412, scan.wps_freq);
  wpa_scan_requests = {};
  runTimers(50000);
  EXPECT_GT(wpa_scan_requests.count, 0);
}

// A WPS vendor element: Version, state configured, and, for an AP in a registrar mode, Selected
// Registrar with the device password id (4 push button, 0 PIN); a UUID-E ending in `uuid`; with
// `v2` the Version2 extension naming no authorized address.
std::vector<uint8_t> wpsElement(int password_id, uint8_t uuid, bool v2 = false) {
  // Each WPS attribute is a 2-byte type, a 2-byte length and the value; the 16-byte UUID-E is
  // fifteen 0x11 bytes followed by `uuid`.
  std::vector<uint8_t> a = {0x10, 0x4a, 0, 1, 0x10, 0x10, 0x44, 0, 1, 2};
  if (password_id >= 0) {
    const std::vector<uint8_t> sel = {0x10, 0x41, 0, 1, 1, 0x10, 0x12, 0, 2, 0, static_cast<uint8_t>(password_id)};
    a.insert(a.end(), sel.begin(), sel.end());
  }
  const std::vector<uint8_t> u = {0x10, 0x47, 0, 16};
  a.insert(a.end(), u.begin(), u.end());
  for (int i = 0; i < 15; i++) a.push_back(0x11);
  a.push_back(uuid);
  if (v2) {
    const std::vector<uint8_t> ext = {0x10, 0x49, 0, 6, 0x00, 0x37, 0x2a, 0x00, 0x01, 0x20};
    a.insert(a.end(), ext.begin(), ext.end());
  }
  // The element length counts the 4 bytes of OUI and type plus the attributes: without a registrar
  // mode or v2, a is 10 + 4 + 16 = 30 bytes, so e[1] is 34.
  std::vector<uint8_t> e = {0xdd, static_cast<uint8_t>(a.size() + 4), 0x00, 0x50, 0xf2, 0x04};
  e.insert(e.end(), a.begin(), a.end());
  return e;
}

const uint8_t kAp2[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x03};

TEST_F(WpsStart, AccessPointsUsableForEachKindOfRun) {
  wpa_bss_entry* pbcAp = addBss(kAp, "lab", 2412, wpsElement(4, 1));
  wpa_bss_entry* pinAp = addBss(kAp2, "lab", 2412, wpsElement(0, 2, true));
  const uint8_t kPlain[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x09};
  wpa_bss_entry* plain = addBss(kPlain, "lab", 2412);
  for (wpa_bss_entry* b : {pbcAp, pinAp, plain}) b->caps = 0x1;
  wpa_network* other = addNetwork("lab");
  ASSERT_EQ(0, wps_start_pbc(&iface, nullptr));
  wpa_network* pbc = wpsNetwork();
  EXPECT_EQ(1, wps_request_type(pbc));
  EXPECT_EQ(1, wps_bss_usable(&iface, pbc, pbcAp));
  EXPECT_EQ(0, wps_bss_usable(&iface, pbc, pinAp));
  EXPECT_EQ(0, wps_bss_usable(&iface, pbc, plain));
  // A network without the WPS bit gets -1, apart from the 1 and 0 verdicts given to WPS networks.
  EXPECT_EQ(-1, wps_bss_usable(&iface, other, pbcAp));
  // A push-button network matches only an AP whose element selects push button; the PIN-mode AP
  // does not.
  EXPECT_EQ(1, wpa_bss_matches_network(&iface, pbcAp, pbc));
  EXPECT_EQ(0, wpa_bss_matches_network(&iface, pinAp, pbc));

  // A PIN run takes an AP that does not name this station only after three scans and 5 s.
  ASSERT_EQ(0, wps_start_pin(&iface, nullptr, "12345670"));
  wpa_network* pin = wpsNetwork();
  EXPECT_EQ(0, wps_bss_usable(&iface, pin, pinAp));
  EXPECT_EQ(0, wps_bss_usable(&iface, pin, plain));
  // Three scans done and a start time moved 6 s back pass both limits of three scans and 5 s, so
  // the PIN-mode AP becomes usable.
  iface.wps_scan_count = 3;
  iface.wps_pin_start_time.sec -= 6;
  EXPECT_EQ(1, wps_bss_usable(&iface, pin, pinAp));

  const char* settings[4] = {"6e6577", "WPA2PSK", "CCMP", "6b6579"};
  ASSERT_EQ(0, wps_start_registrar(&iface, nullptr, "12345670", settings));
  wpa_network* reg = wpsNetwork();
  // A registrar run asks with request type 2 and can use the PIN-mode AP; an AP without a WPS
  // element gets -1 from it.
  EXPECT_EQ(2, wps_request_type(reg));
  EXPECT_EQ(1, wps_bss_usable(&iface, reg, pinAp));
  EXPECT_EQ(-1, wps_bss_usable(&iface, reg, plain));
}

// Two APs in push-button mode are an overlap unless they are one device (one UUID-E).
TEST_F(WpsStart, PushButtonOverlap) {
  struct Case {
    const char* name;
    uint8_t secondUuid;
    int overlap;
  };
  // The second AP's UUID-E ends in 2 (another device) or 1 (the same device as the first), giving
  // overlap 1 or 0.
  const Case cases[] = {{"two devices", 2, 1}, {"one device, two BSSIDs", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    ASSERT_EQ(0, wps_start_pbc(&iface, nullptr));
    supptest::ScanResultSpec spec;
    // `last` sets the final address byte, giving the :02 and :03 addresses named in the overlap
    // line.
    spec.last = 2;
    spec.ies = wpsElement(4, 1);
    auto first = supptest::scanResult(spec);
    spec.last = 3;
    spec.ies = wpsElement(4, c.secondUuid);
    auto second = supptest::scanResult(spec);
    wpa_scan_result* all[] = {first.get(), second.get()};
    wpa_scan_result_list results{};
    results.res = all;
    results.num = 2;
    wps_update_ap_list(&iface, &results);
    // Both results have a WPS element, so both enter the run's AP list.
    ASSERT_EQ(2u, iface.wps_ap_count);
    wpa_bss_entry* bss = addBss(kAp, "lab", 2412, wpsElement(4, 1));
    EXPECT_EQ(c.overlap, wps_pbc_overlap_check(&iface, bss, wpsNetwork()));
    EXPECT_EQ(c.overlap == 1, sawLine("<3>WPS: PBC overlap detected: 02:00:00:00:01:02 and 02:00:00:00:01:03"));
    // The AP list goes with the run.
    wps_clear(&iface);
    EXPECT_EQ(0u, iface.wps_ap_count);
  }
}

// The radio's WPS button starts a push-button run toward any AP.
TEST_F(WpsStart, TheButtonStartsAPushButtonRun) {
  wpa_network* home = addNetwork("home");
  // The button event needs no BSSID: the new network's phase1 is the push-button one and home is
  // disabled as for any start.
  wpa_iface_driver_event(&iface, WPA_EVENT_WPS_BUTTON_PUSHED, nullptr);
  wpa_network* wps = wpsNetwork();
  ASSERT_NE(nullptr, wps);
  EXPECT_EQ("\"pbc=1\"", field(wps, "phase1"));
  EXPECT_EQ(1, home->disabled);
}

// The WPS attribute of that type inside the extra elements' WPS vendor element, as bytes.
std::vector<uint8_t> wpsAttr(const wpa_bytebuf* ies, uint16_t type) {
  std::vector<uint8_t> value;
  // A null buffer gives an empty vector, which is what tests compare with when no element is
  // expected.
  if (!ies) return value;
  wpa_bytebuf* wps = wpa_ie_collect_vendor(wpa_bytebuf_head(ies), wpa_bytebuf_len(ies), 0x0050f204);
  // Stops when fewer than 4 bytes remain for a header; a repeated type keeps its last value. E.g.
  // bytes 10 12 00 02 00 04 give type 0x1012 with value {0, 4}.
  for (size_t at = 0; wps && at + 4 <= wpa_bytebuf_len(wps);) {
    const uint8_t* a = wpa_bytebuf_head(wps) + at;
    const size_t alen = static_cast<size_t>(a[2] << 8 | a[3]);
    if ((a[0] << 8 | a[1]) == type) value.assign(a + 4, a + 4 + alen);
    at += 4 + alen;
  }
  wpa_bytebuf_release(wps);
  return value;
}

// Scans carry the WPS element while a WPS network exists: push button with password id 4, a PIN
// or registrar run with 0; enrollee runs ask as enrollee (1), the registrar as registrar (2).
TEST_F(WpsStart, ScansCarryTheWpsElementOfTheRun) {
  // The own address is set before WPS init so the WPS device is built for this station.
  memcpy(iface.own_addr, kAp, 6);
  ASSERT_EQ(0, wps_interface_init(&iface));
  addNetwork("home");
  // With only a normal network there is no WPS run, so the scan elements carry no 0x1012
  // attribute.
  wpa_bytebuf* none = wpa_iface_build_scan_ies(&iface);
  EXPECT_TRUE(wpsAttr(none, 0x1012).empty());
  wpa_bytebuf_release(none);
  struct Case {
    const char* name;
    int (*start)(wpa_iface*);
    std::vector<uint8_t> passwordId, requestType;
  };
  const Case cases[] = {
      {"pbc", [](wpa_iface* i) { return wps_start_pbc(i, nullptr); }, {0, 4}, {1}},
      {"pin", [](wpa_iface* i) { return wps_start_pin(i, nullptr, "12345670"); }, {0, 0}, {1}},
      {"registrar", [](wpa_iface* i) { return wps_start_registrar(i, kAp, "12345670", nullptr); }, {0, 0}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.start(&iface), 0);
    wpa_bytebuf* ies = wpa_iface_build_scan_ies(&iface);
    EXPECT_EQ(c.passwordId, wpsAttr(ies, 0x1012));
    EXPECT_EQ(c.requestType, wpsAttr(ies, 0x103a));
    // The UUID-E in scans is the WPS device's 16-byte UUID.
    EXPECT_EQ(std::vector<uint8_t>(iface.wps->uuid, iface.wps->uuid + 16), wpsAttr(ies, 0x1047));
    wpa_bytebuf_release(ies);
  }
  wps_clear(&iface);
  wpa_bytebuf* after = wpa_iface_build_scan_ies(&iface);
  // Once the run is cleared, scans stop carrying the element.
  EXPECT_TRUE(wpsAttr(after, 0x1012).empty());
  wpa_bytebuf_release(after);
}

// A full table first drops entries no network and no WPS run would use.
TEST_F(WpsStart, AccessPointsARunMayUseStayInAFullTable) {
  wpa_bss_init(&iface);
  // A two-entry table: the first batch fills it, and the third result in the next batch forces one
  // entry out.
  conf->bss_max_count = 2;
  // One update round, with one timestamp for every result in it, as a single scan would give.
  const auto batch = [&](const std::vector<supptest::ScanResultSpec>& specs) {
    wpa_os_time now;
    wpa_os_rel_time(&now);
    wpa_bss_update_start(&iface);
    for (const supptest::ScanResultSpec& s : specs) wpa_bss_update_from_scan(&iface, supptest::scanResult(s).get(), &now);
    wpa_bss_update_end(&iface, nullptr, 0);
  };
  struct Case {
    const char* name;
    int (*start)(wpa_iface*);  // null: no run
    const char* removed;
  };
  const Case cases[] = {
      {"push-button run", [](wpa_iface* i) { return wps_start_pbc(i, nullptr); }, "02:00:00:00:01:03"},
      {"PIN run, the AP selects no PIN", [](wpa_iface* i) { return wps_start_pin(i, nullptr, "12345670"); },
       "02:00:00:00:01:02"},
      {"no run", nullptr, "02:00:00:00:01:02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wps_clear(&iface);
    // Flushes entries from the previous case so each case starts from an empty table.
    wpa_bss_flush(&iface);
    if (c.start) {
      ASSERT_GE(c.start(&iface), 0);
    }
    supptest::ScanResultSpec pbcAp, plain, next;
    pbcAp.last = 2;
    pbcAp.ies = wpsElement(4, 1);
    plain.last = 3;
    next.last = 4;
    batch({pbcAp, plain});
    lines.clear();
    batch({next});
    std::string removed;
    for (const std::string& l : lines)
      if (l.rfind("<3>CTRL-EVENT-BSS-REMOVED ", 0) == 0) removed = l.substr(l.rfind(' ') + 1);
    // Under a push-button run the AP with the push-button element stays and the plain :03 goes;
    // with a PIN run or no run, :02 goes.
    EXPECT_EQ(c.removed, removed)
        << ::testing::PrintToString(lines);
  }
  wpa_bss_deinit(&iface);
  // The scan results kept on the interface are freed here and the pointer cleared so later
  // teardown sees none.
  free(iface.last_scan_res);
  iface.last_scan_res = nullptr;
}

// A credential's TKIP or WPA network takes CCMP and RSN too when the AP named by the credential
// announces them and the back-end can use them; under `ap_scan` 1 beside the old ones.
TEST_F(WpsStart, CredentialNetworksFollowAMixedModeAp) {
  // Static because the capture-free lambda assigned to query_capabilities reaches them only
  // through static storage.
  static wpa_driver_capabilities capa;
  static int capaResult;
  driver.query_capabilities = [](void*, wpa_driver_capabilities* out) {
    *out = capa;
    return capaResult;
  };
  const std::vector<uint8_t> rsn = {0x30, 0x18, 1, 0, 0, 0x0f, 0xac, 2, 2, 0, 0, 0x0f, 0xac, 4,
                                    0, 0x0f, 0xac, 2, 1, 0, 0, 0x0f, 0xac, 2, 0, 0};
  const std::vector<uint8_t> wpa = {0xdd, 0x1a, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 2, 2, 0,
                                    0, 0x50, 0xf2, 4, 0, 0x50, 0xf2, 2, 1, 0, 0, 0x50, 0xf2, 2};
  const unsigned all = WPA_DRIVER_CAPA_KEY_MGMT_WPA2_PSK;
  const unsigned ccmp = WPA_DRIVER_CAPA_ENC_CCMP;
  struct Case {
    const char* name;
    std::vector<uint8_t> ies;
    int apScan;
    unsigned keyMgmt, enc;
    int result;
    const char* want;  // proto/pairwise
  };
  const Case cases[] = {
      {"RSN AP, ap_scan 1", rsn, 1, all, ccmp, 0, "WPA RSN/CCMP TKIP"},
      {"RSN AP, ap_scan 2", rsn, 2, all, ccmp, 0, "RSN/CCMP"},
      {"WPA AP with CCMP", wpa, 1, all, ccmp, 0, "WPA/CCMP TKIP"},
      {"back-end without WPA2-PSK and CCMP", rsn, 1, 0, 0, 0, "WPA/TKIP"},
      {"no answer from the back-end", rsn, 1, all, ccmp, -1, "WPA/TKIP"},
      {"AP without elements", {}, 1, all, ccmp, 0, "WPA/TKIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no networks and no BSS entries, so the credential's network is the
    // only one and is looked up against the entry for kAp alone.
    for (wpa_network* n = conf->networks; n;) {
      wpa_network* next = n->next;
      wpa_config_drop_network(conf, n->id);
      n = next;
    }
    for (wpa_bss_entry* b : bsses) {
      wpa_list_del(&b->list);
      free(b);
    }
    bsses.clear();
    conf->ap_scan = c.apScan;
    // Reset so fields from the previous case never carry over; a negative capaResult makes the
    // capability query fail.
    capa = {};
    capa.key_mgmt = c.keyMgmt;
    capa.enc = c.enc;
    capaResult = c.result;
    addBss(kAp, "wpslab", 2412, c.ies);
    wps_cred_record cred = labCredential(WPS_AUTH_WPAPSK, WPS_ENCR_TKIP);
    // The credential names kAp, whose BSS entry carries the case's elements.
    memcpy(cred.mac_addr, kAp, 6);
    ASSERT_EQ(0, wps_on_credential(&iface, &cred));
    ASSERT_NE(nullptr, conf->networks);
    EXPECT_EQ(c.want, field(conf->networks, "proto") + "/" + field(conf->networks, "pairwise"));
  }
  // Restored so later tests run under ap_scan 1.
  conf->ap_scan = 1;
}

// After a successful run, while the 10-s re-enable timer runs, a lost connection is followed by a
// scan even with reconnection turned off.
TEST_F(WpsStart, ALostConnectionAfterSuccessIsFollowedUp) {
  for (bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "re-enable timer running" : "no run");
    // Called at the start of both passes, so the pass without a success event begins from the same
    // re-enable call.
    wps_reenable_networks(&iface);
    if (succeeded) {
      wps_event_data data{};
      wps_event_handler(&iface, WPS_EV_SUCCESS, &data);
    }
    iface.auto_reconnect_disabled = 1;
    iface.disconnected = 0;
    iface.key_mgmt = WPA_KEY_MGMT_NONE;
    iface.wpa_state = WPA_ASSOCIATED;
    memcpy(iface.bssid, kAp, 6);
    wpa_iface_disassoc_event(&iface, 3, 1);
    // With the re-enable timer running the interface stays not disconnected, i.e. it follows up
    // with a scan; without it, the disabled auto-reconnect leaves it disconnected.
    EXPECT_EQ(succeeded ? 0 : 1, iface.disconnected);
  }
}

}  // namespace
