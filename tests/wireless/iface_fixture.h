/*
 * Builds one wpa_iface record on a driver table whose callbacks write text lines into driverCalls,
 * with a fresh configuration, scan state and BSS list, and gathers library messages into lines
 * through collect. SetUp clears the globals, installs the message callback, starts the event loop,
 * and only then attaches the key and EAPOL machines. TearDown frees those machines, the blacklist,
 * pending data, scan frequencies and the fixture's BSS entries, then the configuration and loop.
 * Answers is global state that the read callbacks hand back, zeroed for each test. Tests add
 * networks and BSS entries, then fire timers with runTimers.
 */
#pragma once
// An interface record on a recording back-end, with its configuration, the stand-in machines and
// the message lines collected; for the tests of the connection core, its glue and the network
// operations. The back-end's calls are kept as text lines, e.g. "install_key 0 - 1".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "supplicant/config.h"
#include "supplicant/stand_ins.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/machines.h"
#include "supplicant/networks.h"
#include "supplicant/radio.h"
#include "utils/eloop.h"
#include "utils/message.h"

namespace ifacetest {

// These are inline globals because the C callbacks get no fixture pointer. SetUp clears both
// before each test.
inline std::vector<std::string> lines;
inline std::vector<std::string> driverCalls;

// A null address prints "-", so a key installed without an address shows "-" in its call line.
inline std::string mac(const uint8_t* a) {
  if (!a) return "-";
  // Six two-digit fields and five colons take 17 characters, plus the terminator, which fits in
  // 18.
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// Each message is stored with its level as a prefix, e.g. level 3 with "x" becomes "<3>x".
inline void collect(void*, int level, int, const char* text, size_t) {
  lines.push_back("<" + std::to_string(level) + ">" + text);
}

// What the recording back-end answers.
struct Answers {
  uint8_t bssid[6];
  int bssid_result;
  uint8_t ssid[32];
  int ssid_len;  // -1: read_ssid fails
  int set_mac_result;
};
// SetUp zeroes this, so by default read_bssid gives six zero bytes with result 0, and read_ssid
// copies nothing and returns 0.
inline Answers answers;

inline int readBssid(void*, uint8_t* out) {
  memcpy(out, answers.bssid, 6);
  return answers.bssid_result;
}
inline int readSsid(void*, uint8_t* out) {
  // Bytes are copied only for a positive length; with -1 or 0 the output buffer is untouched and
  // that value is returned.
  if (answers.ssid_len > 0) memcpy(out, answers.ssid, static_cast<size_t>(answers.ssid_len));
  return answers.ssid_len;
}
inline int installKey(const char*, void*, int alg, const uint8_t* addr, int idx, int, const uint8_t*, size_t,
                      const uint8_t*, size_t key_len) {
  driverCalls.push_back("install_key " + std::to_string(alg) + " " + mac(addr) + " " + std::to_string(idx) + " " +
                        std::to_string(key_len));
  return 0;
}
inline int sendDeauth(void*, const uint8_t* addr, uint16_t reason) {
  driverCalls.push_back("send_deauth " + mac(addr) + " " + std::to_string(reason));
  return 0;
}
inline int setLinkState(void*, int state) {
  driverCalls.push_back("set_link_state " + std::to_string(state));
  return 0;
}
inline int setAddrProtection(void*, const uint8_t* addr, int protect, int key_type) {
  driverCalls.push_back("set_addr_protection " + mac(addr) + " " + std::to_string(protect) + " " +
                        std::to_string(key_type));
  return 0;
}
inline int setMacAddr(void*, const uint8_t* addr) {
  driverCalls.push_back("set_mac_addr " + mac(addr));
  // The call is recorded even when set_mac_result makes it fail.
  return answers.set_mac_result;
}
inline int setTkip(void*, int enabled) {
  driverCalls.push_back("set_tkip_countermeasures " + std::to_string(enabled));
  return 0;
}
inline int pmkidFlush(void*) {
  driverCalls.push_back("pmkid_flush");
  return 0;
}

// Value-initialisation leaves every callback not assigned here null.
inline wpa_driver_interface recordingDriver() {
  wpa_driver_interface d{};
  d.name = "rec";
  d.read_bssid = readBssid;
  d.read_ssid = readSsid;
  d.install_key = installKey;
  d.send_deauth = sendDeauth;
  d.set_link_state = setLinkState;
  d.set_addr_protection = setAddrProtection;
  d.set_mac_addr = setMacAddr;
  d.set_tkip_countermeasures = setTkip;
  d.pmkid_flush = pmkidFlush;
  return d;
}

// Only an exact whole-line match counts, so the arguments must match too.
inline bool hasCall(const std::string& call) {
  for (const std::string& c : driverCalls)
    if (c == call) return true;
  return false;
}

class Iface : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    driverCalls.clear();
    answers = {};
    wpa_stand_in_reset();
    wpa_os_reset_clock_offsets();
    wpa_set_message_callback(collect);
    // If an ASSERT fails, SetUp returns early; gtest skips the test body but still runs TearDown.
    ASSERT_EQ(eloop_init(), 0);
    driver = recordingDriver();
    conf = wpa_configuration_create(nullptr, nullptr);
    ASSERT_NE(conf, nullptr);
    conf->ap_scan = 1;
    iface.conf = conf;
    iface.driver = &driver;
    strcpy(iface.ifname, "lo");
    iface.new_connection = 1;
    iface.keys_cleared = ~0u;
    iface.scan = &scan;
    wpa_list_init(&iface.bss);
    ASSERT_EQ(wpa_iface_attach_key_machine(&iface), 0);
    ASSERT_EQ(wpa_iface_attach_eapol_machine(&iface), 0);
  }
  void TearDown() override {
    eapol_machine_free(iface.eapol);
    wpa_key_machine_free(iface.wpa);
    wpa_bssid_blacklist_clear(&iface);
    wpa_bytebuf_release(iface.pending_eapol_rx);
    free(iface.next_scan_freqs);
    // The iface.bss list is not unlinked; only the memory that addBss allocated is freed here.
    for (wpa_bss_entry* b : bsses) free(b);
    wpa_configuration_free(conf);
    eloop_destroy();
    wpa_set_message_callback(nullptr);
    wpa_os_reset_clock_offsets();
  }

  // A network with an SSID, enabled, in list order.
  wpa_network* addNetwork(const char* ssid, int key_mgmt = WPA_KEY_MGMT_NONE) {
    wpa_network* n = wpa_config_new_network(conf);
    wpa_network_set_defaults(n);
    n->ssid = reinterpret_cast<uint8_t*>(strdup(ssid));
    n->ssid_len = strlen(ssid);
    n->key_mgmt = key_mgmt;
    // Set after wpa_network_set_defaults, so the network is enabled whatever the defaults say.
    n->disabled = 0;
    return n;
  }

  // A BSS entry with elements, at the newest end of the age list.
  wpa_bss_entry* addBss(const uint8_t* bssid, const char* ssid, int freq, const std::vector<uint8_t>& ies = {}) {
    // A single allocation holds the entry followed by the element bytes, which are read at b + 1.
    // calloc zeroes every field not set below.
    auto* b = static_cast<wpa_bss_entry*>(calloc(1, sizeof(wpa_bss_entry) + ies.size()));
    memcpy(b->bssid, bssid, 6);
    b->ssid_len = strlen(ssid);
    memcpy(b->ssid, ssid, b->ssid_len);
    b->freq = freq;
    b->ie_len = ies.size();
    if (!ies.empty()) memcpy(b + 1, ies.data(), ies.size());
    wpa_list_add_tail(&iface.bss, &b->list);
    bsses.push_back(b);
    return b;
  }

  // Runs the event loop until the timers due within `usec` have fired.
  void runTimers(int usec) {
    // The terminating timeout lies usec microseconds ahead, so eloop_run returns when it fires,
    // after the timers due earlier.
    eloop_add_timeout(0, usec, [](void*, void*) { eloop_terminate(); }, nullptr, nullptr);
    eloop_run();
  }

  wpa_driver_interface driver{};
  wpa_configuration* conf = nullptr;
  wpa_scan_state scan{};
  wpa_iface iface{};
  // Owns the entries made by addBss; TearDown frees each of them.
  std::vector<wpa_bss_entry*> bsses;
};

}  // namespace ifacetest
